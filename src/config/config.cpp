#include "config/config.hpp"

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
    // both programs read it: replaced whole, never seen empty
    BestEffort(files::WriteFileAtomic(paths::kModeFile, std::to_string(mode), 0644),
               "without the cached mode each program works it out again");
}

// Reads and decodes one copy of the configuration; its errors name that copy. text receives
// what was read, so that a good copy can be put back where a bad one was.
Error ReadCopy(const char* path, kelpos::APIKelpOSConfig& config, std::string& text) {
    auto read = files::ReadFile(path, kMaxConfigSize);
    if (!read) return read.error();
    Error err = json::Unmarshal(*read, config);
    if (!err) {
        text = std::move(*read);
        return {};
    }
    const char* verb = err.kind() == ErrorKind::Syntax ? "Parsing" : "parsing";
    return Error(fmt::format("Error {} KelpOS configuration '{}': {}", verb, path, err.message()),
                 err.kind());
}

}  // namespace

Error ReadKelpOSConfig(kelpos::APIKelpOSConfig& config) {
    std::string text;
    const Error main = ReadCopy(paths::kConfigFile, config, text);
    if (!main) return {};
    // A power cut can leave the file empty or cut short: the backup is the same configuration.
    config = kelpos::APIKelpOSConfig{};
    if (const Error backup = ReadCopy(paths::kConfigBackup, config, text)) {
        config = kelpos::APIKelpOSConfig{};
        if (main.kind() == ErrorKind::NotFound) return backup;
        return Error(main.message() + "; " + backup.message(), main.kind(), main.errnum());
    }
    Print("Warning: KelpOS configuration '{}' cannot be used: {}; restoring it from '{}'\n",
          paths::kConfigFile, main.message(), paths::kConfigBackup);
    if (Error err = files::WriteFileAtomic(paths::kConfigFile, text, 0600)) {
        Print("Error: restoring KelpOS configuration '{}': {}\n", paths::kConfigFile,
              err.message());
    }
    return {};
}

bool IsKelpOSConfigMissing(const std::string& path) {
    return files::IsMissing(path);
}

Error PatchOSConfig(const kelpos::APIKelpOSConfig& config) {
    if (Error err = kelposfs::SaveKelpOSConfig(config, paths::kConfigFile)) return err;
    BestEffort(kelposfs::SaveKelpOSConfig(config, paths::kConfigBackup),
               "the configuration file itself is saved; the backup is a spare");
    // The /boot copies are links only; their failures do not touch the saved files.
    ::unlink(paths::kBootConfigLink);
    ::unlink(paths::kBootConfigBackupLink);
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
    if (Error err = ReadKelpOSConfig(fresh)) return err;
    BestEffort(UpdateKelpOSConfigHostName(fresh), "it never fails");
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
    kelpos::APIKelpOSConfig config;
    if (files::Exists(paths::kDisableMarker)) {
        Print(
            "Info: device is running in unregistered mode, reason '{}' file or null config "
            "'{}'\n",
            paths::kDisableMarker, config_path);
        RememberMode(kModeUnregistered);
        return kModeUnregistered;
    }
    // Not remembered: once the configuration is there (or readable again) the next start
    // derives the mode from it, without waiting for a reboot.
    if (IsKelpOSConfigMissing(config_path) && IsKelpOSConfigMissing(paths::kConfigBackup)) {
        Print("Error: device is running in unregistered mode, no config '{}'\n", config_path);
        return kModeUnregistered;
    }
    if (Error err = ReadKelpOSConfig(config)) {
        Print("Error: running mode unknown, the configuration cannot be read: '{}'\n",
              err.message());
        return kModeUnknown;
    }
    int mode = kModeManaged;
    if (config.Api_Resource_Org_Id.empty()) {
        Print(
            "Info: device is running in unregistered mode, no 'API_RESOURCE_ORG_ID' in config "
            "'{}'\n",
            config_path);
        mode = kModeUnregistered;
    } else if (config.Api_Unmanaged) {
        Print("Info: device is running in unmanaged mode, 'ApiUnmanaged: true' in config '{}'\n",
              config_path);
        mode = kModeUnmanaged;
    }
    RememberMode(mode);
    return mode;
}

}  // namespace kelposmgr::config
