/*
 * Checks Api_Project_OS before handing over to the OS variant's code. For an unsupported OS,
 * reconfiguring the network counts as success, while a system update is an error.
 */
#include "config/network.hpp"

#include <fmt/format.h>

#include "system/osvariants.hpp"

namespace kelposmgr::config {

Error ReconfigureNetwork(const kelpos::APIKelpOSConfig& config) {
    if (!tavriksystem::IsSupportedOS(config.Api_Project_OS)) return {};
    return tavriksystem::ReconfigureNetwork(config);
}

Error UpdateDeviceSystem(const kelpos::APIKelpOSConfig& config) {
    if (!tavriksystem::IsSupportedOS(config.Api_Project_OS)) {
        return Error(fmt::format("failed OS '{}' is not supported", config.Api_Project_OS));
    }
    return tavriksystem::UpdateDeviceSystem(config);
}

}  // namespace kelposmgr::config
