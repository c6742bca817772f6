#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/tree.hpp"
#include "records/tavrikapps.hpp"

// The app store under /data/apps/store: per app two slots A and B, the active link, the small
// state files inside each slot, and the app and device statuses computed from them and systemd.
namespace kelposmgr::managersystem {

using tavrikapps::APIAppDevice;
using tavrikapps::AppDeviceMap;
using tavrikapps::StringMap;

// State files inside a slot.
inline constexpr const char* kAppManifestFile = "app.yaml";
inline constexpr const char* kAppVersionFile = ".version";
inline constexpr const char* kAppPreviousVersionFile = ".previous_version";
inline constexpr const char* kAppFormatFile = ".appformat";
inline constexpr const char* kAppDeploymentDateFile = ".deployment_date";
inline constexpr const char* kAppUrlFile = ".url";
inline constexpr const char* kAppEnvironmentFile = ".environment";
inline constexpr const char* kAppDisabledFile = ".disabled";

// Every name the agent writes in a slot or an app root. An unpacked app's own entries of these
// names are removed when it is moved into its slot, before the agent writes its own: an
// archive cannot forge the agent's state (a version, a previous version, units, mounts).
inline constexpr const char* kAgentStateNames[] = {
    kAppVersionFile, kAppPreviousVersionFile, kAppFormatFile,    kAppDeploymentDateFile,
    kAppUrlFile,     kAppEnvironmentFile,     kAppDisabledFile,  ".meta",
    ".metafiles",    ".metamount",            ".###current",
};

// The name in kAppsTaken of the tree the download unit took for the job with this action id:
// <app>~<action id>; a deployment's claim adds one more "~<n>". "~" is in no app name.
inline constexpr char kTakenMark = '~';
std::string TakenName(std::string_view app, int64_t action_id);
// Takes the directory rel beneath from out of the reach of whoever filled it: renamed into
// kAppsTaken as name (an earlier entry of that name goes first), made root's with mode 0700
// without following a link, and only then checked: a link leading out of the tree or a file
// with more than one name is refused, the agent's state names are removed. Returns the taken
// path; a failure leaves nothing taken. Only a real directory is taken, never a link.
Expected<std::string> TakeTree(const tree::Tree& from, const std::string& rel,
                               const std::string& name);
// Removes an entry of kAppsTaken with everything beneath it.
void DropTakenTree(const std::string& name);
// Removes every entry of kAppsTaken whose name which accepts.
void DropTakenTrees(const std::function<bool(std::string_view name)>& which);

inline constexpr mode_t kAppStateFileMode = 0644;
// At most this many app directories for a download to be accepted, and apps per full report.
inline constexpr int kMaxInstalledApps = 10;
// State files hold a few words; anything larger is read as missing.
inline constexpr size_t kMaxStateFileBytes = 64u << 10;
// The environment holds every variable of the app's units.
inline constexpr size_t kMaxEnvironmentFileBytes = 1u << 20;
// A unit's status display beyond this is not summarised.
inline constexpr size_t kMaxStatusDisplayBytes = 10000;

// State files. A slot path is a slot or the active link; the file name is appended after "/".
// The final path component is never followed as a symbolic link, and only regular files are
// read or written: a slot is the root directory of the app's units, so its content is the
// app's to change.

// The whole file, or fallback when it cannot be read (also when larger than
// kMaxStateFileBytes).
std::string GenericReadFile(const std::string& path, const std::string& fallback);
// Replaces path whole with content (files::WriteFileAtomic), with mode.
Error GenericWriteFile(const std::string& path, std::string_view content, mode_t mode);

Error WriteAppVersion(const std::string& slot, std::string_view version);
// ".previous_version", or "NO DEPLOYMENT".
std::string ReadAppPreviousVersion(const std::string& slot);
Error WriteAppFormat(const std::string& slot, std::string_view format);
// ".appformat", or "N/A".
std::string ReadAppFormat(const std::string& slot);
Error WriteAppDeploymentDate(const std::string& slot, int64_t unix_seconds);
// ".deployment_date" as a decimal 64-bit integer; 0 when missing or not a number.
int64_t ReadAppDeploymentDate(const std::string& slot);
Error WriteAppEnvironment(const std::string& slot, std::string_view environment);
// The default section of ".environment" read as INI.
Expected<StringMap> ReadAppEnvironment(const std::string& slot);
// Writes ".disabled" with the current time.
Error WriteAppDisabledState(const std::string& slot);
// Removes ".disabled"; failures are ignored.
Error CleanAppDisabledState(const std::string& slot);

// Which units are an app's own. The agent keeps a copy of every service unit it generates in
// the app root (outside the slots, so neither the archive nor the download user can write
// there); a unit is the app's when its copy is there.
inline constexpr const char* kAppUnitCopiesDir = ".metafiles/systemd";
// True when the agent generated unit for app.
bool AppOwnsUnit(const std::string& app, const std::string& unit);
// The app of the store that owns unit, if any.
std::optional<std::string> UnitOwner(const std::string& unit);
// True when systemd knows unit under the name systemctl is given, or under the name of the
// service file the agent would write (<unit>.service): a unit file in one of systemd's unit
// directories, or a unit systemd reports loaded or not inactive.
bool IsUnitKnown(const std::string& unit);

// False only when "<app_root>/.###current", followed, does not exist.
bool isAppActiveLinkValid(const std::string& app_root);

// One entry of the store's listing; is_dir is the entry's own type (a symbolic link is not a
// directory).
struct StoreEntry {
    std::string name;
    bool is_dir = false;
};

// The number of directories in the store.
Expected<int> getAppsCount();
// True while the store holds at most kMaxInstalledApps directories; otherwise the counting
// error or "Max Apps '10' can not install more".
Expected<bool> IsAllowedToInstallApps();

// Computes the record of one app and stores it in apps under the entry's name. Entries that
// are not directories, or whose name is not a valid app name, or without an existing active
// link, produce nothing. full_report adds each unit's status summary (a one-second pause
// each).
void checkApp(const std::string& app_root, const std::string& project_id,
              const std::string& device_id, AppDeviceMap& apps, const StoreEntry& entry,
              bool full_report);

// Full records (with unit summaries) of the first kMaxInstalledApps apps in name order that
// have an active link; the store's listing error otherwise.
Expected<AppDeviceMap> GetStatusTavrikApps(const std::string& project_id,
                                           const std::string& device_id);
// The record of one app, without unit summaries; "Error: failed can not find App '<name>'"
// when it produces none.
Expected<APIAppDevice> GetStatusOneTavrikApp(const std::string& project_id,
                                             const std::string& device_id,
                                             const std::string& app_name);

// The app status of one unit from its systemd ActiveState; "ERRORS" when unknown. Never fails.
std::string GetAppStatus(const std::string& unit);

// The app status of each unit, exactly as GetAppStatus gives it, from one "systemctl show -p Id
// -p ActiveState" call for all of them. Names systemctl could take for options, and a reply
// that does not hold one block per unit, are asked one by one instead.
StringMap GetAppStatuses(const std::vector<std::string>& units);

// The records of GetStatusTavrikApps without unit summaries, their unit states taken with one
// GetAppStatuses call: what a periodic look at the apps needs, at the cost of one process.
Expected<AppDeviceMap> GetStatesTavrikApps(const std::string& project_id,
                                           const std::string& device_id);

struct StatusSummary {
    std::string summary;  // present also with an error
    Error error;
};
// The unit's status display, trimmed line by line, after a one-second pause.
StatusSummary GetAppStatusSummary(const std::string& unit);

// Adds every unit systemd lists as failed, with its status summary.
void getAllFailedApps(StringMap& failed);

struct DeviceStatusAndErrors {
    std::string status;
    StringMap errors;  // failed unit to summary
};
// The given status, or GetSystemStatus's (empty on error); failed units for "ERRORS" and
// "MAINTENANCE".
DeviceStatusAndErrors GetDeviceStatusAndErrors(
    const std::optional<std::string>& status = std::nullopt);

// The device status from "systemctl is-system-running".
Expected<std::string> GetSystemStatus();

}  // namespace kelposmgr::managersystem
