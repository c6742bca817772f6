#include "actions/reporting.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "common/clock.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "config/access.hpp"
#include "config/markers.hpp"
#include "config/run.hpp"
#include "system/appstore.hpp"
#include "system/osvariants.hpp"
#include "system/probes.hpp"
#include "transport/cloudapi.hpp"
#include "transport/managerhttp.hpp"

namespace kelposmgr::manageractions {

std::atomic<int> NetworkReconfigureAttempts{0};

uint64_t CloudAnswers::Seen() {
    std::lock_guard lock(mutex_);
    return count_;
}

void CloudAnswers::Note() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    more_.notify_all();
}

bool CloudAnswers::WaitBeyond(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return more_.wait_until(lock, deadline, [&] { return count_ > seen; });
}

CloudAnswers& CloudAnswered() {
    static CloudAnswers answers;
    return answers;
}

namespace {

using tavrikdevice::ActionJobKey;
using tavrikdevice::APIWifi;
using tavrikdevice::DeviceStatusMessage;

// Counts one more reconfiguration unless the limit is reached; test and increment are one
// step, so concurrent reports never start more than the limit.
bool TakeReconfigureAttempt() {
    int attempts = NetworkReconfigureAttempts.load();
    while (attempts < kMaxNetworkReconfigureAttempts) {
        // On failure the exchange reloads attempts, so the loop tests the limit again with the
        // fresh value. With the counter at 2 and two reports racing, one moves it to 3 and gets
        // true; the other then reads 3, leaves the loop and gets false.
        if (NetworkReconfigureAttempts.compare_exchange_weak(attempts, attempts + 1)) return true;
    }
    return false;
}

// The full-report parts: error log, settings snapshot with the configured networks and
// servers, deployed apps and environment variables.
void AddFullDetails(APIActionDevice& report, const kelpos::APIKelpOSConfig& config,
                    const tavrikdevice::StringMap& errors) {
    report.Api_Device_Errors_Logs = errors;
    auto& settings = report.Api_Device_System_Settings;
    // This assignment replaces the whole settings record, so it must stay ahead of the network,
    // server and variable fields filled in below.
    settings = tavriksystem::GetDeviceSystemSettings();

    auto& network = settings.System_Network;
    network.WifiCountry = config.System_Network.WifiCountry;
    // Networks the probe may have returned are dropped: the report lists the configured ones.
    network.WifiNetworks.clear();
    const auto& configured = config.System_Network.WifiNetworks;
    // An absent list and an empty one both give a single "N/A" entry. Entries without an SSID are
    // skipped further down and get no placeholder.
    if (!configured || configured->empty()) {
        APIWifi none;
        none.SSID = "N/A";
        none.Security = "NONE";
        none.Password = "N/A";
        network.WifiNetworks.push_back(none);
    } else {
        for (const auto& wifi : *configured) {
            if (wifi.SSID.empty()) continue;
            APIWifi entry;
            entry.SSID = wifi.SSID;
            entry.Scan_SSID = wifi.Scan_SSID;
            entry.Password = wifi.Password;
            entry.Psk = wifi.Psk;
            entry.Security = wifi.Security;
            entry.Priority = wifi.Priority;
            entry.Fallback = wifi.Fallback;
            network.WifiNetworks.push_back(entry);
        }
    }
    auto servers = [](const std::optional<std::vector<std::string>>& list) {
        return list && !list->empty() ? *list : std::vector<std::string>{"N/A"};
    };
    settings.System_Dns_Servers = servers(config.System_Dns_Servers);
    settings.System_Ntp_Servers = servers(config.System_Ntp_Servers);

    // When the lookup yields nothing, the report still goes out, with the apps field left as
    // constructed.
    if (auto apps =
            managersystem::GetStatusTavrikApps(config.Api_Project_Id, config.Api_Device_UUID)) {
        report.Api_Project_Device_Deployed_Apps = std::move(*apps);
    }
    settings.Api_Project_Env_Vars = config.Api_Project_Env_Vars;
    settings.Api_Device_Env_Vars = config.Api_Device_Env_Vars;
}

// Empties a part; whether it held anything.
template <class T>
bool Clear(T& part) {
    const bool held = !(part == T{});
    part = T{};
    return held;
}

template <class F>
bool ClearInJobs(APIActionDevice& report, F part) {
    bool held = false;
    for (auto& [key, job] : report.Api_Device_Action_Jobs) held = Clear(part(job)) || held;
    return held;
}

struct OptionalPart {
    std::string_view key;
    bool (*drop)(APIActionDevice&);
};

constexpr OptionalPart kOptionalParts[] = {
    {"API_PROJECT_APP_COMMANDS_LOGS",
     [](APIActionDevice& r) {
         bool held = false;
         for (auto& [name, app] : r.Api_Project_Device_Deployed_Apps) {
             held = Clear(app.Api_Project_App_Commands_Logs) || held;
         }
         return held;
     }},
    {"API_DEVICE_ERRORS_LOGS", [](APIActionDevice& r) { return Clear(r.Api_Device_Errors_Logs); }},
    {"API_PROJECT_DEVICE_DEPLOYED_APPS",
     [](APIActionDevice& r) { return Clear(r.Api_Project_Device_Deployed_Apps); }},
    {"API_DEVICE_SYSTEM_SETTINGS",
     [](APIActionDevice& r) { return Clear(r.Api_Device_System_Settings); }},
    {"API_PROJECT_ACTION_MESSAGE",
     [](APIActionDevice& r) {
         return ClearInJobs(r, [](APIActionDeviceJob& j) -> auto& {
             return j.Api_Project_Action_Message;
         });
     }},
    {"API_PROJECT_APP_URL",
     [](APIActionDevice& r) {
         return ClearInJobs(r, [](APIActionDeviceJob& j) -> auto& { return j.Api_Project_App_Url; });
     }},
};

// A publication PubNub took: the cloud is reachable.
Error Answered(Error err) {
    if (!err) CloudAnswered().Note();
    return err;
}

bool Fits(const APIActionDevice& report, std::string_view channel) {
    auto text = json::Marshal(report);
    return !text || pubsub::MessageSize(channel, *text) <= pubsub::kMaxMessageSize;
}

// Publishes a report on the project's "_status" channel, without the parts it must leave out
// to fit (left out of report itself, so that what is kept is what was sent); what was left out
// is printed on one line. The publish's failure.
Error PublishStatus(ManagerAction& action, APIActionDevice& report, std::string_view label) {
    if (auto channel = pubsub::GetChannelName(action.channelid(), pubsub::kProjectChannel,
                                              "_status")) {
        if (auto left_out = FitPublication(report, *channel); !left_out.empty()) {
            Print("Warning: publish() '{}' above {} bytes, left out: {}\n", label,
                  pubsub::kMaxMessageSize, fmt::join(left_out, ", "));
        }
    }
    return Answered(action.pubsub().AsyncPublishProjectResponse(action.channelid(), "_status",
                                                                report, label, true));
}

// Local status pings (no identifier) of one kind: one report is made at a time, and the pings
// asked for while it is made are answered together by one more report after it. Every report
// carries the device's whole state as it is when made, so a burst of pings costs two reports
// and one task.
class LocalPings {
  public:
    using Key = std::pair<const ManagerAction*, std::string>;

