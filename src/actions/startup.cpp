#include "actions/startup.hpp"

#include <algorithm>
#include <memory>

#include "actions/apps.hpp"
#include "actions/reporting.hpp"
#include "common/clock.hpp"
#include "common/output.hpp"
#include "config/markers.hpp"
#include "records/tavrikapi.hpp"
#include "system/exec.hpp"
#include "system/probes.hpp"
#include "system/systemd_bus.hpp"

namespace kelposmgr::manageractions {

void SendStartupNotifications(ManagerAction& action, std::string_view version) {
    if (managersystem::IsDeviceNew()) {
        managersystem::ClearNewDevice();
        APIActionDeviceJob job;
        job.Api_Project_Action = "ping";
        job.Api_Project_Action_Status = "NEW";
        const std::string name = action.Config()->Api_Device_Name;
        const std::string model = managersystem::ReadDeviceModel();
        const std::string message = tavrikdevice::DeviceStatusMessage("NEW");
        // With name "cam1", model "X" and status text "ok" this gives "Device 'cam1'  (X): ok"; a
        // model of "N/A" drops the brackets.
        job.Api_Project_Action_Message =
            model == "N/A" ? fmt::format("Device '{}': {}", name, message)
                           : fmt::format("Device '{}'  ({}): {}", name, model, message);
        ScheduleActionPubSubStatus(action, job, job);
    }

    if (managersystem::IsManagerUpdating()) {
        Print("Manager is updating\n");
        APIActionDeviceJob job;
        // The action id is read before the update state is cleared below, so the report refers to
        // the job that requested the update.
        job.Api_Project_Action_Id = managersystem::ReadManagerUpdateActionId();
        job.Api_Project_Action = "update-manager";
        job.Api_Project_Action_Http_Code = 200;
        job.Api_Project_Action_Status = tavrikapi::ActionStatusLabel("update");
        job.Api_Project_Action_Message =
            fmt::format("Update-Manager: started manager version: {}", version);
        job.Api_Project_Action_Progress.Result = "SUCCESS";
        SendManagerActionsState(action, job, "UPDATE");
        managersystem::ClearManagerUpdateState();
    } else if (managersystem::IsDeviceInMaintenance()) {
        // If an update is pending too, this branch is skipped and ClearDeviceMaintenanceState is
        // not called in this run.
        Print("Manager is in Maintenance mode\n");
        SendManagerActionsState(action, std::nullopt, "MAINTENANCE");
        managersystem::ClearDeviceMaintenanceState();
    } else {
        Print("Manager is starting\n");
        SendManagerActionsState(action, std::nullopt, "STARTING");
    }
}

namespace {

// Whether the download unit is still at work: it hands its outcome back as a job of its own.
bool DownloadRunning() {
    const std::string unit = std::string(kDownloadService) + ".service";
    std::string state;
    if (auto states = managersystem::BusActiveStates({unit})) {
        state = states->front();
    } else if (const std::string systemctl = managersystem::SystemctlPath(); !systemctl.empty()) {
        auto shown =
            managersystem::ExecuteCommandOutput(systemctl, {"show", "-p", "ActiveState", unit});
        state = shown.stdout_data;
        if (state.starts_with("ActiveState=")) state.erase(0, state.find('=') + 1);
        while (!state.empty() && state.back() == '\n') state.pop_back();
    }
    return !state.empty() && state != "inactive" && state != "failed";
}

}  // namespace

std::optional<APIActionDeviceJob> InterruptedResult(const TakenJob& record, int64_t boot_time,
                                                    int64_t updating_id) {
    const APIActionDeviceJob& job = record.Job;
    if (job.Api_Project_Action == "update-manager" && updating_id != 0 &&
        updating_id == job.Api_Project_Action_Id) {
        return std::nullopt;
    }
    if (job.Api_Project_Action == "reboot" && record.Taken < boot_time) {
        APIActionDeviceJob result = StartResult(job);
        result.Api_Project_Action_Status = tavrikapi::ActionStatusLabel("ok");
        result.Api_Project_Action_Progress.Result = "SUCCESS";
        result.Api_Project_Action_Message = "Action 'reboot' done: the device restarted";
        return result;
    }
    return CutOffResult(job, "interrupted");
}

void ReportJobsInterrupted(ManagerAction& action, const std::vector<APIActionDeviceJob>& not_run,
                           int64_t updating_id, int64_t watched_id) {
    const int64_t boot_time = clock::Now() - managersystem::GetDeviceUptime();
    for (const TakenJob& record : action.taken().List()) {
        const int64_t id = record.Job.Api_Project_Action_Id;
        if (std::any_of(not_run.begin(), not_run.end(), [id](const APIActionDeviceJob& job) {
                return job.Api_Project_Action_Id == id;
            })) {
            action.taken().Done(id);  // the job is reported as not run
            continue;
        }
        // the network watch reports it, and closes the record then
        if (id == watched_id) continue;
        // its outcome comes back from the download unit, and closes the record then
        if (record.Job.Api_Project_Action == "deploy-app" && DownloadRunning()) continue;
        auto result = InterruptedResult(record, boot_time, updating_id);
        if (!result) {
            action.taken().Done(id);
            continue;
        }
        if (result->Api_Project_Action_Progress.Result == "FAILED") {
            Print("Error: {}\n", result->Api_Project_Action_Message);
        }
        APIActionDeviceJob request = record.Job;
        request.Api_Project_Action = result->Api_Project_Action;
        const std::string& kind = record.Job.Api_Project_Action;
        auto report = [request, result = *result](ManagerAction& a) {
            KeepResult(a, request, result);
            a.taken().Done(request.Api_Project_Action_Id);
        };
        if ((kind != "local-deploy-app" && kind != "rollback-app") ||
            !tavrikapps::IsValidAppName(request.Api_Project_App_Name)) {
            report(action);
            continue;
        }
        // before any job of the worker's for the app
        auto turn = std::make_shared<AppTurn>(request.Api_Project_App_Name);
        BestEffort(action.Go([turn, request, report](ManagerAction& a) {
                       turn->Wait();
                       if (Error err = RepairApp(*a.Config(), request)) {
                           Print("Error: App '{}' not repaired: {}\n",
                                 request.Api_Project_App_Name, err.message());
                       }
                       report(a);
                   }),
                   "Go prints why; the record stays and the next start tries again");
    }
}

}  // namespace kelposmgr::manageractions
