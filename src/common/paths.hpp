#pragma once

// Every fixed path of the system. Tests run inside a sandbox instead of rewriting these.
namespace kelposmgr::paths {

// device configuration
inline constexpr const char* kConfigFile = "/data/tavrik/boot/config.json";
inline constexpr const char* kConfigBackup = "/data/tavrik/boot/config.json.backup";
inline constexpr const char* kBootConfigLink = "/boot/config.json";
inline constexpr const char* kBootConfigBackupLink = "/boot/config.json.backup";
inline constexpr const char* kDisableMarker = "/data/tavrik/disable";

// settings of both programs
inline constexpr const char* kSettingsFile = "/etc/kelpos/manager.conf";

// run state shared by the programs
inline constexpr const char* kManagerRunDir = "/run/kelpos-manager/manager";
inline constexpr const char* kModeFile = "/run/kelpos-manager/manager/mode";
inline constexpr const char* kStateFile = "/run/kelpos-manager/manager/state";
inline constexpr const char* kWatchdogDir = "/run/kelpos-manager/manager/watchdog_services";
inline constexpr const char* kDeviceStatusCounter =
    "/run/kelpos-manager/manager/watchdog_services/devicestatus";
inline constexpr const char* kDeviceActionsCounter =
    "/run/kelpos-manager/manager/watchdog_services/deviceactions";
inline constexpr const char* kAccessFile = "/run/kelpos-manager/manager/access";
inline constexpr const char* kAccessBackup = "/run/kelpos-manager/manager/access.backup";

// markers
inline constexpr const char* kNewDeviceMarker = "/run/kelpos-manager/manager/newdevice";
inline constexpr const char* kManagerUpdateState =
    "/run/kelpos-manager/manager/kelpos-manager-update.state";
inline constexpr const char* kMaintenanceState =
    "/run/kelpos-manager/manager/kelpos-manager-maintenance.state";
inline constexpr const char* kStatusFailedMarker = "/run/kelpos-manager/manager/status_failed";
inline constexpr const char* kBootSetupSuccess =
    "/run/kelpos-manager/manager/kelpos-boot-setup.success";

// actions service
inline constexpr const char* kActionsSocket = "/run/kelpos-manager/actions/actions.sock";
inline constexpr const char* kJobsDir = "/run/kelpos-manager/jobs";
inline constexpr const char* kPendingApiJobs = "/run/kelpos-manager/jobs/pending_api.json";
inline constexpr const char* kPendingJobs = "/run/kelpos-manager/jobs/pending.json";
inline constexpr const char* kActionsRunDir = "/run/kelpos-manager/actions";
inline constexpr const char* kJournalSocket = "/run/kelpos-manager/journal/journal.sock";
// read by kelpos-manager-update.service, which updates the agent
inline constexpr const char* kManagerUpdateEnvironment =
    "/run/kelpos-manager/kelpos-download/manager_update_environment";

// apps
inline constexpr const char* kAppsStore = "/data/apps/store";

// job results kept until the cloud has them (survive restarts and reboots)
inline constexpr const char* kOutboxDir = "/data/kelpos-manager/outbox";
// the Wi-Fi configuration before a settings deployment changed it, until the change is kept
inline constexpr const char* kNetworkRevertDir = "/data/kelpos-manager";
inline constexpr const char* kNetworkRevertFile = "/data/kelpos-manager/network-revert.json";
// jobs the worker took whose results are not stored yet (a restart finds those it cut off)
inline constexpr const char* kTakenJobsDir = "/data/kelpos-manager/taken";
// the active link inside an app root, pointing to the active slot "<root>/A/" or "<root>/B/"
inline constexpr const char* kAppActiveLink = ".###current";
// the download unit: its name, its environment file (written by the actions service), the
// request a run started with (root's alone), where it downloads and where it unpacks an app,
// as <extract>/<device>/<app>/
inline constexpr const char* kDownloadService = "kelpos-download";
inline constexpr const char* kDownloadEnvironment =
    "/run/kelpos-manager/kelpos-download/current_environment";
inline constexpr const char* kDownloadRequest = "/run/kelpos-manager/kelpos-download.request";
inline constexpr const char* kAppsDownload = "/data/apps/download";
inline constexpr const char* kAppsExtract = "/data/apps/extract";
// root's alone: trees taken from the download user, checked and used only there, as
// <taken>/<app>~<action id> (taken by the download unit) and <taken>/<app>~<action id>~<n>
// (claimed by the deployment of that job)
inline constexpr const char* kAppsTaken = "/data/apps/taken";
inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

// system probes (read only)
inline constexpr const char* kDeviceModelFile = "/run/kelpos-manager/manager/device-model";
inline constexpr const char* kProcUptime = "/proc/uptime";
inline constexpr const char* kProcCpuInfo = "/proc/cpuinfo";
inline constexpr const char* kProcNetWireless = "/proc/net/wireless";
inline constexpr const char* kSysClassNet = "/sys/class/net";

// OS variants: Wi-Fi supplicant and LED
inline constexpr const char* kBootWpaSupplicant = "/boot/wpa_supplicant.conf";
inline constexpr const char* kWpaSupplicant = "/etc/wpa_supplicant/wpa_supplicant.conf";
inline constexpr const char* kLed0Brightness = "/sys/class/leds/led0/brightness";
inline constexpr const char* kLed0Trigger = "/sys/class/leds/led0/trigger";

// settings deployment
inline constexpr const char* kHostnameFile = "/etc/hostname";

}  // namespace kelposmgr::paths
