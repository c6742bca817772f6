/*
 * Collects facts about the device from system calls, files and the output of programs such as ip,
 * iw and uname, and turns them into report records. Most probes come in two halves: one function
 * fetches the text, and a parser without side effects turns it into values, so that parsing can be
 * exercised without the device. GetDeviceSystemSettings joins the network and CPU probes into one
 * snapshot, and CompareDeviceSystemSettings tells whether two snapshots differ. A failed probe
 * usually prints an error and leaves a fallback such as "N/A" or an empty field, so one missing
 * source does not cost the rest of the report.
 */
#include "system/probes.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "system/exec.hpp"

namespace kelposmgr {
namespace {

// Probe sources are small; anything larger is not what we expect to read.
constexpr size_t kMaxProbeFile = 1u << 20;

using text::Fields;
using text::Split;
using text::TrimSpace;

// One link as enumerated, before it becomes a report record.
struct Link {
    std::string name;
    unsigned flags = 0;
    // Raw address bytes; empty when the link was listed without an address.
    std::vector<uint8_t> hardware;
    std::vector<std::string> addrs;
};

// Gives the address in CIDR form. The family decides how both pointers are cast, and anything but
// AF_INET is read as IPv6, so callers must pass only these two families.
std::string AddrText(const sockaddr* addr, const sockaddr* mask) {
    char buf[INET6_ADDRSTRLEN] = {};
    const uint8_t* mask_bytes = nullptr;
    size_t mask_len = 0;
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        mask_len = 4;
        if (mask)
            mask_bytes = reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        mask_len = 16;
        if (mask)
            mask_bytes = reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    }
    // Without a mask the prefix is the full length, 32 or 128. With one, its set bits are counted:
    // bytes 255, 255, 255, 0 give 8 + 8 + 8 + 0 = 24.
    int prefix = static_cast<int>(mask_len * 8);
    if (mask_bytes) {
        prefix = 0;
        for (size_t i = 0; i < mask_len; ++i) prefix += std::popcount(mask_bytes[i]);
    }
    return fmt::format("{}/{}", buf, prefix);
}

// An IPv4 address carries its label ("eth0" or "eth0:1"), which starts with the link's name.
bool AddrBelongsTo(std::string_view label, const std::string& link) {
    // Comparing the prefix alone would give the addresses of "eth01" to "eth0"; the colon right
    // after the name rules that out.
    return label == link ||
           (label.starts_with(link) && label.size() > link.size() && label[link.size()] == ':');
}

// Walks the list twice: first to collect the links, then to attach IP addresses to them. An
// address may come before its link in the list, so a single pass could miss it. The result copies
// what it needs, because owner frees the list on return.
Expected<std::vector<Link>> EnumerateLinks() {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return Fail("getifaddrs: " + ErrnoText(errno));
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(head, ::freeifaddrs);

    std::vector<Link> links;
    // Links come as AF_PACKET entries, or without an address when they have none.
    for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family != AF_PACKET) continue;
        const std::string name = a->ifa_name;
        // A name can occur more than once, for instance in several entries without an address; the
        // first entry wins.
        if (std::any_of(links.begin(), links.end(), [&](const Link& l) { return l.name == name; }))
            continue;
        Link link{name, a->ifa_flags, {}, {}};
        if (a->ifa_addr != nullptr) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            const uint8_t* bytes = ll->sll_addr;
            link.hardware.assign(bytes, bytes + std::min<size_t>(ll->sll_halen, 32));
        }
        links.push_back(std::move(link));
    }
    for (const ifaddrs* a = head; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr || a->ifa_addr == nullptr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        for (Link& link : links) {
            if (AddrBelongsTo(a->ifa_name, link.name)) {
                link.addrs.push_back(AddrText(a->ifa_addr, a->ifa_netmask));
                // An address goes to one link only, the first that matches.
                break;
            }
        }
    }
    return links;
}

}  // namespace

namespace tavriksystem {

// Copies each line, so the result outlives the text it was cut from.
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view piece : Split(text, '\n')) lines.emplace_back(piece);
    return lines;
}

std::string ListText(const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += ' ';
        text += items[i];
    }
    return text + "]";
}

