/*
 * Turns an app's manifest into systemd unit files: a service per unit, run with the slot as its
 * root directory, and mount units that put /dev, /tmp and /run inside that slot. The Check
 * functions look at names, values and ownership and write nothing; the Generate functions build
 * the text and write it to the systemd unit directory and to copies under the app root. Stopping
 * and deleting mounts start from those copies, so they must stay in step with the units. Mounts
 * have to be generated before the service, whose text names them.
 */
#include "actions/app_units.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/files.hpp"
#include "common/ini.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"
#include "system/appstore.hpp"
#include "system/exec.hpp"

namespace kelposmgr {

namespace managersystem {

// Built once, on the first call, and shared by all callers after that. The key is the mount point
// as the app sees it, such as /dev/shm. Unit names and paths stay empty here because they depend
// on the slot; GenerateSystemdVolumeMounts fills them in its own copies.
const AppVolumes& DefaultAppVolumes() {
    static const AppVolumes table = [] {
        AppVolumes t;
        auto add = [&](const char* where, const char* description, const char* what,
                       const char* type, const char* options) {
            App_Volume& v = t[where];
            v.Description = description;
            v.What = what;
            v.Where = where;
            v.Type = type;
            v.Options = options;
        };
        // The /dev entries bind directories of the device, so they have no file system type of
        // their own, while /tmp and /run each get a new tmpfs. A plain bind does not carry along
        // what is mounted beneath it, so /dev/shm and /dev/mqueue need their own entries.
        add("/dev", "dev mount", "/dev", "none", "bind");
        add("/dev/shm", "Shared memory", "/dev/shm", "none", "bind");
        add("/dev/mqueue", "POSIX message queues", "/dev/mqueue", "none", "bind");
        add("/tmp", "tmp mount", "tmpfs", "tmpfs", "rw");
        add("/run", "run mount", "tmpfs", "tmpfs", "rw,nosuid,noexec,mode=755");
        return t;
    }();
    return table;
}

// systemd-escape -p drops doubled slashes, so slot /store/app/A/ and mount point /dev/shm, joined
// to /store/app/A//dev/shm, give store-app-A-dev-shm.mount. systemd accepts a mount unit only if
// its file name matches its Where= in this way.
std::string GenerateMountUnitName(const std::string& slot, const std::string& mount_point) {
    static CachedCommand escape("systemd-escape");
    const std::string program = escape.Path();
    if (program.empty()) return {};
    return ExecuteCommandOutput(program, {"-p", "--suffix", "mount", slot + mount_point})
        .stdout_data;
}

void PrepareMountVolumes(const std::string& slot, const AppVolumes& volumes) {
    // Both the prefix test and the cut below count on a base without a trailing slash: with base
    // /store/app/A, a Where of /store/app/A/dev/shm leaves dev/shm to create.
    std::string base = slot;
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    auto tree = tree::Tree::Open(base);
    if (!tree) return;
    for (const auto& [name, volume] : volumes) {
        if (!volume.Where.starts_with(base + "/")) continue;
        if (Error err = tree->MakeDirs(volume.Where.substr(base.size() + 1), 0775)) {
            Log("Error: mount point: {}\n", err.message());
        }
    }
}

}  // namespace managersystem

namespace manageractions {
namespace {

namespace fs = std::filesystem;

// Service units carry the app's environment values, so users outside the owner and group get no
// read access.
constexpr mode_t kUnitFileMode = 0640;
constexpr mode_t kMetaDirMode = 0755;

constexpr std::string_view kReservedVariables[] = {
    "API_PROJECT_ID",      "API_PROJECT_OS",         "API_DEVICE_NAME",         "API_DEVICE_UUID",
    "API_DEVICE_M2M_UUID", "API_DEVICE_PUBLIC_UUID", "API_DEVICE_NETWORK_UUID",
};

// Takes the complete file name, suffix included: GenerateSystemdService passes the unit plus
// .service, while mount names already end in .mount.
std::string UnitPath(std::string_view name) {
    return std::string(paths::kSystemdUnitDir) + "/" + std::string(name);
}

// Lies in the app root and not in the slot, so slots A and B share one backup directory and the
// backups survive when a slot's tree is replaced. Whoever reads them back gets the mounts of both
// slots.
std::string MetaMountDir(const std::string& slot) {
    return AppRootOf(slot) + "/.metamount/systemd";
}

std::string MetaFilesDir(const std::string& slot) {
    return AppRootOf(slot) + "/" + managersystem::kAppUnitCopiesDir;
}

// A unit file name that stays a single file under /etc/systemd/system and never reads as an
// option to systemctl.
bool IsPlainUnitFileName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.front() != '-' &&
           name.find('/') == std::string_view::npos && !text::HasControl(name) &&
           name.find('\t') == std::string_view::npos;
}

// The names of the app's mount units, from its backups, in name order.
Expected<std::vector<std::string>> MountBackups(const std::string& slot) {
    auto listed = files::ListNames(MetaMountDir(slot));
    if (!listed) return listed;
    std::vector<std::string> names = std::move(*listed);
    // Name order puts a nested mount before the one it lies in: '-' sorts before '.', so
    // store-app-A-dev-shm.mount comes ahead of store-app-A-dev.mount. StopSystemdVolumes follows
    // this order, and a mount that still has another beneath it is busy.
    std::sort(names.begin(), names.end());
    // The names become arguments to systemctl and parts of paths to unlink, so an unfit one is
    // dropped here while the rest of the list stays usable.
    std::erase_if(names, [](const std::string& n) { return !IsPlainUnitFileName(n); });
    return names;
}

// The same value is escaped in two ways, once for systemd and once for the reader of the file.
// MODE with the value 5% gives Environment="MODE=5%%" in the unit and MODE=5% in the file.
void AppendVariable(std::string& unit, std::string& file, const std::string& name,
                    const std::string& value) {
    unit += "Environment=\"" + name + "=" + SystemdQuote(value) + "\"\n";
    file += name + "=" + EnvironmentFileValue(value) + "\n";
}

// With a null file the variables go into the unit lines alone, and the file half lands in a string
// that is thrown away. Reserved names are skipped without a message.
void AppendUserVariables(std::string& unit, std::string* file, const tavrikapps::StringMap& vars) {
    std::string ignored;
    for (const auto& [name, value] : vars) {
        if (IsReservedVariable(name)) continue;
        AppendVariable(unit, file != nullptr ? *file : ignored, name, value);
    }
}

// The system's own assignment, unquoted as long as the value needs nothing else.
std::string SystemLine(std::string_view name, const std::string& value) {
    // The percent sign is doubled in both forms, since systemd expands specifiers in either: 10%
    // is written bare as NAME=10%%.
    if (value.find_first_of(" \t'\"\\") == std::string::npos) {
        std::string line = "Environment=" + std::string(name) + "=";
        for (char c : value) line += c == '%' ? std::string("%%") : std::string(1, c);
        return line + "\n";
    }
    return "Environment=\"" + std::string(name) + "=" + SystemdQuote(value) + "\"\n";
}

Error CheckVariables(const tavrikapps::StringMap& vars) {
    for (const auto& [name, value] : vars) {
        if (Error err = CheckVariable(name, value)) return err;
    }
    return {};
}

std::string WithoutSlash(std::string path) {
    if (path.ends_with('/')) path.pop_back();
    return path;
}

// A path in a unit file: specifiers would expand "%".
std::string UnitFilePathValue(std::string_view path) {
    std::string out;
    for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
}

// realpath(3) of an existing path, empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// An empty command would come out as "/", so ServiceUnitText tests the optional commands for empty
// before it calls this.
std::string WithSlash(const std::string& command) {
    return command.starts_with('/') ? command : "/" + command;
}

}  // namespace

bool IsReservedVariable(std::string_view name) {
    return std::ranges::find(kReservedVariables, name) != std::end(kReservedVariables);
}

Error CheckVariable(std::string_view name, std::string_view value) {
    if (!IsEnvironmentName(name)) return Error("environment variable name not valid");
    if (text::HasControl(value)) {
        return Error(
            fmt::format("environment variable '{}' has a control character in its value", name));
    }
    return {};
}

// The ranges are compared by hand, so the answer does not change with the locale.
bool IsEnvironmentName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_';
    });
}

