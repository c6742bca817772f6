#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelposmgr::managersystem {

// systemd asked over its own bus instead of through `systemctl` processes: a status pass then
// costs one round trip instead of a fork and exec each. Only when the systemctl on PATH is the
// system's own, so that whoever puts another systemctl first on PATH is still the one asked.
// Each answer is what the equivalent systemctl call would print; nothing is returned (and the
// caller runs systemctl) when the bus cannot give it.

// The ActiveState of each unit, in the order asked ("systemctl show -p ActiveState").
std::optional<std::vector<std::string>> BusActiveStates(const std::vector<std::string>& units);

// The manager's SystemState ("systemctl is-system-running").
std::optional<std::string> BusSystemState();

}  // namespace kelposmgr::managersystem