// Reads the output of "ip route show", one route per line. The first word is the destination, and
// "dev", "via" and "metric" each name the word after them, in whatever order they come. "default
// via G dev eth0 metric 100" gives interface eth0, destination "default", gateway G and metric
// 100.
std::vector<NetworkRoute> ParseRoutes(std::string_view output) {
    std::vector<NetworkRoute> routes;
    for (std::string_view line : Split(output, '\n')) {
        const auto words = Fields(line);
        // Lines of four words or fewer, blank ones included, yield no route.
        if (words.size() <= 4) continue;
        // Defaults for what the line does not name: a directly attached network has no "via" and
        // keeps gateway 0.0.0.0.
        NetworkRoute route{"N/A", std::string(words[0]), "0.0.0.0", 0};
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            const std::string_view next = words[i + 1];
            if (words[i] == "dev") {
                route.Iface = next;
            } else if (words[i] == "via") {
                route.Gateway = next;
            } else if (words[i] == "metric") {
                // A metric that is no number or does not fit in 32 signed bits becomes 0; the
                // route is still kept.
                const auto metric = text::Atoi(next);
                route.Metric =
                    metric && std::in_range<int32_t>(*metric) ? static_cast<int32_t>(*metric) : 0;
            }
        }
        routes.push_back(std::move(route));
    }
    return routes;
}

// On failure returns a single placeholder route rather than an empty list, so a failed probe can
// be told from a device without routes.
std::vector<NetworkRoute> GetDeviceRoutes() {
    CommandResult result = ExecuteCommandOutput("ip", {}, true, {"route", "show"});
    if (result.error) {
        Print("Error: failed to get Network routes: {}\n", result.error.message());
        return {NetworkRoute{"N/A", "N/A", "N/A", 0}};
    }
    return ParseRoutes(result.stdout_data);
}

std::string FlagsText(unsigned flags) {
    // For a link that is down the other flags are not reported.
    if ((flags & IFF_UP) == 0) return "DOWN";
    std::string text = "UP";
    if (flags & IFF_MULTICAST) text += ",MULTICAST";
    if (flags & IFF_BROADCAST) text += ",BROADCAST";
    if (flags & IFF_POINTOPOINT) text += ",POINTOPOINT";
    return text;
}

std::string HardwareAddrText(std::span<const uint8_t> addr) {
    // all_of is true for an empty range, so a link without an address gives "N/A" just like one
    // whose bytes are all zero.
    if (std::all_of(addr.begin(), addr.end(), [](uint8_t b) { return b == 0; })) return "N/A";
    std::string text;
    for (size_t i = 0; i < addr.size(); ++i) {
        if (i > 0) text += ':';
        text += fmt::format("{:02x}", addr[i]);
    }
    return text;
}

// Only a failed enumeration is an error. A link that has vanished is printed and skipped, and
// loopback is left out silently, so the list can be empty on success.
Expected<std::vector<NetworkInterface>> ListDeviceIfaces() {
    auto links = EnumerateLinks();
    if (!links) {
        Print("Error: failed to get Interfaces: {}\n", links.error().message());
        return Fail(links.error());
    }
    std::vector<NetworkInterface> ifaces;
    for (const Link& link : *links) {
        // The link may have gone since it was listed.
        if (::if_nametoindex(link.name.c_str()) == 0) {
            Print("Error: failed to get Interfaces: {}\n",
                  fmt::format("if_nametoindex {}: {}", link.name, ErrnoText(errno)));
            continue;
        }
        if (link.flags & IFF_LOOPBACK) continue;
        ifaces.push_back(NetworkInterface{link.name, HardwareAddrText(link.hardware), link.addrs,
                                          FlagsText(link.flags), getIfaceType(link.name)});
    }
    return ifaces;
}

// Tells the link type from sysfs; sys_class_net lets a test point it at another directory. Returns
// "" when the type cannot be read or is not 1. Wireless links report type 1 too, so the phy80211
// entry is what sets them apart.
std::string getIfaceType(const std::string& name, const std::string& sys_class_net) {
    const std::string dir = sys_class_net + "/" + name;
    const std::string path = dir + "/type";
    auto text = files::ReadFile(path, kMaxProbeFile);
    if (!text) {
        Print("Error: failed to read file '{}': {}\n", path, text.error().message());
        return "";
    }
    std::string_view value = *text;
    while (value.ends_with('\n')) value.remove_suffix(1);
    const auto type = text::Atoi(value);
    if (!type) {
        Print("Error: failed to convert iface '{}' info: {}\n", name, type.error().message());
        return "";
    }
    if (*type != 1) return "";
    return files::Exists(dir + "/phy80211/") ? "Wi-Fi:Ethernet" : "Ethernet";
}

