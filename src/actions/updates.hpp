#pragma once

#include "actions/handlers.hpp"
#include "actions/manager_action.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

// Updates: of the operating system (declined by every OS variant, reported as ignored) and of
// the agent itself, which kelpos-manager-update.service carries out from an environment file.
namespace kelposmgr::manageractions {

// The rows of this module's actions.
std::span<const HandlerRow> UpdateHandlers();

// The name under which the agent reports its own update.
inline constexpr const char* kManagerAppName = "tavrik-kelpos-manager";
inline constexpr const char* kManagerUpdateService = "kelpos-manager-update.service";
// Pause before reporting a manager update that could not be started.
inline constexpr clock::Duration kUpdateFailureDelay = std::chrono::seconds(2);

// "update": reports, from a task, that the OS variant ignored the request and why.
int DeviceUpdate(ManagerAction& action, APIActionDeviceJob* job);

// "update-manager": 200 when the update was started (as a task), 400 when the branch (the
// job's extra) is neither empty nor "beta".
int DeviceUpdateManager(ManagerAction& action, APIActionDeviceJob* job);
// Starts the update service and publishes "IN PROGRESS", or reports the failure 2 seconds
// later. Sets the job's device UUID.
void actionUpdateManager(ManagerAction& action, APIActionDeviceJob& job,
                         APIActionDeviceJob& result);
// Writes the environment file, then starts the update service as a task.
Error UpdateManagerService(ManagerAction& action, const APIActionDeviceJob& job);
// Writes BRANCH="beta" (beta only) and API_PROJECT_ACTION_ID=<id> to the update's environment
// file, mode 0600. No other job text reaches the file.
Error PrepareUpdateManagerEnvironmentFile(ManagerAction& action, const APIActionDeviceJob& job);

}  // namespace kelposmgr::manageractions
