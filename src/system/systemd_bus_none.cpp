// A build without libsystemd asks systemctl for every state.
#include "system/systemd_bus.hpp"

namespace kelposmgr::managersystem {

std::optional<std::vector<std::string>> BusActiveStates(const std::vector<std::string>&) {
    return std::nullopt;
}

std::optional<std::string> BusSystemState() {
    return std::nullopt;
}

}  // namespace kelposmgr::managersystem