Error CheckAppEnvironment(const kelpos::APIKelpOSConfig& config, const APIApp& app,
                          const TavrikApp& manifest) {
    for (const auto* vars : {&config.Api_Project_Env_Vars, &config.Api_Device_Env_Vars,
                             &app.Api_Project_App_Env_Vars}) {
        if (Error err = CheckVariables(*vars)) return err;
    }
    for (const auto& [unit, command] : manifest.Apps) {
        if (Error err = CheckVariables(command.Environment)) return err;
        for (const auto& name : command.Environment_files) {
            if (Error err = CheckEnvironmentFileName(name)) return err;
        }
    }
    // These values have fixed names, so their content alone is checked. ServiceEnvironmentText
    // writes them as unit lines next to the user's variables.
    for (const std::string* value :
         {&config.Api_Project_OS, &config.Api_Project_Id, &config.Api_Project_M2M_Id,
          &config.Api_Device_UUID, &config.Api_Device_Network_UUID, &config.Api_Device_M2M_UUID,
          &config.Api_Device_Public_UUID, &config.Api_Device_Name}) {
        if (text::HasControl(*value)) {
            return Error("a device configuration value has a control character");
        }
    }
    return {};
}

Error CheckEnvironmentFileName(std::string_view name) {
    const auto refused = [&] {
        return Error(fmt::format("environment file '{}' is not a relative path inside the app",
                                 name));
    };
    // systemd trims the line and reads a final backslash as a continuation
    if (name.empty() || name.front() == '/' || text::HasControl(name) ||
        text::TrimSpace(name) != name || name.ends_with('\\')) {
        return refused();
    }
    // Compared part by part, so conf/..hidden passes and conf/../app.env is refused; a search for
    // ".." in the whole text would reject both.
    for (std::string_view part : text::Split(name, '/')) {
        if (part.empty() || part == "." || part == "..") return refused();
    }
    return {};
}