    static Key Of(const ManagerAction& action, const APIActionDeviceJob* job) {
        if (job == nullptr) return {&action, "\x1f"};
        return {&action, job->Api_Project_Action + '\x1f' + job->Api_Device_Read_Info + '\x1f' +
                             job->Api_Project_Action_Message};
    }
    // Whether the caller is to start the report; otherwise the ping joins the one being made.
    static bool Ask(const Key& key) {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = asked_.try_emplace(key, false);
        if (!fresh) it->second = true;
        return fresh;
    }
    // After a report: whether pings came meanwhile, so that one more is due.
    static bool Again(const Key& key) {
        std::lock_guard lock(mutex_);
        auto it = asked_.find(key);
        if (it != asked_.end() && it->second) {
            it->second = false;
            return true;
        }
        asked_.erase(key);
        return false;
    }
    // The report could not be started: the next ping of the kind asks afresh.
    static void Forget(const Key& key) {
        std::lock_guard lock(mutex_);
        asked_.erase(key);
    }

  private:
    static inline std::mutex mutex_;
    static inline std::map<Key, bool> asked_;  // the kinds being reported, and whether asked again
};

// The job fails because no task could be started for it: printed, and reported from the
// caller's task (there is none for the report either).
int TaskNotStarted(ManagerAction& action, const APIActionDeviceJob& job, const Error& err) {
    APIActionDeviceJob result = StartResult(job);
    result.Api_Project_Action_Http_Code = 500;
    result.Api_Project_Action_Status = "ERRORS";
    result.Api_Project_Action_Progress.Result = "FAILED";
    result.Api_Project_Action_Message =
        fmt::format("Action '{}' failed: {}", job.Api_Project_Action, err.message());
    Print("Error: {}\n", result.Api_Project_Action_Message);
    APIActionDevice source;
    const int64_t now = clock::Now();
    source.Api_Device_Action_Jobs.emplace(
        ActionJobKey(job.Api_Project_Action, job.Api_Project_Action_Id, now), result);
    DeviceUpdateHTTPBackend(action, &source, "ERRORS");
    action.taken().Done(job.Api_Project_Action_Id);
    return 500;
}

// 200 and 201 deliver; a server error, a time-out answer or a throttle asks to come back, as
// does no answer at all; any other status refuses the report for good.
Delivery ReportDelivery(const Expected<cloudapi::AccountReply>& reply) {
    if (!reply) return Delivery::Undelivered;
    const int code = reply->status;
    if (code == 200 || code == 201) return Delivery::Delivered;
    if (code >= 500 || code == 408 || code == 429) return Delivery::Undelivered;
    return Delivery::Refused;
}

Delivery PublishDelivery(const Error& err) {
    if (!err) return Delivery::Delivered;
    return err.kind() == ErrorKind::Refused ? Delivery::Refused : Delivery::Undelivered;
}

// A status request without an identifier only renews the device's state, which the next
// report carries anyway; every other job's result is kept until the cloud has it.
bool KeepsResult(std::string_view action, int64_t id) {
    return id != 0 || (action != "ping" && action != "status");
}

}  // namespace

