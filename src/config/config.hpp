#pragma once

#include <string>

#include "common/error.hpp"
#include "records/kelpos.hpp"

namespace kelposmgr::config {

// Running modes of the device.
// The configuration exists but neither it nor its backup can be read: a failure to start,
// never remembered.
inline constexpr int kModeUnknown = 0;
inline constexpr int kModeUnregistered = 1;
inline constexpr int kModeUnmanaged = 2;
inline constexpr int kModeManaged = 3;

// Fills a fresh record from the configuration file or, when that is missing or cannot be read
// or decoded (a power cut can leave it empty or cut short), from its backup, which then
// replaces the file (said in one "Warning:" line). Errors name each file that failed; when
// neither serves the record is left empty.
Error ReadKelpOSConfig(kelpos::APIKelpOSConfig& config);
// True only when examining path fails because it does not exist.
bool IsKelpOSConfigMissing(const std::string& path);
// Saves the record as the configuration file and its backup and relinks both under /boot.
Error PatchOSConfig(const kelpos::APIKelpOSConfig& config);

// The kernel's node name; empty when it cannot be read.
std::string GetOSHostName();
// Sets Api_Device_Name to the OS host name; never fails.
Error UpdateKelpOSConfigHostName(kelpos::APIKelpOSConfig& config);
// Refreshes only Api_Device_Name from the host name, provided the configuration file is still
// readable; on failure the record is left as it is.
Error UpdateReloadNewOSConfig(kelpos::APIKelpOSConfig& config);

// The mode remembered in the mode file since boot, or a freshly derived one.
int ReadDeviceRunningMode();
// Derives the mode from the disable marker and the configuration and prints why. Remembered
// only when the marker or a readable configuration decided it: a device without either copy
// of the configuration is unregistered until one appears, and one whose copies cannot be read
// is kModeUnknown.
int getDeviceTavrikMode();

}  // namespace kelposmgr::config
