/*
 * Announces at start-up why the service came up, choosing the report from markers on the device. A
 * new device gets its own extra message first; after that exactly one state is sent, where a
 * manager update wins over maintenance and a plain start is the fallback.
 */
#include "actions/startup.hpp"

#include "actions/reporting.hpp"
#include "common/output.hpp"
#include "config/markers.hpp"
#include "records/tavrikapi.hpp"
#include "system/probes.hpp"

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

}  // namespace kelposmgr::manageractions