std::vector<std::string_view> FitPublication(APIActionDevice& report, std::string_view channel) {
    std::vector<std::string_view> left_out;
    for (const auto& part : kOptionalParts) {
        if (Fits(report, channel)) break;
        if (part.drop(report)) left_out.push_back(part.key);
    }
    return left_out;
}

Outbox::Senders OutboxSenders(ManagerAction& action) {
    Outbox::Senders senders;
    senders.report = [&action](const OutboxResult& kept) {
        const auto snapshot = action.Config();
        APIActionDevice source;
        source.Api_Device_UUID = snapshot->Api_Device_UUID;
        source.Api_Device_Public_UUID = snapshot->Api_Device_Public_UUID;
        source.Api_Device_Name = snapshot->Api_Device_Name;
        source.Api_Device_Status = kept.Status;
        source.Api_Device_Action_Jobs.emplace(kept.Key, kept.Job);
        return SendDeviceReport(action, &source, kept.Status);
    };
    senders.publish = [&action](const OutboxResult& kept) {
        const Error err = Answered(action.pubsub().AsyncPublishProjectResponse(
            action.channelid(), "_status", kept.Publication, kept.Label, false));
        return PublishDelivery(err);
    };
    return senders;
}

APIActionDeviceJob StartResult(const APIActionDeviceJob& job) {
    APIActionDeviceJob result;
    result.Api_Project_Action_Id = job.Api_Project_Action_Id;
    result.Api_Project_Action = job.Api_Project_Action;
    result.Api_Project_Action_Start_Timestamp = clock::Now();
    // Success is the starting value; a path that fails overwrites it, as StartActionTask does with
    // 500.
    result.Api_Project_Action_Http_Code = 200;
    return result;
}