// Reads the output of "iw <name> link". Unless the first line starts with "Connected" there is no
// link to report. That line reads "Connected to <BSS> ...", which makes the BSS its third word.
// Lines with unknown keys are ignored, and missing ones leave their field at its default.
std::optional<APIWifi> ParseIwLink(std::string_view output) {
    const auto lines = Split(output, '\n');
    if (!lines.front().starts_with("Connected")) return std::nullopt;
    APIWifi wifi;
    const auto first = Fields(lines.front());
    if (first.size() >= 3) wifi.BSS = first[2];
    wifi.Associated = "true";
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto words = Fields(lines[i]);
        if (words.size() < 2) continue;
        const std::string_view key = words[0];
        if (key == "SSID:") {
            wifi.SSID = words[1];
        } else if (key == "RX:") {
            wifi.RxRateS = std::string(words[1]) + " bytes";
        } else if (key == "TX:") {
            wifi.TxRateS = std::string(words[1]) + " bytes";
        } else if (key == "signal:") {
            if (const auto dbm = text::Atoi(words[1])) {
                // Maps dBm to percent as 2 * (dBm + 100): -60 gives 80, -100 or less gives 0, -50
                // or more gives 100. The inner clamp keeps the arithmetic from overflowing on
                // absurd input; the outer one makes the cast to unsigned valid.
                wifi.Signal_Quality = static_cast<uint32_t>(std::clamp<int64_t>(
                    2 * (std::clamp<int64_t>(*dbm, -1000, 1000) + 100), 0, 100));
            }
        } else if (key == "tx" && words[1] == "bitrate:" && words.size() >= 3) {
            wifi.TxBitrate = words[2];
            // Adds the unit when present, as in "65.0 MBit/s".
            if (words.size() >= 4) wifi.TxBitrate += " " + std::string(words[3]);
        }
    }
    return wifi;
}

// Appends at most one entry to networks. A failed run is only printed, and whatever output there
// is still goes through the parser.
void GetWifiNetworkInfo(const std::string& name, std::vector<APIWifi>& networks) {
    CommandResult result = ExecuteCommandOutput("iw", {}, true, {name, "link"});
    if (result.error) {
        Print("Error: reading Wi-Fi info of Interface '{}' failed: {}\n", name,
              result.error.message());
        Print("Error: reading Wi-Fi info of Interface '{}' more errors: {}\n", name,
              result.stderr_data);
    }
    Print("lines: {}\n", ListText(SplitLines(result.stdout_data)));
    if (auto wifi = ParseIwLink(result.stdout_data)) networks.push_back(std::move(*wifi));
}

// Needs Network_Interfaces to be filled already, since only wireless names that also appear there
// are queried. When no connection is found, ConnectedWifiNetworks is left as it was rather than
// set to an empty list.
void GetConnectedWiFisList(APISystemSettings& snapshot, const std::string& wireless_path) {
    if (snapshot.Network_Interfaces.empty()) return;
    auto text = files::ReadFile(wireless_path, kMaxProbeFile);
    if (!text) {
        Print("Error: failed to read '{}': {}\n", wireless_path, text.error().message());
        return;
    }
    const auto lines = SplitLines(*text);
    // The first two lines are column headings, so a file with no more than these lists no wireless
    // interface.
    if (lines.size() <= 2) return;
    Print("Vialble wireless info: {}\n", ListText(lines));
    std::vector<APIWifi> networks;
    for (size_t i = 2; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        // Names are right-aligned in a six-character column: " wlan0" is wlan0.
        const std::string_view name = TrimSpace(std::string_view(lines[i]).substr(0, colon));
        for (const NetworkInterface& iface : snapshot.Network_Interfaces) {
            if (iface.Name == name) GetWifiNetworkInfo(iface.Name, networks);
        }
    }
    if (!networks.empty()) snapshot.System_Network.ConnectedWifiNetworks = std::move(networks);
}

