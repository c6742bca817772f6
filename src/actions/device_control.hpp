#pragma once

#include <chrono>
#include <string>

#include "actions/handlers.hpp"
#include "actions/manager_action.hpp"
#include "common/clock.hpp"

// Handlers for the device as a whole: LED, reboot, failed units, delete, disable, tags. Each
// returns 200 at once or after a short fixed wait; the work and its report run as tasks.
namespace kelposmgr::manageractions {

// The rows of this module's actions.
std::span<const HandlerRow> DeviceControlHandlers();

// Pause before the reboot command, so that the "going offline" report can leave first.
inline constexpr clock::Duration kRebootDelay = std::chrono::seconds(4);
// Pause before the agents stop (delete, disable) and before the reset-failed report.
inline constexpr clock::Duration kScheduleDelay = std::chrono::seconds(2);

// "blink-leds": blinks the LED of the device's model and reports whether it started.
int DeviceBlinkLeds(ManagerAction& action, APIActionDeviceJob* job);

// "reboot": records the device as OFFLINE, reports it and reboots 4 seconds later.
int DeviceReboot(ManagerAction& action, APIActionDeviceJob* job);
// The last report before the reboot: "reboot" in progress with the device going offline.
void DeviceRebootNotify(ManagerAction& action, const APIActionDeviceJob& job);
// Waits 4 seconds, then starts "systemctl reboot" (or "reboot" without systemctl) as a task.
void scheduleReboot();

// "reset-failed-services": "systemctl reset-failed" and, 2 seconds later, the report.
int DeviceClearFailedServices(ManagerAction& action, APIActionDeviceJob* job);

// "delete-device": stops the agents 2 seconds after publishing the result; with the extra
// exactly "disable" also writes the disable marker.
int DeviceDelete(ManagerAction& action, APIActionDeviceJob* job);
// "disable-device": writes the disable marker, then stops the agents as "delete-device".
int DeviceDisable(ManagerAction& action, APIActionDeviceJob* job);
// Writes /data/tavrik/disable (mode 0600) holding the current UTC time; the outcome is ignored.
void WriteDisableMarker();
// "2006-01-02 15:04:05.123 +0000 UTC": up to nine fractional digits, trailing zeros dropped.
std::string FormatUTCTime(std::chrono::sys_time<std::chrono::nanoseconds> time);

// "assign-tag": nothing to do and nothing to report.
int DeviceAssignTag(ManagerAction& action, APIActionDeviceJob* job);

}  // namespace kelposmgr::manageractions
