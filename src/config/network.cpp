#include "config/network.hpp"

#include "system/osvariants.hpp"

namespace kelposmgr::config {

Error ReconfigureNetwork(const kelpos::APIKelpOSConfig& config) {
    if (!tavriksystem::IsSupportedOS(config.Api_Project_OS)) return {};
    return tavriksystem::ReconfigureNetwork(config);
}

}  // namespace kelposmgr::config