// The result is built from the slot as handed in; its resolved form serves for the comparison
// alone. A file that does not exist yet is accepted.
Expected<std::string> EnvironmentFilePath(const std::string& slot, std::string_view name) {
    if (Error err = CheckEnvironmentFileName(name)) return Fail(std::move(err));
    const std::string root = RealPath(slot);
    if (root.empty()) return Fail(fmt::format("slot '{}' cannot be resolved", slot));
    // systemd reads the file as root, outside the unit's root directory: every part of the
    // path that exists must resolve inside the slot. The first missing part ends the walk, as
    // nothing beneath it can be a link.
    std::string prefix = WithoutSlash(slot);
    for (std::string_view part : text::Split(name, '/')) {
        prefix.append("/").append(part);
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) {
            if (errno == ENOENT) break;
            return Fail(fmt::format("environment file '{}': {}", name, std::strerror(errno)));
        }
        // A link whose target is missing gets past lstat but has no real path, so it is refused
        // and not taken for a missing part. The slash added on both sides keeps siblings apart:
        // /store/app/AB starts with /store/app/A but not with /store/app/A/.
        const std::string real = RealPath(prefix);
        if (real.empty() || !(real + "/").starts_with(root + "/")) {
            return Fail(fmt::format("environment file '{}' leads out of the app's slot", name));
        }
    }
    return WithoutSlash(slot) + "/" + std::string(name);
}

Error CheckEnvironmentFiles(const TavrikApp& manifest, const std::string& slot) {
    for (const auto& [unit, command] : manifest.Apps) {
        for (const auto& name : command.Environment_files) {
            if (auto path = EnvironmentFilePath(slot, name); !path) return path.error();
        }
    }
    return {};
}

