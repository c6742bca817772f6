#include "actions/device_control.hpp"

#include <fmt/format.h>

#include "actions/reporting.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "config/run.hpp"
#include "records/tavrikapi.hpp"
#include "system/exec.hpp"
#include "system/osvariants.hpp"

namespace kelposmgr::manageractions {

namespace {

using tavrikapi::ActionStatusLabel;

// Runs in the task that DeviceBlinkLeds starts. Both branches fill the same result and one report
// follows at the end, so a failed blink is reported as well.
void deviceblinkled(ManagerAction& action, const APIActionDeviceJob& job) {
    APIActionDeviceJob result = StartResult(job);

    // The snapshot is held in a variable so that the reference below stays valid during the blink
    // call, and model and OS come from the same state of the configuration.
    const auto snapshot = action.Config();
    const auto& config = *snapshot;
    auto [led, err] = managersystem::BlinkLeds(config.Api_Device_Model, config.Api_Project_OS);
    if (err) {
        Print("Action: blinking leds failed: {}\n", err.message());
        result.Api_Project_Action_Status = ActionStatusLabel("failed");
        result.Api_Project_Action_Progress.Result = "FAILED";
        result.Api_Project_Action_Message = fmt::format("Blinking leds failed: {}", err.message());
    } else {
        Print("Action: blinking leds '{}' in progress", led);
        result.Api_Project_Action_Status = ActionStatusLabel("ok");
        result.Api_Project_Action_Progress.Result = "SUCCESS";
        result.Api_Project_Action_Message = fmt::format("Blinking leds '{}': performed", led);
    }
    ScheduleFeedback(action, nullptr, "", job, result);
}

// The result of a job whose work has only been scheduled.
APIActionDeviceJob Scheduled(const APIActionDeviceJob& job, std::string message) {
    // Starts from an empty record instead of a copy of the job, so the action ID is not in the
    // result. Both callers therefore pass the original job to the report call along with it.
    APIActionDeviceJob result;
    result.Api_Project_Action = job.Api_Project_Action;
    result.Api_Project_Action_Status = ActionStatusLabel("ok");
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_Action_Message = std::move(message);
    return result;
}

// Publishes the result, then stops the agents, this service among them.
int StopAgentsScheduled(ManagerAction& action, const APIActionDeviceJob& job,
                        std::string_view what) {
    const auto result = Scheduled(
        job, fmt::format("{} Device '{}' scheduled", what, action.Config()->Api_Device_Name));
    ScheduleActionPubSubStatus(action, job, result);
    clock::Sleep(kScheduleDelay);
    BestEffort(tasks::Go([] {
                   BestEffort(managersystem::StopTavrikAgents(),
                              "the result is out already; systemctl prints its own failures");
               }),
               "the result is out already: nobody is left to tell");
    return 200;
}

}  // namespace

int DeviceBlinkLeds(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    // The task needs its own copy of the job. The pointer leads to a variable of the worker's
    // loop, which is gone once the handler has returned and the loop moves on.
    return StartActionTask(action, *job,
                           [job = *job](ManagerAction& a) { deviceblinkled(a, job); });
}

int DeviceReboot(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    if (!job->Api_Device_UUID.empty()) {
        Print("Action: started Reboot Device UUID '{}'\n", job->Api_Device_UUID);
    } else if (!job->Api_Device_Public_UUID.empty()) {
        Print("Action: started Reboot Device Public UUID '{}'\n", job->Api_Device_Public_UUID);
    } else {
        Print("Action: started Reboot Device for All\n");
    }
    if (Error err = run::SaveDeviceStatusRaw(paths::kStateFile, "OFFLINE")) {
        Log("Error Device Reboot Operation: {}\n", err.message());
    }
    BestEffort(action.Go([job = *job](ManagerAction& a) { DeviceRebootNotify(a, job); }),
               "Go prints why the task could not start; the reboot goes on");
    BestEffort(tasks::Go(scheduleReboot), "the job was answered already: nobody is left to tell");
    return 200;
}

void DeviceRebootNotify(ManagerAction& action, const APIActionDeviceJob& job) {
    Print("Notifying about Scheduled Device reboot\n");
    APIActionDeviceJob request;
    request.Api_Project_Action = "reboot";
    request.Api_Project_Action_Id = job.Api_Project_Action_Id;

    APIActionDeviceJob result;
    result.Api_Project_Action = "reboot";
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_Action_Start_Timestamp = clock::Now();
    result.Api_Project_Action_Status = ActionStatusLabel("offline");
    result.Api_Project_Action_Message = tavrikdevice::DeviceStatusMessage("OFFLINE");
    result.Api_Project_Action_Progress.Result = "IN PROGRESS";
    ScheduleFeedbackLastJob(action, nullptr, "OFFLINE", request, result);
    // the last word of a reboot: a start after it is not its interruption
    action.taken().Done(job.Api_Project_Action_Id);
}

void scheduleReboot() {
    const std::string systemctl = managersystem::LookupCommand("systemctl");
    clock::Sleep(kRebootDelay);
    BestEffort(tasks::Go([systemctl] {
                   BestEffort(systemctl.empty()
                                  ? managersystem::ExecuteCommand("reboot", {})
                                  : managersystem::ExecuteCommand(systemctl, {"reboot"}),
                              "the job was answered already: nobody is left to tell");
               }),
               "the job was answered already: nobody is left to tell");
}

int DeviceClearFailedServices(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    BestEffort(tasks::Go([] {
                   BestEffort(managersystem::SystemctlExecute("reset-failed"), "it never fails");
               }),
               "the job reports that the reset was scheduled, not its outcome");
    auto result = Scheduled(*job, fmt::format("Reset failed services of '{}' scheduled",
                                              action.Config()->Api_Device_Name));
    clock::Sleep(kScheduleDelay);
    return StartActionTask(action, *job,
                           [job = *job, result = std::move(result)](ManagerAction& a) {
                               ScheduleFeedback(a, nullptr, "", job, result);
                           });
}

int DeviceDelete(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    // The comparison is exact: "Disable" or "disable " leaves the marker unwritten, and the agents
    // stop all the same.
    if (job->Api_Project_Action_Extra == "disable") WriteDisableMarker();
    return StopAgentsScheduled(action, *job, "Delete");
}

int DeviceDisable(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    // The marker must be written before the agents are stopped, because this service is one of
    // them and may not get to run anything afterwards.
    WriteDisableMarker();
    return StopAgentsScheduled(action, *job, "Disable");
}

void WriteDisableMarker() {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    BestEffort(files::WriteFile(paths::kDisableMarker, FormatUTCTime(now), 0600),
               "the disable goes on: the agents stop all the same");
}

std::string FormatUTCTime(std::chrono::sys_time<std::chrono::nanoseconds> time) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day is never negative: one nanosecond before
    // 1970 gives 1969-12-31 and 23:59:59.999999999.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock_time{time - day};
    std::string fraction;
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes ".005000000" and then ".005".
    // Because zero is left out, a digit other than 0 is found and the point never ends up last.
    if (const auto ns = clock_time.subseconds().count(); ns != 0) {
        fraction = fmt::format(".{:09}", ns);
        fraction.erase(fraction.find_last_not_of('0') + 1);
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), clock_time.hours().count(),
                       clock_time.minutes().count(), clock_time.seconds().count(), fraction);
}

int DeviceAssignTag(ManagerAction& action, APIActionDeviceJob* job) {
    // nothing is reported for a tag, so nothing stays open
    if (job != nullptr) action.taken().Done(job->Api_Project_Action_Id);
    return 200;
}

std::span<const HandlerRow> DeviceControlHandlers() {
    // The rows must be static because the returned span only points at them.
    static constexpr HandlerRow rows[] = {
        {"blink-leds", DeviceBlinkLeds},
        {"reboot", DeviceReboot},
        {"reset-failed-services", DeviceClearFailedServices},
        {"delete-device", DeviceDelete},
        {"disable-device", DeviceDisable},
        {"assign-tag", DeviceAssignTag},
    };
    return rows;
}

}  // namespace kelposmgr::manageractions