// Keeps four entries under fixed names, whatever else surrounds the name in the key. A multi-core
// CPU repeats "model name" for each core; later lines overwrite earlier ones, so the last value
// stays.
tavrikdevice::StringMap ParseCpuInfo(std::string_view text) {
    tavrikdevice::StringMap info;
    for (std::string_view line : Split(text, '\n')) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        // Cuts the value at a second colon: "model name : A: B" gives "A". Without one, find
        // returns npos and substr keeps everything.
        value = TrimSpace(value.substr(0, value.find(':')));
        const char* entry = nullptr;
        if (key.find("model name") != std::string_view::npos) {
            entry = "model name";
        } else if (key.find("Hardware") != std::string_view::npos ||
                   key.find("hardware") != std::string_view::npos) {
            entry = "Hardware";
        } else if (key.find("Revision") != std::string_view::npos) {
            entry = "Revision";
        } else if (key.find("Serial") != std::string_view::npos) {
            entry = "Serial";
        } else {
            continue;
        }
        info[entry] = std::string(value);
    }
    return info;
}

// Leaves Cpu_Info untouched when the file cannot be read or has fewer than two lines.
void GetCpuInfo(APISystemSettings& snapshot, const std::string& cpuinfo_path) {
    auto text = files::ReadFile(cpuinfo_path, kMaxProbeFile);
    if (!text) {
        Print("Error: failed to read '{}': {}", cpuinfo_path, text.error().message());
        return;
    }
    if (Split(*text, '\n').size() < 2) {
        Print("Error: failed to read '{}' no content", cpuinfo_path);
        return;
    }
    snapshot.Cpu_Info = ParseCpuInfo(*text);
}

// The order matters: the Wi-Fi probe reads the interfaces stored just before it. If listing them
// fails, the list stays empty and the Wi-Fi probe returns at once.
APISystemSettings GetDeviceSystemSettings() {
    APISystemSettings snapshot;
    snapshot.Network_Route = GetDeviceRoutes();
    if (auto ifaces = ListDeviceIfaces()) snapshot.Network_Interfaces = std::move(*ifaces);
    GetConnectedWiFisList(snapshot);
    GetCpuInfo(snapshot);
    snapshot.Kernel_Boot_Args = "N/A";
    return snapshot;
}

// Returns 0 when the compared parts are equal and 1 otherwise, also when either pointer is null.
// Only DNS and NTP servers, route interfaces and interface addresses and flags count; a changed
// gateway, metric or Wi-Fi signal goes unnoticed. Entries are compared by position, so the same
// ones in another order count as a change.
int CompareDeviceSystemSettings(const APISystemSettings* a, const APISystemSettings* b) {
    if (a == nullptr || b == nullptr) return 1;
    if (a->System_Dns_Servers != b->System_Dns_Servers ||
        a->System_Ntp_Servers != b->System_Ntp_Servers ||
        a->Network_Interfaces.size() != b->Network_Interfaces.size() ||
        a->Network_Route.size() != b->Network_Route.size()) {
        return 1;
    }
    // The size check above keeps the index valid for both lists.
    for (size_t i = 0; i < a->Network_Route.size(); ++i) {
        if (a->Network_Route[i].Iface != b->Network_Route[i].Iface) return 1;
    }
    for (size_t i = 0; i < a->Network_Interfaces.size(); ++i) {
        const NetworkInterface& x = a->Network_Interfaces[i];
        const NetworkInterface& y = b->Network_Interfaces[i];
        if (x.Addrs != y.Addrs || x.Flags != y.Flags) return 1;
    }
    return 0;
}

}  // namespace tavriksystem

