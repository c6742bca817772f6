/*
 * Loads and saves the device configuration, takes the device name from the host name, and works
 * out the running mode. ReadDeviceRunningMode prefers the number in the mode file and falls back
 * to getDeviceTavrikMode, which derives the mode and stores it there. A configuration change
 * therefore shows in the mode only after getDeviceTavrikMode has run again.
 */
#include "config/config.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <tuple>
#include <utility>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "config/kelposfs.hpp"

namespace kelposmgr::config {
namespace {

// Far above any real configuration; keeps a runaway file from being buffered whole.
constexpr size_t kMaxConfigSize = 4u << 20;

void RememberMode(int mode) {
    // Written without a line break, because ReadDeviceRunningMode parses the text with Atoi, which
    // rejects trailing white space.
    files::WriteFile(paths::kModeFile, std::to_string(mode), 0644);  // best effort
}

}  // namespace

Error ReadKelpOSConfig(kelpos::APIKelpOSConfig& config) {
    std::string path = paths::kConfigFile;
    struct stat st;
    // A failed stat or a size of zero selects the backup. A main file with broken JSON is still
    // the one read, and its error is returned.
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) path = paths::kConfigBackup;
    auto text = files::ReadFile(path, kMaxConfigSize);
    if (!text) return text.error();
    Error err = json::Unmarshal(*text, config);
    if (!err) return {};
    const char* verb = err.kind() == ErrorKind::Syntax ? "Parsing" : "parsing";
    return Error(fmt::format("Error {} KelpOS configuration '{}': {}", verb, paths::kConfigFile,
                             err.message()),
                 err.kind());
}

bool IsKelpOSConfigMissing(const std::string& path) {
    return files::IsMissing(path);
}

Error PatchOSConfig(const kelpos::APIKelpOSConfig& config) {
    // This save alone decides the result: if it fails, the backup and the links stay untouched.
    if (Error err = kelposfs::SaveKelpOSConfig(config, paths::kConfigFile)) return err;
    kelposfs::SaveKelpOSConfig(config, paths::kConfigBackup);
    // The /boot copies are links only; their failures do not touch the saved files.
    ::unlink(paths::kBootConfigLink);
    ::unlink(paths::kBootConfigBackupLink);
    // symlink fails when the name already exists, so the old entries have to be removed first.
    std::ignore = ::symlink(paths::kConfigFile, paths::kBootConfigLink);
    std::ignore = ::symlink(paths::kConfigBackup, paths::kBootConfigBackupLink);
    return {};
}

std::string GetOSHostName() {
    struct utsname name;
    if (::uname(&name) != 0) return {};
    // The length is bounded by the array, so the copy ends there even without a terminator.
    return std::string(name.nodename, ::strnlen(name.nodename, sizeof name.nodename));
}

Error UpdateKelpOSConfigHostName(kelpos::APIKelpOSConfig& config) {
    config.Api_Device_Name = GetOSHostName();
    return {};
}

Error UpdateReloadNewOSConfig(kelpos::APIKelpOSConfig& config) {
    kelpos::APIKelpOSConfig fresh;
    // Loading serves as a check that the configuration is readable; the name it held is replaced
    // by the host name before that one field is moved out.
    if (Error err = ReadKelpOSConfig(fresh)) return err;
    UpdateKelpOSConfigHostName(fresh);
    config.Api_Device_Name = std::move(fresh.Api_Device_Name);
    return {};
}

int ReadDeviceRunningMode() {
    auto text = files::ReadFile(paths::kModeFile, 64);
    if (!text) return getDeviceTavrikMode();
    // Text that is not a plain number fitting an int, such as "" or "9999999999", leads to a fresh
    // derivation.
    if (auto mode = text::Atoi(*text); mode && std::in_range<int>(*mode)) {
        return static_cast<int>(*mode);
    }
    return getDeviceTavrikMode();
}

int getDeviceTavrikMode() {
    const char* config_path = paths::kConfigFile;
    int mode = kModeUnregistered;
    kelpos::APIKelpOSConfig config;
    // The first match decides, so the order matters: the disable marker wins over a complete
    // configuration, and an empty organisation id wins over Api_Unmanaged. The mode stays
    // unregistered unless one of the last two branches is reached.
    if (files::Exists(paths::kDisableMarker)) {
        Print(
            "Info: device is running in unregistered mode, reason '{}' file or null config "
            "'{}'\n",
            paths::kDisableMarker, config_path);
    } else if (IsKelpOSConfigMissing(config_path)) {
        // A missing main file ends here even if a backup exists, while an empty one goes on to
        // ReadKelpOSConfig and is read from the backup.
        Print("Error: device is running in unregistered mode, no config '{}'\n", config_path);
    } else if (Error err = ReadKelpOSConfig(config)) {
        Print("Error: putting device in unregistered mode, failed at file '{}': '{}'\n",
              config_path, err.message());
    } else if (config.Api_Resource_Org_Id.empty()) {
        Print(
            "Info: device is running in unregistered mode, no 'API_RESOURCE_ORG_ID' in config "
            "'{}'\n",
            config_path);
    } else if (config.Api_Unmanaged) {
        Print("Info: device is running in unmanaged mode, 'ApiUnmanaged: true' in config '{}'\n",
              config_path);
        mode = kModeUnmanaged;
    } else {
        mode = kModeManaged;
    }
    // Failed reads are remembered as well, so later calls of ReadDeviceRunningMode get the
    // unregistered mode without trying the configuration again.
    RememberMode(mode);
    return mode;
}

}  // namespace kelposmgr::config
