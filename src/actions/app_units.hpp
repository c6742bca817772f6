#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "records/kelpos.hpp"
#include "records/tavrikapps.hpp"

// The systemd units of an app: one service per unit of its manifest, and the mounts that give a
// service running inside its slot the device's /dev and fresh /tmp and /run.
namespace kelposmgr::managersystem {

// One mount unit.
struct App_Volume {
    std::string UnitShortName;
    std::string UnitPathName;
    std::string Description;
    std::string Before;
    std::string What;
    std::string Where;
    std::string Type;
    std::string Options;
    bool operator==(const App_Volume&) const = default;
};
using AppVolumes = std::map<std::string, App_Volume>;

// Mount point to mount, never changed: each generation works on a copy.
const AppVolumes& DefaultAppVolumes();

// "systemd-escape -p --suffix mount <slot><mount_point>" as printed, line end included; empty
// when the program is missing or prints nothing.
std::string GenerateMountUnitName(const std::string& slot, const std::string& mount_point);

// Creates every mount point with its parents (mode 0775) beneath the slot, never through a
// link the slot holds; mount points outside the slot, and failures, are ignored.
void PrepareMountVolumes(const std::string& slot, const AppVolumes& volumes);

}  // namespace kelposmgr::managersystem

namespace kelposmgr::manageractions {

using managersystem::App_Volume;
using managersystem::AppVolumes;
using tavrikapps::APIApp;
using tavrikapps::TavrikApp;
using tavrikapps::TavrikCommand;

// Names the system writes itself; user variables with these names are left out.
bool IsReservedVariable(std::string_view name);
// Letters, digits and "_", not starting with a digit.
bool IsEnvironmentName(std::string_view name);
// The rule every user variable of an app's units meets: a valid name, a value without control
// characters (it becomes a line of a unit file).
Error CheckVariable(std::string_view name, std::string_view value);

// Every user variable an app's units would get (configuration, job and the units' own) must
// have a valid name and a value without control characters, and every environment file name
// must pass CheckEnvironmentFileName; checked before anything is written, since the values
// become lines of unit files.
Error CheckAppEnvironment(const kelpos::APIKelpOSConfig& config, const APIApp& app,
                          const TavrikApp& manifest);

// An environment file named by a manifest is a relative path down the app's slot: no "." or
// ".." part, no empty one, nothing systemd would trim or read as a continuation.
Error CheckEnvironmentFileName(std::string_view name);
// The absolute path of an environment file inside the slot, for "EnvironmentFile=" (systemd
// takes only absolute paths and reads them outside the unit's root directory); refused when
// the name fails CheckEnvironmentFileName or an existing part of the path resolves, through a
// link, outside the slot.
Expected<std::string> EnvironmentFilePath(const std::string& slot, std::string_view name);
// EnvironmentFilePath for every environment file of the manifest's units.
Error CheckEnvironmentFiles(const TavrikApp& manifest, const std::string& slot);
// Every unit of the manifest must be new to the device or the app's own: a unit systemd knows
// that the app did not generate (the host's, the agent's, another app's) is refused, naming
// it, before anything is stopped or written. Unit names stay as the manifest gives them.
Error CheckAppUnits(const TavrikApp& manifest);
// The manifest's units that the app owns, the only ones stop, disable and delete touch.
std::vector<std::string> OwnedUnits(const TavrikApp& manifest);

// A value inside a double-quoted systemd assignment: "\" and '"' escaped, "%" doubled, so that
// systemd sets exactly this value.
std::string SystemdQuote(std::string_view value);
// A value as a line of ".environment": as it is, unless the reader would trim or unquote it,
// in which case it is put in double quotes that the reader takes off again.
std::string EnvironmentFileValue(std::string_view value);

// The text of a mount unit, and a record as "%v" prints it: "{field field ...}".
std::string MountUnitText(const App_Volume& volume);
std::string VolumeText(const App_Volume& volume);

// The environment lines of a service unit and the matching ".environment" content; the
// environment files are named by their paths in the slot, checked beforehand
// (CheckEnvironmentFiles).
struct ServiceEnvironment {
    std::string unit_lines;
    std::string environment_file;
};
ServiceEnvironment ServiceEnvironmentText(const kelpos::APIKelpOSConfig& config,
                                          const std::string& slot, const APIApp& app,
                                          const TavrikCommand& command);
// The whole service unit of one app unit around its environment lines; slot is written as
// handed in.
std::string ServiceUnitText(const std::string& slot, const std::string& unit,
                            const TavrikCommand& command, const AppVolumes& mounts,
                            std::string_view environment_lines);

// The app root of a slot path (with or without a trailing "/") or of an active link.
std::string AppRootOf(const std::string& slot);

// Writes the app's mount units (and their backups) for the slot from the entries of volumes,
// returning the filled copies by name.
Expected<AppVolumes> GenerateSystemdVolumeMounts(const std::string& slot, const std::string& unit,
                                                 const TavrikCommand& command,
                                                 const AppVolumes& volumes);
// Writes ".environment" in the slot and appends the environment lines to buffer.
Error PushEnvironmentToSystemdApp(const kelpos::APIKelpOSConfig& config, const std::string& slot,
                                  const APIApp& app, const std::string& unit,
                                  const TavrikCommand& command, std::string& buffer);
// Writes the service unit to /etc/systemd/system/ and its copy into the app root.
Error GenerateSystemdService(const kelpos::APIKelpOSConfig& config, const std::string& slot,
                             const APIApp& app, const std::string& unit,
                             const TavrikCommand& command, const AppVolumes& mounts);
// Stops and unmounts the mounts listed in the app root's backups.
Error StopSystemdVolumes(const std::string& slot);
// Removes the mount units listed in the app root's backups from /etc/systemd/system/.
Error DeleteSystemdMountUnits(const std::string& slot);

}  // namespace kelposmgr::manageractions
