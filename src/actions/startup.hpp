#pragma once

#include <string_view>

#include "actions/manager_action.hpp"

namespace kelposmgr::manageractions {

// Tells the cloud in which state the service comes up, from the markers other programs leave:
// newly registered (published only), back from a manager update, in maintenance, or simply
// starting. The markers announced are removed. The reports run as tasks; this returns at once.
void SendStartupNotifications(ManagerAction& action, std::string_view version);

}  // namespace kelposmgr::manageractions