Error CheckAppUnits(const TavrikApp& manifest) {
    for (const auto& [unit, command] : manifest.Apps) {
        // Ownership is asked first, because an app deployed again finds its own units already
        // known to systemd. The second test lets the message name the other owner; the last one
        // catches units that belong to no app.
        if (managersystem::AppOwnsUnit(manifest.Name, unit)) continue;
        if (auto owner = managersystem::UnitOwner(unit)) {
            return Error(fmt::format("unit '{}' belongs to App '{}'", unit, *owner));
        }
        if (managersystem::IsUnitKnown(unit)) {
            return Error(fmt::format("unit '{}' exists on this device and is not App '{}''s own",
                                     unit, manifest.Name));
        }
    }
    return {};
}

// Decides unit by unit: one that is not the app's own is logged and left out while the others are
// still returned. CheckAppUnits, in contrast, refuses the whole manifest.
std::vector<std::string> OwnedUnits(const TavrikApp& manifest) {
    std::vector<std::string> owned;
    for (const auto& [unit, command] : manifest.Apps) {
        if (managersystem::AppOwnsUnit(manifest.Name, unit)) {
            owned.push_back(unit);
        } else {
            Log("Error: unit '{}' is not App '{}''s own, left alone\n", unit, manifest.Name);
        }
    }
    return owned;
}

// The extra character goes in front of the one it escapes, so 50% "x" becomes 50%% \"x\". The
// surrounding quotes are not part of the result; AppendVariable and SystemLine put them around the
// whole NAME=value.
std::string SystemdQuote(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// The value is wrapped as a whole and its inner quotes are not escaped, so "a" becomes ""a"". A
// lone quote character is written as it is, because a quoted value has at least two characters.
std::string EnvironmentFileValue(std::string_view value) {
    constexpr std::string_view kTrimmed = " \t\r\f\v";
    const bool trimmed = !value.empty() && (kTrimmed.find(value.front()) != std::string::npos ||
                                            kTrimmed.find(value.back()) != std::string::npos);
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '`') &&
                        value.back() == value.front();
    if (!trimmed && !quoted) return std::string(value);
    return "\"" + std::string(value) + "\"";
}

// Expects a filled copy: the entries of DefaultAppVolumes have no UnitPathName, and their Where
// lacks the slot.
std::string MountUnitText(const App_Volume& v) {
    return "# Generated " + v.UnitPathName + "\n[Unit]\nDescription=" + v.Description +
           "\n[Mount]\nWhat=" + v.What + "\nWhere=" + v.Where + "\nType=" + v.Type +
           "\nOptions=" + v.Options + "\n";
}

std::string VolumeText(const App_Volume& v) {
    return fmt::format("{{{} {} {} {} {} {} {} {}}}", v.UnitShortName, v.UnitPathName,
                       v.Description, v.Before, v.What, v.Where, v.Type, v.Options);
}