void DeviceUpdateHTTPBackend(ManagerAction& action, const APIActionDevice* source,
                             std::string_view status) {
    (void)SendDeviceReport(action, source, status);  // the outcome is printed and marked
}

Delivery SendDeviceReport(ManagerAction& action, const APIActionDevice* source,
                          std::string_view status) {
    if (status != "OFFLINE") action.ReloadConfig();
    const auto snapshot = action.Config();
    const auto& config = *snapshot;

    APIActionDevice report;
    report.Api_Device_UUID = config.Api_Device_UUID;
    report.Api_Device_Static_UUID = config.Api_Device_Static_UUID;
    report.Api_Device_Network_UUID = config.Api_Device_Network_UUID;
    report.Api_Device_M2M_UUID = config.Api_Device_M2M_UUID;
    report.Api_Device_Public_UUID = config.Api_Device_Public_UUID;
    report.Api_Device_Name = config.Api_Device_Name;
    report.Api_Device_OS_Release = config.Api_Device_OS_Release;
    report.Api_Device_Manager_Version = config.Api_Device_Manager_Version;
    report.Api_Project_Action = "new-device";
    report.Api_Device_Status = std::string(status);
    report.Api_Device_Full_Details = true;

    if (source != nullptr && !source->Api_Device_Action_Jobs.empty()) {
        report.Api_Device_Action_Jobs = source->Api_Device_Action_Jobs;
        for (const auto& [key, job] : report.Api_Device_Action_Jobs) {
            if (job.Api_Project_Action != "ping" && job.Api_Project_Action != "status") continue;
            if (job.Api_Device_Read_Info == "full") {
                report.Api_Device_Full_Details = true;
                break;
            }
            if (job.Api_Device_Read_Info == "short") report.Api_Device_Full_Details = false;
        }
    }

    if (report.Api_Device_Status == "OFFLINE") {
        report.Api_Device_Errors = 0;
        report.Api_Device_Errors_Logs.clear();
        report.Api_Device_Uptime = 0;
    } else {
        if (source != nullptr && !source->Api_Device_Status.empty()) {
            report.Api_Device_Status = source->Api_Device_Status;
        }
        auto state = managersystem::GetDeviceStatusAndErrors();
        if (report.Api_Device_Status.empty()) report.Api_Device_Status = state.status;
        report.Api_Device_Errors = static_cast<int32_t>(state.errors.size());
        report.Api_Device_Uptime = managersystem::GetDeviceUptime();
        if (report.Api_Device_Full_Details) AddFullDetails(report, config, state.errors);
    }

    auto reply = cloudapi::SendStatusReport(action.http(), config, report);
    if (reply) CloudAnswered().Note();  // any answer: the network reaches the cloud
    const Delivery delivery = ReportDelivery(reply);
    // Going offline or in maintenance: nobody waits for the answer.
    if (status == "OFFLINE" || status == "MAINTENANCE") return delivery;

    if (!reply) {
        Print("Error: Failed to Send Device Info: {}\n", reply.error().message());
        if (managerhttp::IsNetworkErrorUnreachable(reply.error()) && TakeReconfigureAttempt()) {
            Print("Error: network seems unreachable\n");
            BestEffort(action.Go([config](ManagerAction&) {
                           BestEffort(managersystem::ReconfigureNetwork(config),
                                      "a later unreachable report tries again");
                       }),
                       "Go prints why the task could not start");
        }
        BestEffort(setRetryDeviceStatus(), "the next failed report sets it again");
        return delivery;
    }

    clearRetryDeviceStatus();
    NetworkReconfigureAttempts = 0;
    if (reply->status != 200 && reply->status != 201) {
        Print("Error: {}\n", fmt::format("Failed to Send Device Info: {} - '{}'\n", reply->status,
                                         transport::StatusText(reply->status)));
        return delivery;
    }
    if (reply->decode_error) {
        Print("Error: updating device status failed to unmarshall response: {}\n",
              reply->decode_error.message());
        return delivery;
    }
    if (auto err = config::SaveDeviceAccess(reply->account.Account.DeviceAuthAccess)) {
        Print("Error: failed to save returned device access to disk: {}\n", err.message());
    }
    return delivery;
}

