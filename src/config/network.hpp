#pragma once

#include "common/error.hpp"
#include "records/kelpos.hpp"

namespace kelposmgr::config {

// Makes the network pick up the Wi-Fi configuration on the OS variants whose settings may be
// deployed; success without doing anything on the others. Started as a task when the network
// seems unreachable, and after a settings deployment.
Error ReconfigureNetwork(const kelpos::APIKelpOSConfig& config);

// The OS variant's system update on the OS variants whose settings may be deployed;
// "failed OS '<os>' is not supported" on the others.
Error UpdateDeviceSystem(const kelpos::APIKelpOSConfig& config);

}  // namespace kelposmgr::config