// User variables go from general to specific: project, device, then app. systemd keeps the last
// Environment= assignment of a name, so a variable set for both the project and the app ends up
// with the app's value.
ServiceEnvironment ServiceEnvironmentText(const kelpos::APIKelpOSConfig& config,
                                          const std::string& slot, const APIApp& app,
                                          const TavrikCommand& command) {
    ServiceEnvironment env;
    std::string& unit = env.unit_lines;
    std::string& file = env.environment_file;
    AppendUserVariables(unit, &file, config.Api_Project_Env_Vars);
    AppendUserVariables(unit, &file, config.Api_Device_Env_Vars);
    unit += "\n";
    AppendUserVariables(unit, &file, app.Api_Project_App_Env_Vars);
    const std::pair<std::string_view, const std::string*> system[] = {
        {"API_PROJECT_OS", &config.Api_Project_OS},
        {"API_PROJECT_ID", &config.Api_Project_Id},
        {"API_PROJECT_M2M_ID", &config.Api_Project_M2M_Id},
        {"API_DEVICE_UUID", &config.Api_Device_UUID},
        {"API_DEVICE_NETWORK_UUID", &config.Api_Device_Network_UUID},
        {"API_DEVICE_M2M_UUID", &config.Api_Device_M2M_UUID},
        {"API_DEVICE_PUBLIC_UUID", &config.Api_Device_Public_UUID},
        {"API_DEVICE_NAME", &config.Api_Device_Name},
    };
    for (const auto& [name, value] : system) {
        unit += SystemLine(name, *value);
        // The line break comes before the name here, whereas AppendVariable ends its lines with
        // one. After user variables this leaves an empty line ahead of the first system line, and
        // the text ends without a line break.
        file += "\n" + std::string(name) + "=" + EnvironmentFileValue(*value);
    }
    unit += "\n";
    if (!command.Environment_files.empty()) {
        for (const auto& name : command.Environment_files) {
            unit += "EnvironmentFile=" + UnitFilePathValue(WithoutSlash(slot) + "/" + name) + "\n";
        }
        unit += "\n";
    }
    if (!command.Environment.empty()) {
        // The unit's own variables stay out of .environment: that file belongs to the slot and is
        // written again for each unit of the app, so its content must not depend on the unit.
        AppendUserVariables(unit, nullptr, command.Environment);
        unit += "\n";
    }
    return env;
}