namespace {

// The status publication of one result, as deviceUpdatePubSub builds it.
OutboxResult BuildPublication(ManagerAction& action, const APIActionDeviceJob& request,
                              const APIActionDeviceJob& result) {
    APIActionDeviceJob copy = result;
    action.ReloadConfig();
    const int64_t now = clock::Now();
    copy.Api_Project_Action = request.Api_Project_Action;
    copy.Api_Project_Action_Id =
        request.Api_Project_Action_Id != 0 ? request.Api_Project_Action_Id : now;
    copy.Api_Project_Action_Timestamp = now;
    const std::string key =
        ActionJobKey(request.Api_Project_Action, request.Api_Project_Action_Id, now);

    const auto snapshot = action.Config();
    const auto& config = *snapshot;
    APIActionDevice report;
    report.Api_Device_Public_UUID = config.Api_Device_Public_UUID;
    report.Api_Device_Name = config.Api_Device_Name;
    report.Api_Device_Status = copy.Api_Project_Action_Status;
    report.Api_Device_Action_Jobs.emplace(key, copy);
    OutboxResult kept;
    kept.Key = key;
    kept.Label = copy.Api_Project_Action;
    kept.Publish = true;
    kept.Publication = std::move(report);
    return kept;
}

}  // namespace

int deviceUpdatePubSub(ManagerAction& action, const APIActionDeviceJob& request,
                       const APIActionDeviceJob& result) {
    OutboxResult kept = BuildPublication(action, request, result);
    const bool keeps = KeepsResult(request.Api_Project_Action, request.Api_Project_Action_Id);
    // a final result, once delivered or kept, closes the job the worker took
    const int64_t ends =
        result.Api_Project_Action_Progress.Result != "IN PROGRESS" ? request.Api_Project_Action_Id
                                                                   : 0;
    const Error not_started = action.GoReport([kept, keeps, ends](ManagerAction& a) mutable {
        const Error err = PublishStatus(a, kept.Publication, kept.Label);
        const Delivery delivery = PublishDelivery(err);
        if (delivery == Delivery::Delivered) a.outbox().Nudge();
        if (delivery == Delivery::Undelivered && keeps) a.outbox().Keep(kept);
        a.taken().Done(ends);
    });
    // no task to publish it now: it waits for the outbox's sender
    if (not_started) {
        if (keeps) action.outbox().Keep(kept);
        action.taken().Done(ends);
    }
    return 200;
}

void KeepResult(ManagerAction& action, const APIActionDeviceJob& request,
                const APIActionDeviceJob& result) {
    action.outbox().Keep(BuildPublication(action, request, result));
}

std::string CloudAction(const APIActionDeviceJob& job) {
    if (job.Api_Project_Action == "local-deploy-app") return "deploy-app";
    if (job.Api_Project_Action == "feedback-device" && !job.Api_Project_Action_Extra.empty()) {
        return job.Api_Project_Action_Extra;
    }
    return job.Api_Project_Action;
}

APIActionDeviceJob CutOffResult(const APIActionDeviceJob& job, std::string_view what) {
    APIActionDeviceJob result = StartResult(job);
    result.Api_Project_Action = CloudAction(job);
    result.Api_Project_Action_Http_Code = 500;
    result.Api_Project_Action_Status = "ERRORS";
    result.Api_Project_Action_Progress.Result = "FAILED";
    result.Api_Project_Action_Message =
        fmt::format("Action '{}' {}: the agent restarted", result.Api_Project_Action, what);
    return result;
}

