#pragma once

#include "common/error.hpp"
#include "records/tavrikaccess.hpp"

namespace kelposmgr::config {

// Replaces the access file with the device's current credentials (one line of JSON, 0600),
// keeping a copy as access.backup. Only the encoding and the first write are reported.
Error SaveDeviceAccess(const tavrikaccess::APIAuthAccess& access);

}  // namespace kelposmgr::config
