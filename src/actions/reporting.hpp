#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/handlers.hpp"
#include "actions/manager_action.hpp"
#include "common/error.hpp"
#include "records/tavrikdevice.hpp"

// How results reach the cloud: the status report (HTTP POST of a device report, whose reply
// refreshes the access file) and the status publication on the project's "_status" channel.
// Every operation returns 200 whatever the outcome; failures are printed, and the result of a
// job that could not be delivered waits in the outbox until the cloud has it.
namespace kelposmgr::manageractions {

// The rows of this module's actions.
std::span<const HandlerRow> ReportingHandlers();

using tavrikdevice::APIActionDevice;

// Network reconfigurations started in a row after unreachable-network failures (at most 3);
// back to 0 whenever a status report gets a reply.
extern std::atomic<int> NetworkReconfigureAttempts;
inline constexpr int kMaxNetworkReconfigureAttempts = 3;

// The cloud's answers (to status reports and publications) since the service started: a Wi-Fi
// change learns from them whether the device still reaches the cloud.
class CloudAnswers {
  public:
    uint64_t Seen();
    void Note();
    // Waits until there are more answers than seen, or until deadline; whether there are.
    bool WaitBeyond(uint64_t seen, std::chrono::steady_clock::time_point deadline);

  private:
    std::mutex mutex_;
    std::condition_variable more_;
    uint64_t count_ = 0;
};
CloudAnswers& CloudAnswered();

// The status report: POST .../newdevice with the device report built from the configuration,
// the source report's jobs and the device's state (full unless a "ping"/"status" job asks for
// "short"). Always succeeds; the outcome is printed and kept in the retry marker.
void DeviceUpdateHTTPBackend(ManagerAction& action, const APIActionDevice* source,
                             std::string_view status);
// The same, with what became of the report.
Delivery SendDeviceReport(ManagerAction& action, const APIActionDevice* source,
                          std::string_view status);

// How the outbox sends a kept result again: its report around the device's state of the
// moment, its publication as it was built.
Outbox::Senders OutboxSenders(ManagerAction& action);

// The status publication of report on channel kept within PubNub's message limit: when its
// JSON form is too large, its optional parts are left out one after the other until it fits,
// in this order: the unit status displays of deployed apps ("API_PROJECT_APP_COMMANDS_LOGS"),
// the failed units' displays ("API_DEVICE_ERRORS_LOGS"), the deployed apps, the settings
// snapshot, then the jobs' messages ("API_PROJECT_ACTION_MESSAGE") and app URLs. Returns the
// JSON keys of the parts left out, in that order; none when the report fitted.
std::vector<std::string_view> FitPublication(APIActionDevice& report, std::string_view channel);

// The status publication of one result: returns at once, the publishing runs as a report task.
int deviceUpdatePubSub(ManagerAction& action, const APIActionDeviceJob& request,
                       const APIActionDeviceJob& result);

// Stores the status publication of one result in the outbox, to be sent by its sender.
void KeepResult(ManagerAction& action, const APIActionDeviceJob& request,
                const APIActionDeviceJob& result);
// The action of the cloud's job that a job carries on: a "local-deploy-app" and the download
// unit's "feedback-device" end a "deploy-app".
std::string CloudAction(const APIActionDeviceJob& job);
// The FAILED result of a job a restart cut off: "Action '<action>' <what>: the agent
// restarted", under the cloud's action.
APIActionDeviceJob CutOffResult(const APIActionDeviceJob& job, std::string_view what);

// Jobs that were queued when the service stopped and were never run: each is reported FAILED
// ("not run") through the outbox (status requests without an identifier are left out: the
// start-up report renews the state). Never run again on their own.
void ReportJobsNotRun(ManagerAction& action, const std::vector<APIActionDeviceJob>& jobs);

// The status report for a status request or a state change, then its publication and two
// wake-ups left for the worker. Runs in the caller's task (callers start it as a task).
int manuallyScheduleFeedback(ManagerAction& action, std::optional<APIActionDeviceJob> job,
                             std::string status);

// Handler of "ping" and "status"; job may be absent (an automatic status report). The report
// runs as a report task. A job with an identifier gets a report of its own; local pings of one
// kind get one report at a time, and those asked for meanwhile one more after it.
int DevicePing(ManagerAction& action, APIActionDeviceJob* job);

// A start-up state: manuallyScheduleFeedback with the given status, as a task.
int SendManagerActionsState(ManagerAction& action, std::optional<APIActionDeviceJob> job,
                            std::string status);

// The end of an action: status report, publication of the result, two wake-ups left for the
// worker. It waits for the report, so handlers call it from their tasks, never directly.
int ScheduleFeedback(ManagerAction& action, const APIActionDevice* source, std::string_view status,
                     const APIActionDeviceJob& request, const APIActionDeviceJob& result);
// The same without the wake-ups: the last report before the device reboots.
int ScheduleFeedbackLastJob(ManagerAction& action, const APIActionDevice* source,
                            std::string_view status, const APIActionDeviceJob& request,
                            const APIActionDeviceJob& result);

// The result of a job as its handler starts it: the job's identifier and action, the start
// time and the code 200.
APIActionDeviceJob StartResult(const APIActionDeviceJob& job);

// Starts the task that carries out a job; 200. When no task can be started the job fails:
// the failure is printed and reported to the cloud from the caller's task, and 500 returned.
int StartActionTask(ManagerAction& action, const APIActionDeviceJob& job,
                    std::function<void(ManagerAction&)> task);

// Publication only, as a report task; returns at once.
int ScheduleActionPubSubStatus(ManagerAction& action, const APIActionDeviceJob& request,
                               const APIActionDeviceJob& result);

// Handler of "feedback-device": publishes the result of the action named in the job's extra.
// 400 without a job or action name.
int SpecialDeviceFeedback(ManagerAction& action, APIActionDeviceJob* job);

}  // namespace kelposmgr::manageractions