void ReportJobsNotRun(ManagerAction& action, const std::vector<APIActionDeviceJob>& jobs) {
    for (const auto& job : jobs) {
        if (!KeepsResult(job.Api_Project_Action, job.Api_Project_Action_Id)) continue;
        const APIActionDeviceJob result = CutOffResult(job, "not run");
        Print("Error: {}\n", result.Api_Project_Action_Message);
        APIActionDeviceJob request = job;
        request.Api_Project_Action = result.Api_Project_Action;
        KeepResult(action, request, result);
    }
}

int manuallyScheduleFeedback(ManagerAction& action, std::optional<APIActionDeviceJob> job,
                             std::string status) {
    if (status.empty()) {
        auto system = managersystem::GetSystemStatus();
        if (system) {
            status = *system;
        } else {
            Print("Error: Device Ping Operation: {}\n", system.error().message());
            status = "ERRORS";
        }
    }
    BestEffort(run::SaveDeviceStatusRaw(paths::kStateFile, status),
               "the report below carries the status; the next one writes the file again");

    const auto snapshot = action.Config();
    const auto& config = *snapshot;
    APIActionDevice source;
    source.Api_Device_UUID = config.Api_Device_UUID;
    source.Api_Device_Public_UUID = config.Api_Device_Public_UUID;
    source.Api_Device_Name = config.Api_Device_Name;
    source.Api_Device_Status = status;

    const int64_t now = clock::Now();
    APIActionDeviceJob result;
    result.Api_Project_Action_Status = status;
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_Action_Start_Timestamp = now;
    result.Api_Project_Action_Timestamp = now;
    result.Api_Project_Action_Progress.Result =
        tavrikdevice::GetDeviceActionProgressPub(status, "SUCCESS");
    std::string key;
    if (job) {
        result.Api_Project_Action = job->Api_Project_Action;
        if (job->Api_Project_Action_Id != 0) {
            result.Api_Project_Action_Id = job->Api_Project_Action_Id;
            key = ActionJobKey(result.Api_Project_Action, job->Api_Project_Action_Id, now);
        } else {
            result.Api_Project_Action_Id = now;
            key = ActionJobKey("ping", 0, now);
        }
        result.Api_Project_Action_Message = !job->Api_Project_Action_Message.empty()
                                                ? job->Api_Project_Action_Message
                                                : DeviceStatusMessage(status);
        result.Api_Device_Read_Info = job->Api_Device_Read_Info;
    } else {
        result.Api_Project_Action = "ping";
        result.Api_Project_Action_Id = now;
        key = ActionJobKey("ping", 0, now);
        result.Api_Project_Action_Message = fmt::format(
            "Device '{}': {}", managersystem::ReadDeviceModel(), DeviceStatusMessage(status));
    }
    source.Api_Device_Action_Jobs.emplace(key, result);

    const Delivery report = SendDeviceReport(action, &source, status);

    source.Api_Device_UUID.clear();
    const Delivery publication =
        PublishDelivery(PublishStatus(action, source, result.Api_Project_Action));
    // the cloud answers: what waits goes now, after this result
    if (report == Delivery::Delivered || publication == Delivery::Delivered) {
        action.outbox().Nudge();
    }
    if (job && KeepsResult(job->Api_Project_Action, job->Api_Project_Action_Id) &&
        (report == Delivery::Undelivered || publication == Delivery::Undelivered)) {
        OutboxResult kept;
        kept.Key = key;
        kept.Label = result.Api_Project_Action;
        kept.Report = report == Delivery::Undelivered;
        kept.Status = status;
        kept.Job = result;
        kept.Publish = publication == Delivery::Undelivered;
        kept.Publication = source;
        action.outbox().Keep(kept);
    }
    if (job) action.taken().Done(job->Api_Project_Action_Id);
    action.WakeWorker();
    return 200;
}