namespace arch {

// Matches by substring, so text around the model name does no harm. "Raspberry Pi 3 Model B Plus"
// has a '3' with "B Plus" after it and becomes "Raspberry Pi 3 Model B+"; "Raspberry Pi Zero W"
// has no digit 3 and reaches the Zero branch.
std::string GetDeviceShortModel(std::string_view model) {
    constexpr auto npos = std::string_view::npos;
    if (model.empty() || model == "N/A") return "N/A";
    if (const size_t at = model.find("Raspberry"); at != npos) {
        const std::string_view text = model.substr(at);
        if (const size_t three = text.find('3'); three != npos) {
            const std::string_view rest = text.substr(three);
            if (rest.find('A') != npos) return "Raspberry Pi 3 Model A+";
            if (rest.find("B Plus") != npos) return "Raspberry Pi 3 Model B+";
            return "Raspberry Pi 3 Model B";
        }
        if (const size_t zero = text.find("Zero"); zero != npos) {
            if (text.substr(zero).find('W') != npos) return "Raspberry Pi Zero W (wireless LAN)";
            return "Raspberry Pi Zero";
        }
        if (text.find('4') != npos) return "Raspberry Pi 4";
        if (text.find('2') != npos) return "Raspberry Pi 2 Model B";
        return "Raspberry Pi";
    }
    if (model.find("Intel") != npos || model.find("intel") != npos) return "Intel";
    if (model.find("QEMU") != npos) return "QEMU";
    if (model.find("ARM") != npos) return "ARM";
    return "N/A";
}

// ARM names are matched by substring because they carry suffixes: "armv7l" gives "ARMv7". The x86
// names must match in full after lower-casing.
std::string ParseDeviceArch(std::string_view machine) {
    if (machine.empty()) return "N/A";
    std::string m(machine);
    std::transform(m.begin(), m.end(), m.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (m.find("armv7") != std::string::npos) return "ARMv7";
    if (m.find("armv6") != std::string::npos) return "ARMv6";
    if (m.find("armv8") != std::string::npos || m.find("aarch64") != std::string::npos)
        return "arm64";
    if (m == "x86_64" || m == "x86-64" || m == "amd64") return "amd64";
    if (m == "i386" || m == "i686" || m == "x86") return "x86";
    return "N/A";
}

}  // namespace arch

namespace managersystem {

// Takes the whole seconds from text like "350.25 1200.50", here 350. At least two space-separated
// numbers are expected, and a fraction with anything but digits is refused.
std::optional<int64_t> ParseUptime(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    const auto pieces = Split(text, ' ');
    if (pieces.size() < 2) return std::nullopt;
    std::string_view seconds = pieces[0];
    if (const size_t dot = seconds.find('.'); dot != std::string_view::npos) {
        const std::string_view fraction = seconds.substr(dot + 1);
        if (!std::all_of(fraction.begin(), fraction.end(),
                         [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        seconds = seconds.substr(0, dot);
    }
    // The first character must be a digit, so a sign is refused before the number is parsed.
    if (seconds.empty() || seconds.front() < '0' || seconds.front() > '9') return std::nullopt;
    const auto value = text::ParseInt(seconds);
    return value ? std::optional<int64_t>(*value) : std::nullopt;
}

// With the clock at 1000 and an uptime of 50 the result is 1050. If the uptime cannot be read or
// parsed, the current time alone is returned.
int64_t GetDeviceUptime(const std::string& uptime_path) {
    // The sum is what the cloud has been sent so far; whether it wants seconds since boot or
    // the boot time is open, so keep the established value.
    const int64_t now = clock::Now();
    auto text = files::ReadFile(uptime_path, kMaxProbeFile);
    if (!text) return now;
    const auto uptime = ParseUptime(*text);
    return uptime ? now + *uptime : now;
}

// The "N/A" fallback is a value that GetDeviceShortModel recognises and passes on.
std::string ReadDeviceModel() {
    auto text = files::ReadFile(paths::kDeviceModelFile, kMaxProbeFile);
    return text ? *text : "N/A";
}

// uname prints in its own fixed order whatever the order of options: kernel name, release,
// machine.
std::string GetKernelVersion() {
    CommandResult result = ExecuteCommandOutput(UnamePath(), {"-m", "-r", "-s"});
    if (result.error) return "";
    return std::string(TrimSpace(result.stdout_data));
}

// Expects a first line like "systemd 12 (...)", which gives 12. Anything else, including a number
// too large for int, gives -1.
int ParseSystemdVersion(std::string_view output) {
    const std::string_view first_line = output.substr(0, output.find('\n'));
    const auto pieces = Split(first_line, ' ');
    if (pieces.size() < 2 || pieces[0] != "systemd") return -1;
    const auto version = text::Atoi(pieces[1]);
    return version && std::in_range<int>(*version) ? static_cast<int>(*version) : -1;
}

// The run's error is not looked at: without the expected first line the parser returns -1 anyway.
int GetSystemdVersion() {
    return ParseSystemdVersion(ExecuteCommandOutput(SystemctlPath(), {"--version"}).stdout_data);
}

// Empty output, as from a failed run, ends up as "N/A" through ParseDeviceArch.
std::string GetDeviceArch() {
    CommandResult result = ExecuteCommandOutput(UnamePath(), {"-m"});
    return arch::ParseDeviceArch(TrimSpace(result.stdout_data));
}

}  // namespace managersystem

}  // namespace kelposmgr
