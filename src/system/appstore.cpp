#include "system/appstore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/ini.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "records/tavrikdevice.hpp"
#include "system/exec.hpp"
#include "system/systemd_bus.hpp"

namespace kelposmgr::managersystem {
namespace {

namespace fs = std::filesystem;
using text::Fields;
using text::Split;
using text::TrimSpace;

// Slot may be a slot directory or the active link to one; the status code passes the link, so the
// same helpers work for both.
std::string SlotFile(const std::string& slot, const char* name) {
    return slot + "/" + name;
}

// Joins without checking, so the name has to be a single path component; FirstApps validates names
// before calling this.
std::string AppRoot(const std::string& name) {
    return std::string(paths::kAppsStore) + "/" + name;
}

// Walks the store's entries in directory order; a listing failure reads like Go's
// "open /data/apps/store: no such file or directory".
template <class Visit>
Error ForEachStoreEntry(Visit visit) {
    // This error code belongs to the listing itself: it ends the loop and is returned. The one
    // inside the loop belongs to a single entry, which then merely counts as not being a
    // directory.
    std::error_code ec;
    fs::directory_iterator it(paths::kAppsStore, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // The status of the entry itself is taken, not of its target, so a symbolic link to a
        // directory is not a directory here.
        const bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
        visit(StoreEntry{it->path().filename().string(), is_dir});
    }
    // The listing can fail after some entries were visited, so callers have to drop what they
    // gathered when an error comes back.
    if (ec) return PathError("open", paths::kAppsStore, ec.value());
    return {};
}

// Unit names reach systemctl as arguments: one that starts with "-" would be taken as an
// option (-H reaches other hosts), so it is treated like a command that printed nothing.
std::string SystemctlOutput(std::vector<std::string> args, const std::string& unit) {
    if (unit.empty() || unit.front() == '-') return {};
    args.push_back(unit);
    return ExecuteCommandOutput(SystemctlPath(), args).stdout_data;
}

// Removes a single newline and no other space: "active\n" becomes "active" and "a\n\n" becomes
// "a\n". The table lookups need an exact match, so the line end has to go first.
std::string_view WithoutOneNewline(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Any read failure gives the fallback, so a caller cannot tell a missing file from an unreadable
// one. Data that was read is returned as it is, with a trailing newline if the file has one.
std::string GenericReadFile(const std::string& path, const std::string& fallback) {
    auto data = files::ReadRegularNoFollow(path, kMaxStateFileBytes);
    if (data) return std::move(*data);
    return fallback;
}

Error GenericWriteFile(const std::string& path, std::string_view content, mode_t mode) {
    // replaced whole: a full disk or a power cut leaves the previous content, and a link
    // planted at the name is replaced, never written through
    return files::WriteFileAtomic(path, content, mode);
}

Error WriteAppVersion(const std::string& slot, std::string_view version) {
    return GenericWriteFile(SlotFile(slot, kAppVersionFile), version, kAppStateFileMode);
}

std::string ReadAppPreviousVersion(const std::string& slot) {
    return GenericReadFile(SlotFile(slot, kAppPreviousVersionFile), "NO DEPLOYMENT");
}

Error WriteAppFormat(const std::string& slot, std::string_view format) {
    return GenericWriteFile(SlotFile(slot, kAppFormatFile), format, kAppStateFileMode);
}

std::string ReadAppFormat(const std::string& slot) {
    return GenericReadFile(SlotFile(slot, kAppFormatFile), "N/A");
}

Error WriteAppDeploymentDate(const std::string& slot, int64_t unix_seconds) {
    return GenericWriteFile(SlotFile(slot, kAppDeploymentDateFile), std::to_string(unix_seconds),
                            kAppStateFileMode);
}

// Zero covers both an unreadable file and text that is not a number, so callers treat 0 as "no
// known date".
int64_t ReadAppDeploymentDate(const std::string& slot) {
    auto text =
        files::ReadRegularNoFollow(SlotFile(slot, kAppDeploymentDateFile), kMaxStateFileBytes);
    if (!text) return 0;
    return text::ParseInt(*text).value_or(0);
}

Error WriteAppEnvironment(const std::string& slot, std::string_view environment) {
    return GenericWriteFile(SlotFile(slot, kAppEnvironmentFile), environment, kAppStateFileMode);
}

// Uses a size limit of its own instead of the one for other state files. Unlike the simple readers
// it returns the error, leaving the caller to decide whether an app without an environment is
// acceptable.
Expected<StringMap> ReadAppEnvironment(const std::string& slot) {
    auto text =
        files::ReadRegularNoFollow(SlotFile(slot, kAppEnvironmentFile), kMaxEnvironmentFileBytes);
    if (!text) return Fail(text.error());
    auto file = ini::Parse(*text);
    if (!file) return Fail(file.error());
    StringMap environment;
    // Only entries of the unnamed section are taken, so variables under a named section header do
    // not reach the app's environment.
    for (const auto& [name, value] : file->Section("")) environment[name] = value;
    return environment;
}

// The existence of this file is the disabled flag; checkAppWith does not read the time stored in
// it.
Error WriteAppDisabledState(const std::string& slot) {
    return GenericWriteFile(SlotFile(slot, kAppDisabledFile), std::to_string(clock::Now()),
                            kAppStateFileMode);
}

// The result of unlink is not looked at, so calling this for a slot that is not disabled is no
// error.
Error CleanAppDisabledState(const std::string& slot) {
    ::unlink(SlotFile(slot, kAppDisabledFile).c_str());
    return {};
}

namespace {

// kAppsTaken, made when missing; refused unless it is root's alone.
Expected<tree::Tree> TakenRoot() {
    files::MakeDirs(paths::kAppsTaken, 0700);
    auto taken = tree::Tree::Open(paths::kAppsTaken);
    if (!taken) return taken;
    struct stat st {};
    if (::fstat(taken->fd(), &st) != 0) return Fail(PathError("stat", paths::kAppsTaken, errno));
    // what someone else could reach is never taken as checked
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
        return Fail(fmt::format("{} is not root's alone", paths::kAppsTaken));
    }
    return taken;
}

}  // namespace

std::string TakenName(std::string_view app, int64_t action_id) {
    return fmt::format("{}{}{}", app, kTakenMark, action_id);
}

Expected<std::string> TakeTree(const tree::Tree& from, const std::string& rel,
                               const std::string& name) {
    auto taken = TakenRoot();
    if (!taken) return Fail(taken.error());
    const std::string path = std::string(paths::kAppsTaken) + "/" + name;
    auto dir = from.OpenAt(rel, O_PATH);
    struct stat st {};
    if (!dir || ::fstat(dir->get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(fmt::format("{}/{} is not a directory", from.path(), rel));
    }
    if (Error err = taken->RemoveTree(name)) return Fail(std::move(err));
    if (Error err = from.Rename(rel, *taken, name)) return Fail(std::move(err));
    // From here on nobody else can reach it. Swapped for a link after the look above: only
    // the link moved.
    auto moved = taken->OpenDir(name);
    Error err = moved ? Error() : moved.error();
    if (!err) err = taken->Chmod(name, 0700);
    if (!err) err = taken->ChownTree(name, 0, 0);
    if (!err) err = moved->CheckLinks();
    for (const char* state : kAgentStateNames) {
        if (!err) err = moved->RemoveTree(state);
    }
    if (err) {
        BestEffort(taken->RemoveTree(name), "the failure that matters is returned");
        return Fail(std::move(err));
    }
    return path;
}

void DropTakenTree(const std::string& name) {
    if (auto taken = tree::Tree::Open(paths::kAppsTaken)) {
        BestEffort(taken->RemoveTree(name), "a leftover is removed by the next take of its name");
    }
}

void DropTakenTrees(const std::function<bool(std::string_view name)>& which) {
    auto names = files::ListNames(paths::kAppsTaken);
    if (!names) return;
    for (const std::string& name : *names) {
        if (which(name)) DropTakenTree(name);
    }
}

bool AppOwnsUnit(const std::string& app, const std::string& unit) {
    if (!tavrikapps::IsValidAppName(app) || !tavrikapps::IsSafeUnitName(unit)) return false;
    struct stat st {};
    const std::string copy =
        AppRoot(app) + "/" + kAppUnitCopiesDir + "/" + unit + ".service";
    return ::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> UnitOwner(const std::string& unit) {
    std::optional<std::string> owner;
    BestEffort(ForEachStoreEntry([&](const StoreEntry& entry) {
                   if (!owner && entry.is_dir && AppOwnsUnit(entry.name, unit)) owner = entry.name;
               }),
               "an unreadable store names no owner; a unit that exists is refused all the same");
    return owner;
}

bool IsUnitKnown(const std::string& unit) {
    static constexpr const char* kUnitDirs[] = {
        "/etc/systemd/system",      "/run/systemd/system", "/usr/local/lib/systemd/system",
        "/lib/systemd/system",      "/usr/lib/systemd/system", "/run/systemd/transient",
        "/run/systemd/generator",   "/run/systemd/generator.early",
        "/run/systemd/generator.late",
    };
    for (const std::string& name : {unit, unit + ".service"}) {
        for (const char* dir : kUnitDirs) {
            struct stat st {};
            if (::lstat((std::string(dir) + "/" + name).c_str(), &st) == 0) return true;
        }
        const std::string shown =
            SystemctlOutput({"show", "-p", "LoadState", "-p", "ActiveState"}, name);
        for (std::string_view line : Split(shown, '\n')) {
            if (line.starts_with("LoadState=") && line != "LoadState=" &&
                line != "LoadState=not-found") {
                return true;
            }
            if (line.starts_with("ActiveState=") && line != "ActiveState=" &&
                line != "ActiveState=inactive") {
                return true;
            }
        }
    }
    return false;
}

// Only tests that the link is there. The files behind it are read later, in checkAppWith, where a
// bad manifest becomes a status and does not hide the app.
bool isAppActiveLinkValid(const std::string& app_root) {
    return !files::IsMissing(app_root + "/" + paths::kAppActiveLink);
}

// Counts every directory in the store, including those with an invalid app name or without an
// active link, so the number can be higher than the number of apps in a report.
Expected<int> getAppsCount() {
    int count = 0;
    Error err = ForEachStoreEntry([&](const StoreEntry& entry) {
        if (entry.is_dir && entry.name != "." && entry.name != "..") ++count;
    });
    if (err) return Fail(std::move(err));
    return count;
}

Expected<bool> IsAllowedToInstallApps() {
    auto count = getAppsCount();
    if (!count) return Fail(count.error());
    if (*count <= kMaxInstalledApps) return true;
    return Fail(fmt::format("Max Apps '{}' can not install more", kMaxInstalledApps));
}

namespace {

// How checkApp learns unit states: one by one, or all at once afterwards.
enum class UnitStates { Each, Later };

// Adds at most one record to apps. An entry that is not a directory, has an invalid name or has no
// active link is skipped silently, so callers look in the map to learn whether the app was found.
void checkAppWith(const std::string& app_root, const std::string& project_id,
                  const std::string& device_id, AppDeviceMap& apps, const StoreEntry& entry,
                  bool full_report, UnitStates states) {
    // The name becomes a path and a report key: only single, valid path components.
    if (!entry.is_dir || !tavrikapps::IsValidAppName(entry.name)) return;
    const std::string link = app_root + "/" + paths::kAppActiveLink;
    if (files::IsMissing(link)) return;

    const int64_t deployment_date = ReadAppDeploymentDate(link);
    const std::string version = GenericReadFile(SlotFile(link, kAppVersionFile), "N/A");

    std::string status;
    if (files::Exists(SlotFile(link, kAppDisabledFile))) {
        status = records::Find(tavrikapps::AppStatusFromState, "inactive").value_or("INACTIVE");
    }

    auto manifest = tavrikapps::AppYamlToStruct(SlotFile(link, kAppManifestFile));
    Error invalid = manifest ? tavrikapps::ValidateTavrikApp(*manifest) : manifest.error();
    if (invalid) {
        Print("Error: failed to validate App '{}' '{}/{}' file: {}\n", entry.name, link,
              kAppManifestFile, invalid.message());
        // Replaces INACTIVE for a disabled app, so its units are examined below. This value is not
        // reported itself: the final status is computed from the units, and a manifest that did
        // not load has none, which again gives "ERRORS".
        status = "ERRORS";
    }

    APIAppDevice app;
    app.Api_Project_App_Name = entry.name;
    app.Api_Project_App_Id = project_id + "/" + entry.name;
    app.Api_Project_App_Format = ReadAppFormat(link);
    app.Api_Project_App_Url = GenericReadFile(SlotFile(link, kAppUrlFile), "N/A");
    app.Api_Device_UUID = device_id;
    app.Api_Project_App_Last_Status_Time = clock::Now();
    app.Api_Project_App_Version = version;
    app.Api_Project_App_Previous_Version = ReadAppPreviousVersion(link);
    app.Api_Project_App_Deployment_Date = deployment_date;
    // A missing or malformed environment file is not fatal; the record just keeps an empty map.
    if (auto environment = ReadAppEnvironment(link)) {
        app.Api_Project_App_Env_Vars = std::move(*environment);
    }

    // A disabled app with a valid manifest is reported without commands, and none of its units is
    // queried.
    if (status == "INACTIVE") {
        app.Api_Project_App_Status = status;
    } else {
        // A manifest that loads but fails validation still reports its units.
        if (manifest) app.Api_Project_App_Commands = manifest->Apps;
        for (const auto& [unit, command] : app.Api_Project_App_Commands) {
            // With Later the blank value is a placeholder: its key is what GetStatesTavrikApps
            // collects to know which units to ask for.
            app.Api_Project_App_Commands_Status[unit] =
                states == UnitStates::Each ? GetAppStatus(unit) : "";
            // GetAppStatusSummary sleeps for one second per call, so a full report of an app with
            // three units takes at least three seconds.
            if (full_report) {
                app.Api_Project_App_Commands_Logs[unit] = GetAppStatusSummary(unit).summary;
            }
        }
        // With Later the app status stays empty here, and the caller has to compute it once the
        // unit states are filled in.
        if (states == UnitStates::Each) {
            app.Api_Project_App_Status =
                tavrikapps::CalculateAppStatus(app.Api_Project_App_Commands_Status);
        }
    }
    apps[entry.name] = std::move(app);
}

// The first kMaxInstalledApps app names in name order that have an active link.
Expected<std::set<std::string>> FirstApps() {
    // Only the first apps are kept while listing: a store with any number of entries costs the
    // same memory.
    std::set<std::string> first;
    Error err = ForEachStoreEntry([&](const StoreEntry& entry) {
        if (!entry.is_dir || !tavrikapps::IsValidAppName(entry.name)) return;
        // Tested before inserting, so that a directory without an active link cannot push out a
        // real app.
        if (!isAppActiveLinkValid(AppRoot(entry.name))) return;
        first.insert(entry.name);
        // The set is sorted, so its last element is the greatest name. With a limit of 2 and the
        // entries b, c, a, the set grows to {a, b, c} and drops c, whatever order the directory
        // lists them in.
        if (first.size() > static_cast<size_t>(kMaxInstalledApps)) first.erase(--first.end());
    });
    if (err) return Fail(std::move(err));
    return first;
}

}  // namespace

void checkApp(const std::string& app_root, const std::string& project_id,
              const std::string& device_id, AppDeviceMap& apps, const StoreEntry& entry,
              bool full_report) {
    checkAppWith(app_root, project_id, device_id, apps, entry, full_report, UnitStates::Each);
}

Expected<AppDeviceMap> GetStatusTavrikApps(const std::string& project_id,
                                           const std::string& device_id) {
    auto first = FirstApps();
    if (!first) return Fail(first.error());
    AppDeviceMap apps;
    for (const std::string& name : *first) {
        checkApp(AppRoot(name), project_id, device_id, apps, StoreEntry{name, true}, true);
    }
    return apps;
}

// Works in two passes: the records are built with blank unit states, then all units of all apps
// are queried together. This spares one query per unit, and no logs are collected, so it does not
// sleep.
Expected<AppDeviceMap> GetStatesTavrikApps(const std::string& project_id,
                                           const std::string& device_id) {
    auto first = FirstApps();
    if (!first) return Fail(first.error());
    AppDeviceMap apps;
    for (const std::string& name : *first) {
        checkAppWith(AppRoot(name), project_id, device_id, apps, StoreEntry{name, true}, false,
                     UnitStates::Later);
    }
    std::vector<std::string> units;
    // Disabled apps have no unit entries and add nothing. A unit named by two apps is listed
    // twice, and GetAppStatuses removes the repeat.
    for (const auto& [name, app] : apps) {
        for (const auto& [unit, status] : app.Api_Project_App_Commands_Status) {
            units.push_back(unit);
        }
    }
    const StringMap states = GetAppStatuses(units);
    for (auto& [name, app] : apps) {
        // An inactive app has no units, and CalculateAppStatus would turn that into "ERRORS".
        if (app.Api_Project_App_Status == "INACTIVE") continue;
        // The at call throws for an unknown key, so it relies on GetAppStatuses returning an entry
        // for every unit it was given.
        for (auto& [unit, status] : app.Api_Project_App_Commands_Status) status = states.at(unit);
        app.Api_Project_App_Status =
            tavrikapps::CalculateAppStatus(app.Api_Project_App_Commands_Status);
    }
    return apps;
}

Expected<APIAppDevice> GetStatusOneTavrikApp(const std::string& project_id,
                                             const std::string& device_id,
                                             const std::string& app_name) {
    std::optional<StoreEntry> found;
    Error err = ForEachStoreEntry([&](const StoreEntry& entry) {
        // The name is compared with the listed entries before any path is built from it, so a name
        // that is not an entry of the store, such as "../x", finds nothing.
        if (entry.name == app_name) found = entry;
    });
    if (err) return Fail(std::move(err));
    AppDeviceMap apps;
    if (found) checkApp(AppRoot(app_name), project_id, device_id, apps, *found, false);
    auto it = apps.find(app_name);
    // Reached for an unknown name and also for an existing directory that checkApp skipped, for
    // example one without an active link.
    if (it == apps.end()) return Fail(fmt::format("Error: failed can not find App '{}'", app_name));
    return std::move(it->second);
}

// A state missing from the table, or the empty text left by a failed query, is logged and counts
// as "ERRORS", so callers always get a usable status.
static std::string AppStatusOf(const std::string& unit, std::string_view active_state) {
    const auto status = records::Find(tavrikapps::AppStatusFromState, active_state);
    if (status && !status->empty()) return std::string(*status);
    Print("Error: failed to get App '{}' status\n", unit);
    return "ERRORS";
}

std::string GetAppStatus(const std::string& unit) {
    if (auto states = BusActiveStates({unit})) return AppStatusOf(unit, states->front());
    const std::string output = SystemctlOutput({"show", "-p", "ActiveState"}, unit);
    const std::string_view text = WithoutOneNewline(output);
    const size_t at = text.find('=');
    // The output "ActiveState=active" splits into two parts, and part 1 is "active". Testing for
    // "=" first keeps the index in range when the output is empty.
    return AppStatusOf(unit, at == std::string_view::npos ? "" : Split(text, '=')[1]);
}

StringMap GetAppStatuses(const std::vector<std::string>& units) {
    std::set<std::string> wanted;  // systemctl shows a unit named twice twice
    std::vector<std::string> args = {"show", "-p", "Id", "-p", "ActiveState"};
    StringMap statuses;
    for (const std::string& unit : units) {
        if (unit.empty() || unit.front() == '-') {
            // The unit still needs an entry in the result, because callers look up every name they
            // passed.
            statuses[unit] = GetAppStatus(unit);  // never reaches systemctl
        } else if (wanted.insert(unit).second) {
            args.push_back(unit);
        }
    }
    if (wanted.empty()) return statuses;
    // The first five arguments are "show" and its two -p options, so the rest are the distinct
    // units in the order they were first named. Both answers below are matched to units by
    // position in this list.
    const std::vector<std::string> asked(args.begin() + 5, args.end());
    if (auto states = BusActiveStates(asked)) {
        for (size_t i = 0; i < asked.size(); ++i)
            statuses[asked[i]] = AppStatusOf(asked[i], (*states)[i]);
        return statuses;
    }
    // one block of "Key=value" lines per unit, in the order asked, separated by empty lines
    CommandResult shown = ExecuteCommandOutput(SystemctlPath(), args);
    std::vector<std::string_view> blocks;
    if (!shown.error) {
        // Without its last newline, "Id=a\nActiveState=active\n\nId=b\nActiveState=failed" splits
        // at the empty line into two blocks. Empty output gives one empty block, which the check
        // below rejects.
        std::string_view text = WithoutOneNewline(shown.stdout_data);
        for (size_t at; (at = text.find("\n\n")) != std::string_view::npos;) {
            blocks.push_back(text.substr(0, at));
            text.remove_prefix(at + 2);
        }
        blocks.push_back(text);
    }
    // Returns nothing unless the block has both a non-empty Id and an ActiveState line. The
    // offsets 3 and 12 are the lengths of "Id=" and "ActiveState=".
    auto state_of = [](std::string_view block) -> std::optional<std::string_view> {
        std::optional<std::string_view> id, state;
        for (std::string_view line : Split(block, '\n')) {
            if (line.starts_with("Id=")) id = line.substr(3);
            if (line.starts_with("ActiveState=")) state = line.substr(12);
        }
        if (!id || id->empty()) return std::nullopt;
        return state;
    };
    // Blocks are assigned by position, so one missing or incomplete block could shift states to
    // the wrong units. The count and every block have to be right, or the whole answer is dropped
    // and each unit is asked for separately.
    bool matches = blocks.size() == wanted.size();
    for (size_t i = 0; matches && i < blocks.size(); ++i) matches = state_of(blocks[i]).has_value();
    if (!matches) {
        for (const std::string& unit : wanted) statuses[unit] = GetAppStatus(unit);
        return statuses;
    }
    for (size_t i = 0; i < asked.size(); ++i) {
        statuses[asked[i]] = AppStatusOf(asked[i], *state_of(blocks[i]));
    }
    return statuses;
}

// Always returns displayable text; on failure it is a placeholder that comes with an error.
// checkAppWith uses only the text, while getAllFailedApps also prints the error.
StatusSummary GetAppStatusSummary(const std::string& unit) {
    clock::Sleep(std::chrono::seconds(1));
    const std::string output = SystemctlOutput({"--no-pager", "-n", "10", "status"}, unit);
    if (output.size() > kMaxStatusDisplayBytes) {
        return {"Status: unknown\nLogs: failed status and log entries too large",
                Error("failed status and log entries too large")};
    }
    const auto lines = Split(output, '\n');
    // The "Active:" line is expected at index 2, so shorter output, such as the empty text for a
    // refused unit name, is treated as a failed capture.
    if (lines.size() < 4) {
        return {"Status: unknown\nLogs: failed to capture status and log entries",
                Error("failed to capture status and log entries")};
    }
    std::string summary;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = TrimSpace(lines[i]);
        // "Active: ... since <date>; 3h ago": the relative part would change every report
        if (i == 2) line = line.substr(0, line.find(';'));
        summary.append(line).append("\n");
    }
    return {std::move(summary), {}};
}

void getAllFailedApps(StringMap& failed) {
    const std::string output = ExecuteCommandOutput(SystemctlPath(), {"--failed"}).stdout_data;
    if (output.empty() || output.find("0 loaded units") != std::string::npos) return;
    for (std::string_view line : Split(output, '\n')) {
        if (line.find("UNIT") != std::string_view::npos) continue;
        if (line.find("failed") != std::string_view::npos) {
            // A row such as "● foo.service loaded failed failed Foo" has the marker as field 0 and
            // the unit name as field 1.
            const auto fields = Fields(line);
            if (fields.size() < 2) continue;
            const std::string unit(fields[1]);
            StatusSummary summary = GetAppStatusSummary(unit);
            if (summary.error) Print("Error: {}\n", summary.error.message());
            // Stored even when the summary failed, so the unit still appears in the report with
            // the placeholder text.
            failed[unit] = std::move(summary.summary);
            continue;
        }
        // The table ends at the first empty line, so the legend and the count after it are not
        // scanned.
        if (line.empty()) break;
    }
}

DeviceStatusAndErrors GetDeviceStatusAndErrors(const std::optional<std::string>& status) {
    DeviceStatusAndErrors result;
    // A status passed in is used without asking the system. If the query fails, the status is
    // empty and no failed units are collected.
    result.status = status ? *status : GetSystemStatus().value_or("");
    if (result.status == "ERRORS" || result.status == "MAINTENANCE") {
        getAllFailedApps(result.errors);
    }
    return result;
}

// "degraded" from either source becomes "ERRORS". Only the printed text counts: systemctl
// is-system-running exits with a failure code for a degraded system but still prints its state.
Expected<std::string> GetSystemStatus() {
    std::optional<std::string> bus_state = BusSystemState();
    const std::string output =
        bus_state ? std::move(*bus_state)
                  : ExecuteCommandOutput(SystemctlPath(), {"is-system-running"}).stdout_data;
    const std::string_view state = WithoutOneNewline(output);
    if (auto status = records::Find(tavrikdevice::SystemStateToDeviceStatus, state)) {
        return std::string(*status);
    }
    return Fail(fmt::format("failed to translate system state '{}'", state));
}

}  // namespace kelposmgr::managersystem