int DevicePing(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) {
        Print("Action: triggered Device automatic status\n");
    } else if (!job->Api_Device_Public_UUID.empty()) {
        Print("Action: started Ping Device job for this Device, public UUID '{}'\n",
              job->Api_Device_Public_UUID);
    } else if (!job->Api_Device_Public_UUIDS.empty()) {
        Print("Action: started Ping Device job for this Device\n");
    }
    std::optional<APIActionDeviceJob> copy;
    if (job != nullptr) copy = *job;
    Error err;
    if (job != nullptr && job->Api_Project_Action_Id != 0) {
        // a job with an identifier gets a report of its own
        err = action.GoReport([copy](ManagerAction& a) { manuallyScheduleFeedback(a, copy, ""); });
    } else if (const auto key = LocalPings::Of(action, job); LocalPings::Ask(key)) {
        err = action.GoReport([key, copy](ManagerAction& a) {
            do {
                manuallyScheduleFeedback(a, copy, "");
            } while (LocalPings::Again(key));
        });
        if (err) LocalPings::Forget(key);
    }
    return err && job != nullptr ? TaskNotStarted(action, *job, err) : 200;
}

int SendManagerActionsState(ManagerAction& action, std::optional<APIActionDeviceJob> job,
                            std::string status) {
    BestEffort(action.GoReport([job = std::move(job), status = std::move(status)](
                                   ManagerAction& a) { manuallyScheduleFeedback(a, job, status); }),
               "Go prints why the task could not start");
    return 200;
}

int ScheduleFeedback(ManagerAction& action, const APIActionDevice* source, std::string_view status,
                     const APIActionDeviceJob& request, const APIActionDeviceJob& result) {
    // The HTTP report is finished and the publication started before the worker is woken.
    ScheduleFeedbackLastJob(action, source, status, request, result);
    action.WakeWorker();
    return 200;
}

int ScheduleFeedbackLastJob(ManagerAction& action, const APIActionDevice* source,
                            std::string_view status, const APIActionDeviceJob& request,
                            const APIActionDeviceJob& result) {
    // The HTTP report completes first. The publication runs in its own task and may still be under
    // way when this returns.
    DeviceUpdateHTTPBackend(action, source, status);
    deviceUpdatePubSub(action, request, result);
    return 200;
}

int StartActionTask(ManagerAction& action, const APIActionDeviceJob& job,
                    std::function<void(ManagerAction&)> task) {
    const Error err = action.Go(std::move(task));
    if (!err) return 200;
    return TaskNotStarted(action, job, err);
}

int ScheduleActionPubSubStatus(ManagerAction& action, const APIActionDeviceJob& request,
                               const APIActionDeviceJob& result) {
    BestEffort(action.GoReport([request, result](ManagerAction& a) {
                   deviceUpdatePubSub(a, request, result);
               }),
               "Go prints why the task could not start");
    return 200;
}

int SpecialDeviceFeedback(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr || job->Api_Project_Action.empty()) return 400;
    // The request itself is changed, not just the result, because deviceUpdatePubSub takes the
    // action name and the key from the request. A "feedback-device" job whose extra is "reboot" is
    // thus published as "reboot".
    job->Api_Project_Action = job->Api_Project_Action_Extra;
    APIActionDeviceJob result;
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_Action_Start_Timestamp = clock::Now();
    result.Api_Project_Action = job->Api_Project_Action;
    result.Api_Project_Action_Status = job->Api_Project_Action_Status;
    result.Api_Project_Action_Progress = job->Api_Project_Action_Progress;
    result.Api_Project_Action_Message = job->Api_Project_Action_Message;
    return ScheduleActionPubSubStatus(action, *job, result);
}

std::span<const HandlerRow> ReportingHandlers() {
    // Static storage keeps the rows valid after the return; the span only points at them.
    static constexpr HandlerRow rows[] = {
        {"ping", DevicePing},
        {"status", DevicePing},
        {"feedback-device", SpecialDeviceFeedback},
    };
    return rows;
}

}  // namespace kelposmgr::manageractions
