#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "actions/manager_action.hpp"

namespace kelposmgr::manageractions {

// Tells the cloud in which state the service comes up, from the markers other programs leave:
// newly registered (published only), back from a manager update, in maintenance, or simply
// starting. The markers announced are removed. The reports run as tasks; this returns at once.
void SendStartupNotifications(ManagerAction& action, std::string_view version);

// What to report for a job a run before had taken and not finished: FAILED "interrupted",
// except a reboot that the device has done since (boot_time is after it was taken: SUCCESS),
// and the manager update under way (updating_id, 0 for none), which the start-up
// notification reports; nothing then.
std::optional<APIActionDeviceJob> InterruptedResult(const TakenJob& record, int64_t boot_time,
                                                    int64_t updating_id);

// Reports each job a run before had taken and not finished through the outbox (except those
// still in the pending files, in not_run, reported as not run, the settings job watched_id
// whose Wi-Fi change is still watched, and a "deploy-app" whose download unit still runs), and removes its record once kept. A deployment or rollback cut off first has its app repaired (RepairApp), in the app's
// turn and in a task. Call before the worker starts.
void ReportJobsInterrupted(ManagerAction& action, const std::vector<APIActionDeviceJob>& not_run,
                           int64_t updating_id, int64_t watched_id = 0);

}  // namespace kelposmgr::manageractions
