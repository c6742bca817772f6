#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/paths.hpp"
#include "records/tavrikdevice.hpp"

// Probes of the device's state for the status reports. A probe that cannot read its source
// prints an error line and leaves its part empty or at "N/A"; none of them fails as a whole
// except ListDeviceIfaces.
namespace kelposmgr {

namespace tavriksystem {

using tavrikdevice::APISystemSettings;
using tavrikdevice::APIWifi;
using tavrikdevice::NetworkInterface;
using tavrikdevice::NetworkRoute;

// Routes, interfaces, connected Wi-Fi networks and CPU facts, with "KERNEL_BOOT_ARGS" "N/A".
APISystemSettings GetDeviceSystemSettings();

// The routes of "ip route show"; a single "N/A" route when ip cannot be run.
std::vector<NetworkRoute> GetDeviceRoutes();

// The non-loopback interfaces in the system's order.
Expected<std::vector<NetworkInterface>> ListDeviceIfaces();

// "Ethernet", "Wi-Fi:Ethernet" or "" from <sys_class_net>/<name>/type and phy80211.
std::string getIfaceType(const std::string& name,
                         const std::string& sys_class_net = paths::kSysClassNet);

// Fills CONNECTED_WIFI_NETWORKS for the snapshot's interfaces listed in the wireless file.
void GetConnectedWiFisList(APISystemSettings& snapshot,
                           const std::string& wireless_path = paths::kProcNetWireless);

// Appends the network that `iw <name> link` reports as connected, if any.
void GetWifiNetworkInfo(const std::string& name, std::vector<APIWifi>& networks);

// Fills CPU_INFO from the cpuinfo file; left unset when it cannot be read or is empty.
void GetCpuInfo(APISystemSettings& snapshot, const std::string& cpuinfo_path = paths::kProcCpuInfo);

// 1 when the snapshots differ in DNS/NTP servers, route interfaces or interface addresses and
// flags (or either is absent), else 0.
int CompareDeviceSystemSettings(const APISystemSettings* a, const APISystemSettings* b);

// Pure parts of the probes, text in and records out.

// Lines of "ip route show" with more than four words; the last "dev", "via" and "metric" win.
std::vector<NetworkRoute> ParseRoutes(std::string_view output);
// The network of `iw <if> link` output when its first line begins with "Connected".
std::optional<APIWifi> ParseIwLink(std::string_view output);
// "model name", "Hardware", "Revision" and "Serial" of /proc/cpuinfo text.
tavrikdevice::StringMap ParseCpuInfo(std::string_view text);
// Interface flags (IFF_*) as "UP,MULTICAST,BROADCAST,POINTOPOINT" or "DOWN".
std::string FlagsText(unsigned flags);
// Link-layer address as "aa:bb:..", "N/A" when there is none (empty or all zero).
std::string HardwareAddrText(std::span<const uint8_t> addr);

// Go-style text of a list: "[a b c]".
std::string ListText(const std::vector<std::string>& items);
// Pieces of text between line breaks; a trailing line break gives a last empty piece.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace tavriksystem

namespace arch {

// The short-model name of a device model text ("Raspberry Pi 4", "Intel", "N/A" ...).
std::string GetDeviceShortModel(std::string_view model);
// "ARMv7", "ARMv6", "arm64", "amd64", "x86" or "N/A" for a machine text such as `uname -m`.
std::string ParseDeviceArch(std::string_view machine);

}  // namespace arch

namespace managersystem {

// Now plus the seconds since boot (see ParseUptime); now alone when uptime cannot be read.
int64_t GetDeviceUptime(const std::string& uptime_path = paths::kProcUptime);
// The device-model file's whole content, or "N/A" when it cannot be read.
std::string ReadDeviceModel();
// `uname -m -r -s` trimmed; "" when uname fails.
std::string GetKernelVersion();
// `systemctl --version`'s version number, -1 when unknown.
int GetSystemdVersion();
// ParseDeviceArch of `uname -m`.
std::string GetDeviceArch();

// Whole seconds since boot from /proc/uptime text.
std::optional<int64_t> ParseUptime(std::string_view text);
// The number of a first line "systemd <n> ...", -1 otherwise.
int ParseSystemdVersion(std::string_view output);

}  // namespace managersystem

}  // namespace kelposmgr
