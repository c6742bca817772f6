#pragma once

#include "common/error.hpp"
#include "records/kelpos.hpp"

namespace kelposmgr::config {

// Makes the network pick up the Wi-Fi configuration on the OS variants whose settings may be
// deployed; success without doing anything on the others. Started as a task when the network
// seems unreachable, and after a settings deployment.
Error ReconfigureNetwork(const kelpos::APIKelpOSConfig& config);

}  // namespace kelposmgr::config