std::string ServiceUnitText(const std::string& slot, const std::string& unit,
                            const TavrikCommand& command, const AppVolumes& mounts,
                            std::string_view environment_lines) {
    std::string text = "[Unit]\nDescription=" + unit + "\n";
    // Requires= alone sets no order, so each mount gets After= too; the service then waits for its
    // mounts and does not start without them.
    for (const auto& [name, mount] : mounts) {
        text += "Requires=" + mount.UnitShortName + "\nAfter=" + mount.UnitShortName + "\n";
    }
    text += "\n[Service]\n";
    text += environment_lines;
    text += "\nRootDirectory=" + slot + "\n";
    if (!command.StartCommand.empty())
        text += "ExecStartPre=" + WithSlash(command.StartCommand) + "\n";
    text += "ExecStart=" + WithSlash(command.Command) + "\n";
    if (!command.StopCommand.empty()) text += "ExecStop=" + WithSlash(command.StopCommand) + "\n";
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

// A trailing slash leaves a path without a file name, so /store/app/A/ is first cut to
// /store/app/A and then to /store/app. Without that step the result would be the slot itself.
// Nothing is looked up on disk, so the slot need not exist.
std::string AppRootOf(const std::string& slot) {
    fs::path path = fs::path(slot).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    return path.parent_path().string();
}

// Unit names depend on the slot and mount point alone, so the services of an app share their mount
// units. With services web and db the same files are written twice, differing just in the
// description, which names the service generated last.
Expected<AppVolumes> GenerateSystemdVolumeMounts(const std::string& slot, const std::string& unit,
                                                 const TavrikCommand&, const AppVolumes& volumes) {
    const std::string backups = MetaMountDir(slot);
    files::MakeDirs(backups, kMetaDirMode);
    std::string where_base = slot;
    if (where_base.ends_with('/')) where_base.pop_back();

    AppVolumes mounts;
    for (const auto& [point, entry] : volumes) {
        std::string name = managersystem::GenerateMountUnitName(slot, entry.Where);
        // The printed line end has to go before the check, which refuses control characters.
        // Without a usable name the entry is skipped, and the service gets no dependency on that
        // mount.
        if (name.ends_with('\n')) name.pop_back();
        if (!IsPlainUnitFileName(name)) continue;
        App_Volume v = entry;
        v.UnitShortName = name;
        v.UnitPathName = UnitPath(name);
        v.Where = where_base + entry.Where;
        v.Description = unit + " " + entry.Description;
        Print("Generating unit:\n{}\n", VolumeText(v));
        mounts[name] = std::move(v);
    }
    for (const auto& [name, v] : mounts) {
        const std::string text = MountUnitText(v);
        // A unit file that cannot be written ends the run and leaves those written before it in
        // place, while a failed backup is just printed.
        if (Error err = files::WriteFileAtomic(v.UnitPathName, text, kUnitFileMode)) {
            Print("Failed to generate '{}' mount file '{}': {}\n", name, v.UnitPathName,
                  err.message());
            return Fail(std::move(err));
        }
        std::string backup = backups;
        backup.append("/").append(name);
        Print("Backup unit '{}' saved to: {}\n", name, backup);
        if (Error err = files::WriteFileAtomic(backup, text, kUnitFileMode)) {
            Print("Failed to save '{}' mount file: {}\n", backup, err.message());
        }
    }
    // Needs the filled copies: the Where of a default entry lies outside the slot and would be
    // skipped.
    managersystem::PrepareMountVolumes(slot, mounts);
    return mounts;
}

// The lines reach buffer before the file is written, so buffer has grown even when an error is
// returned; GenerateSystemdService then drops it.
Error PushEnvironmentToSystemdApp(const kelpos::APIKelpOSConfig& config, const std::string& slot,
                                  const APIApp& app, const std::string&,
                                  const TavrikCommand& command, std::string& buffer) {
    ServiceEnvironment env = ServiceEnvironmentText(config, slot, app, command);
    buffer += env.unit_lines;
    // the units read it: without it they would run with another environment
    return managersystem::WriteAppEnvironment(slot, env.environment_file);
}

Error GenerateSystemdService(const kelpos::APIKelpOSConfig& config, const std::string& slot,
                             const APIApp& app, const std::string& unit,
                             const TavrikCommand& command, const AppVolumes& mounts) {
    const std::string copies = MetaFilesDir(slot);
    files::MakeDirs(copies, kMetaDirMode);
    std::string environment;
    if (Error err = PushEnvironmentToSystemdApp(config, slot, app, unit, command, environment)) {
        return err;
    }
    const std::string text = ServiceUnitText(slot, unit, command, mounts, environment);
    const std::string file = unit + ".service";
    // The copy is the record that the unit is the app's: no unit file without it.
    if (Error err = files::WriteFileAtomic(copies + "/" + file, text, kUnitFileMode)) return err;
    return files::WriteFileAtomic(UnitPath(file), text, kUnitFileMode);
}

// Each unit is stopped through systemctl first and its mount point unmounted directly afterwards,
// which also covers a device where systemctl is not found. The mount point comes from the backup's
// Where=: with root /store/app, /store/app/A/dev is unmounted as A/dev. Trouble with one mount
// does not keep the others from being handled; an unreadable backup directory is the one error
// returned.
Error StopSystemdVolumes(const std::string& slot) {
    auto names = MountBackups(slot);
    if (!names) return names.error();
    const std::string root = AppRootOf(slot);
    // Mount points lie in the slots, which hold what the app put there: unmounted only through
    // real directories beneath the app root, never through a link.
    auto tree = tree::Tree::Open(root);
    const std::string systemctl = managersystem::SystemctlPath();
    for (const std::string& name : *names) {
        Print("Stopping unit {}\n", name);
        if (!systemctl.empty()) managersystem::ExecuteCommandOutput(systemctl, {"stop", name});
        auto backup = files::ReadFile(MetaMountDir(slot) + "/" + name, 1u << 20);
        if (!backup) continue;
        auto parsed = ini::Parse(*backup);
        if (!parsed) continue;
        const std::string where = parsed->Get("Mount", "Where").value_or("");
        if (!tree || !where.starts_with(root + "/")) continue;
        if (Error err = tree->Umount(where.substr(root.size() + 1))) {
            Log("Error: {}\n", err.message());
        }
    }
    return {};
}

// The backups themselves stay, and a unit file that is already gone is no error.
// DisableAppCommands stops the mounts before it calls this.
Error DeleteSystemdMountUnits(const std::string& slot) {
    auto names = MountBackups(slot);
    if (!names) return names.error();
    for (const std::string& name : *names) ::unlink(UnitPath(name).c_str());
    return {};
}

}  // namespace manageractions
}  // namespace kelposmgr
