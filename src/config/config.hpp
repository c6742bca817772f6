#pragma once

#include <string>

#include "common/error.hpp"
#include "records/kelpos.hpp"

namespace kelposmgr::config {

// Running modes of the device.
inline constexpr int kModeUnregistered = 1;
inline constexpr int kModeUnmanaged = 2;
inline constexpr int kModeManaged = 3;

// Fills a fresh record from the configuration file, or from its backup when the file is
// missing or empty.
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
// Derives the mode from the disable marker and the configuration, prints why and remembers it.
int getDeviceTavrikMode();

}  // namespace kelposmgr::config
