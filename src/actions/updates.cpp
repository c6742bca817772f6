#include "actions/updates.hpp"

#include <fmt/format.h>

#include "actions/reporting.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "records/tavrikapi.hpp"
#include "system/exec.hpp"
#include "system/osvariants.hpp"

namespace kelposmgr::manageractions {

namespace {

using tavrikapi::ActionStatusLabel;

void deviceUpdateSystem(ManagerAction& action, const APIActionDeviceJob& job) {
    APIActionDeviceJob result = StartResult(job);
    result.Api_Project_Action_Status = ActionStatusLabel("update");
    // The returned error serves as the explanation in the message, not as a failure: the result is
    // "IGNORED" in every case.
    const Error err = managersystem::UpdateDeviceSystem(*action.Config());
    result.Api_Project_Action_Progress.Result = "IGNORED";
    result.Api_Project_Action_Message = fmt::format("Update-Device: {}", err.message());
    ScheduleFeedback(action, nullptr, "", job, result);
}

bool IsManagerBranch(std::string_view branch) {
    return branch.empty() || branch == "beta";
}

}  // namespace

int DeviceUpdate(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    return StartActionTask(action, *job,
                           [job = *job](ManagerAction& a) { deviceUpdateSystem(a, job); });
}

int DeviceUpdateManager(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    Print("Action: started Update KelpOS Manager\n");
    job->Api_Project_Action = "update-manager";

    APIActionDeviceJob result;
    result.Api_Project_Action = "update-manager";
    result.Api_Project_App_Name = kManagerAppName;
    result.Api_Project_Action_Start_Timestamp = clock::Now();
    result.Api_Project_Action_Status = ActionStatusLabel("update");

    const std::string& branch = job->Api_Project_Action_Extra;
    if (IsManagerBranch(branch)) {
        // The task gets its own copies: the worker's job is gone once this returns.
        return StartActionTask(action, *job, [job = *job, result](ManagerAction& a) mutable {
            actionUpdateManager(a, job, result);
        });
    }

    result.Api_Project_Action_Progress.Result = "FAILED";
    result.Api_Project_Action_Http_Code = 400;
    result.Api_Project_Action_Status = ActionStatusLabel("failed");
    result.Api_Project_Action_Message =
        fmt::format("Update-Manager: Error branch '{}' not supported", branch);
    Print("Error: Update Manager branch '{}' not supported\n", branch);
    BestEffort(action.Go([job = *job, result](ManagerAction& a) {
                   ScheduleFeedback(a, nullptr, "ERRORS", job, result);
               }),
               "Go prints why the task could not start");
    return 400;
}

void actionUpdateManager(ManagerAction& action, APIActionDeviceJob& job,
                         APIActionDeviceJob& result) {
    job.Api_Device_UUID = action.Config()->Api_Device_UUID;
    if (Error err = UpdateManagerService(action, job)) {
        Print("Error: failed Updating Manger: {}\n", err.message());
        result.Api_Project_Action_Http_Code = 500;
        result.Api_Project_Action_Progress.Result = "FAILED";
        result.Api_Project_Action_Status = ActionStatusLabel("failed");
        result.Api_Project_Action_Message =
            fmt::format("Update-Manager: Error failed: {}", err.message());
        clock::Sleep(kUpdateFailureDelay);
        ScheduleFeedback(action, nullptr, "ERRORS", job, result);
        return;
    }
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_Action_Progress.Result = "IN PROGRESS";
    result.Api_Project_Action_Message = "Updating Tavrik KelpOS Manager scheduled";
    ScheduleActionPubSubStatus(action, job, result);
    // the update's start-up notification reports the rest
    action.taken().Done(job.Api_Project_Action_Id);
}

Error UpdateManagerService(ManagerAction& action, const APIActionDeviceJob& job) {
    if (Error err = PrepareUpdateManagerEnvironmentFile(action, job)) return err;
    const std::string systemctl = managersystem::LookupCommand("systemctl");
    // the start lasts as long as the update, in a task of its own; an update that never starts
    // is a failed job, not a scheduled one
    return action.Go([systemctl](ManagerAction&) {
        managersystem::ExecuteCommandOutput(systemctl, {"start", kManagerUpdateService},
                                            tavriksystem::kNoLimit);
    });
}

Error PrepareUpdateManagerEnvironmentFile(ManagerAction&, const APIActionDeviceJob& job) {
    std::string text;
    // For id 7 on the beta branch the file holds `BRANCH="beta"` and, on the next line,
    // `API_PROJECT_ACTION_ID=7`; for an empty branch only the second line is written.
    if (job.Api_Project_Action_Extra == "beta") text = "BRANCH=\"beta\"\n";
    text += fmt::format("API_PROJECT_ACTION_ID={}", job.Api_Project_Action_Id);
    // replaced whole, never written in place
    return files::WriteFileAtomic(paths::kManagerUpdateEnvironment, text, 0600);
}

// The rows are static so that the returned span stays valid.
std::span<const HandlerRow> UpdateHandlers() {
    static constexpr HandlerRow rows[] = {
        {"update", DeviceUpdate},
        {"update-manager", DeviceUpdateManager},
    };
    return rows;
}

}  // namespace kelposmgr::manageractions
