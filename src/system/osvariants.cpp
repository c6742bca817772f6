#include "system/osvariants.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "common/text.hpp"
#include "records/lookup.hpp"
#include "system/exec.hpp"
#include "system/probes.hpp"

namespace kelposmgr {
namespace tavriksystem {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSupportedOS[] = {"raspbian", "debian", "kelpos"};

// Only raspbian has a row here and in kReconfigureNetwork, so for debian and kelpos both lookups
// end in the NotSupported error although IsSupportedOS accepts them.
constexpr records::Entry<system_network_setup> kNetworkSetup[] = {
    {"raspbian", raspbian_network_setup},
};
constexpr records::Entry<system_reconfigure_network> kReconfigureNetwork[] = {
    {"raspbian", raspbian_reconfigure_network},
};
constexpr records::Entry<system_update> kSystemUpdate[] = {
    {"raspbian", raspbian_system_update},
    {"debian", debian_system_update},
    {"kelpos", kelpos_system_update},
};
constexpr records::Entry<system_blink_leds> kBlinkLeds[] = {
    {"raspberry", raspberry_blink_leds},
};

constexpr std::string_view kRaspberryKey = "raspberry";
constexpr std::string_view kBlinkOS[] = {"debian", "raspbian", "ubuntu", "kelpos"};
constexpr const char* kLed0 = "led0";

constexpr size_t kMaxTriggerFile = 64u << 10;

template <size_t N>
bool Contains(const std::string_view (&set)[N], std::string_view name) {
    return std::find(std::begin(set), std::end(set), name) != std::end(set);
}

Error NotSupported(const kelpos::APIKelpOSConfig& config) {
    return Error(fmt::format("Failed: OS '{}' not supported", config.Api_Project_OS));
}

// Country codes are two letters (or "00"); anything else could carry text into the file.
bool IsCountryCode(std::string_view code) {
    return code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// 64 hex digits spell the 32 bytes of a WPA key; a passphrase has at most 63 characters and so
// cannot pass.
bool IsHexKey(std::string_view key) {
    return key.size() == 64 && text::IsHex(key);
}

// Quoted as it is, unless a byte could end the line or the string early: then in the hex form
// that wpa_supplicant also accepts, which keeps any SSID usable.
std::string SsidValue(std::string_view ssid) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative, count as
    // below 0x20 and push the name into hex.
    const bool plain = std::none_of(ssid.begin(), ssid.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f || c == '"';
    });
    if (plain) return "\"" + std::string(ssid) + "\"";
    std::string hex;
    // Zero-padded to two digits per byte: a"b becomes 612262 and a newline 0a. The missing quotes
    // tell wpa_supplicant to read hex.
    for (char c : ssid) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return hex;
}

}  // namespace

bool IsSupportedOS(std::string_view os) {
    return Contains(kSupportedOS, os);
}

bool HasNetworkSetup(std::string_view os) {
    return records::Find(kNetworkSetup, os).has_value();
}

Error SetupNetworkFromKelpOSConfig(const kelpos::APIKelpOSConfig& config) {
    const auto op = records::Find(kNetworkSetup, config.Api_Project_OS);
    return op ? (*op)(config) : NotSupported(config);
}

Error ReconfigureNetwork(const kelpos::APIKelpOSConfig& config) {
    const auto op = records::Find(kReconfigureNetwork, config.Api_Project_OS);
    return op ? (*op)(config) : NotSupported(config);
}

Error UpdateDeviceSystem(const kelpos::APIKelpOSConfig& config) {
    const auto op = records::Find(kSystemUpdate, config.Api_Project_OS);
    return op ? (*op)(config) : NotSupported(config);
}

// The model only has to contain "Raspberry"; lookup and handler then use the lower-case family
// key. Another family needs its own test here, a key and a row in kBlinkLeds.
std::pair<std::string, Error> BlinkLeds(std::string_view model, std::string_view os) {
    if (model.find("Raspberry") == std::string_view::npos) {
        return {"", Error(fmt::format("Device Model '{}' not supported", model))};
    }
    const auto op = records::Find(kBlinkLeds, kRaspberryKey);
    if (!op) {
        return {"", Error(fmt::format("Device Model '{}' can not find blink led handler",
                                      kRaspberryKey))};
    }
    return (*op)(kRaspberryKey, os);
}

// Returns an error at the first bad value, so a caller never gets a partial configuration. If the
// list has entries but all are skipped for their SSID, the result still holds the header lines and
// is not "".
Expected<std::string> BuildWpaSupplicantConfig(const kelpos::APISystemNetwork& network) {
    if (!network.WifiNetworks || network.WifiNetworks->empty()) return "";
    std::string text;
    // wpa_supplicant rejects the whole file for an empty country, so leave the line out.
    if (!network.WifiCountry.empty()) {
        if (!IsCountryCode(network.WifiCountry)) {
            return Fail("Wi-Fi country code must be two letters or digits");
        }
        text += "country=" + network.WifiCountry + "\n";
    }
    // wpa_cli reaches wpa_supplicant through this control directory, so reconfigureWifiInterfaces
    // depends on it.
    text += "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\n";
    text += "update_config=1\n";
    for (const kelpos::APIWifi& wifi : *network.WifiNetworks) {
        if (wifi.SSID.empty() || wifi.SSID == "N/A") continue;
        text += "\nnetwork={";
        text += "\n\tssid=" + SsidValue(wifi.SSID);
        if (wifi.Scan_SSID != 0) text += "\n\tscan_ssid=1";
        // The password itself is not written; it only marks the network as protected, and Psk must
        // then hold the derived key. One bad key fails the whole build, not just this network.
        if (!wifi.Password.empty()) {
            // The key is written unquoted, so only the 64-digit form wpa_passphrase gives.
            if (!IsHexKey(wifi.Psk)) {
                return Fail(fmt::format("Wifi {} has no valid WPA key", SsidValue(wifi.SSID)));
            }
            text += "\n\tpsk=" + wifi.Psk;
        } else if (wifi.Security == "NONE") {
            text += "\n\tkey_mgmt=NONE";
        }
        if (wifi.Priority > 0) text += fmt::format("\n\tpriority={}", wifi.Priority);
        text += "\n}";
    }
    return text;
}

Error raspbian_network_setup(const kelpos::APIKelpOSConfig& config) {
    auto text = BuildWpaSupplicantConfig(config.System_Network);
    if (!text) return text.error();
    if (text->empty()) return {};
    // The keys in these files are secrets: readable by root only. Replaced by rename so that
    // wpa_supplicant never reads a half-written file.
    BestEffort(files::WriteFileAtomic(paths::kBootWpaSupplicant, *text, 0600),
               "the copy under /boot is a spare; the live file below is the one that counts");
    return files::WriteFileAtomic(paths::kWpaSupplicant, *text, 0600);
}

// The outcome of wpa_cli is dropped, so a failure on one interface does not stop the others. Wi-Fi
// is recognised by the type text that getIfaceType returns, "Wi-Fi:Ethernet"; the two must change
// together.
void reconfigureWifiInterfaces(const std::string& model,
                               const std::vector<tavrikdevice::NetworkInterface>& ifaces) {
    if (ifaces.empty()) {
        Print("Info: unable to configure network, no Network Interfaces on this device '{}'",
              model);
    } else {
        Print("Info: found {} Network Interfaces on this device '{}'\n", ifaces.size(), model);
    }
    for (const auto& iface : ifaces) {
        if (iface.Type.find("Wi-Fi") != std::string::npos) {
            Print("Info: trying to reconfigure WiFi Network Interface '{}'\n", iface.Name);
            ExecuteCommandOutput("wpa_cli", {}, true, {"-i", iface.Name, "reconfigure"});
        } else {
            Print(
                "Info: trying to reconfigure Network Interface '{}', ignoring not a Wi-Fi "
                "Interface\n",
                iface.Name);
        }
    }
}

// Fails only when the interfaces cannot be listed; success does not say that an interface reloaded
// its configuration.
Error raspbian_reconfigure_network(const kelpos::APIKelpOSConfig& config) {
    auto ifaces = ListDeviceIfaces();
    if (!ifaces) return ifaces.error();
    reconfigureWifiInterfaces(config.Api_Device_Model, *ifaces);
    return {};
}

Error raspbian_system_update(const kelpos::APIKelpOSConfig& config) {
    return Error(fmt::format("Failed OS '{}' atomic updates not supported, use distro tools",
                             config.Api_Project_OS));
}

Error debian_system_update(const kelpos::APIKelpOSConfig& config) {
    return raspbian_system_update(config);
}

Error kelpos_system_update(const kelpos::APIKelpOSConfig& config) {
    return Error(fmt::format("Failed OS '{}' system updates not supported", config.Api_Project_OS));
}

// Blocks its thread for the whole run, hence the task in raspberry_blink_leds: 5 cycles of 1 s on
// and 500 ms off take 7.5 s. The trigger must already be "none", or the kernel may change the
// brightness meanwhile.
void blinkleds(const std::string& trigger_file, const std::string& brightness_file,
               const std::string& on_value, const std::string& off_value, clock::Duration on_time,
               int cycles, const std::string& saved_trigger) {
    auto set = [&](const std::string& value) {
        Error err = files::WriteFile(brightness_file, value, 0644);
        if (err) Print("Error: blink-leds file '{}': {}", brightness_file, err.message());
        return !err;
    };
    for (int i = 0; i < cycles; ++i) {
        if (!set(on_value)) return;
        clock::Sleep(on_time);
        if (!set(off_value)) return;
        clock::Sleep(500ms);
    }
    if (saved_trigger.empty()) return;
    if (Error err = files::WriteFile(trigger_file, saved_trigger, 0644)) {
        Print("Error: blink-leds restore trigger '{}' - file '{}': {}", saved_trigger, trigger_file,
              err.message());
    }
}

std::pair<std::string, Error> raspberry_blink_leds(std::string_view /*key*/, std::string_view os) {
    if (!Contains(kBlinkOS, os)) return {"", Error(fmt::format("OS '{}' not supported", os))};
    if (::access(paths::kLed0Brightness, W_OK) != 0) {
        return {"", Error(fmt::format("Led '{}' can not be blinked: {}", kLed0, ErrnoText(errno)))};
    }
    auto triggers = files::ReadFile(paths::kLed0Trigger, kMaxTriggerFile);
    if (!triggers) {
        return {"", Error(fmt::format("file '{}': {}", paths::kLed0Trigger,
                                      triggers.error().message()))};
    }
    // The active trigger is the one in brackets: "none [mmc0] timer".
    std::string saved;
    if (const size_t open = triggers->find('['); open != std::string::npos) {
        if (const size_t close = triggers->find(']', open + 1); close != std::string::npos) {
            saved = triggers->substr(open + 1, close - open - 1);
        }
    }
    if (Error err = files::WriteFile(paths::kLed0Trigger, "none", 0644)) {
        return {"", Error(fmt::format("file '{}': {}", paths::kLed0Trigger, err.message()))};
    }
    if (Error err = tasks::Go([saved] {
            blinkleds(paths::kLed0Trigger, paths::kLed0Brightness, "1", "0",
                      std::chrono::seconds(1), 5, saved);
        })) {
        BestEffort(files::WriteFile(paths::kLed0Trigger, saved, 0644),
                   "the failure to blink is what the job reports");
        return {"", std::move(err)};
    }
    return {kLed0, {}};
}

}  // namespace tavriksystem

namespace managersystem {

// An OS outside the set, such as ubuntu, gets success with nothing done; UpdateDeviceSystem below
// returns an error for it instead.
Error ReconfigureNetwork(const kelpos::APIKelpOSConfig& config) {
    if (!tavriksystem::IsSupportedOS(config.Api_Project_OS)) return {};
    return tavriksystem::ReconfigureNetwork(config);
}

Error UpdateDeviceSystem(const kelpos::APIKelpOSConfig& config) {
    if (!tavriksystem::IsSupportedOS(config.Api_Project_OS)) {
        return Error(fmt::format("failed OS '{}' is not supported", config.Api_Project_OS));
    }
    return tavriksystem::UpdateDeviceSystem(config);
}

// The short model of a Raspberry device still contains "Raspberry", which the inner function looks
// for. Other recognised models, such as "QEMU", pass here and are refused there.
std::pair<std::string, Error> BlinkLeds(std::string_view model, std::string_view os) {
    const std::string short_model = arch::GetDeviceShortModel(model);
    if (short_model == "N/A") return {"", Error("Operation Not Supported unrecognized device")};
    return tavriksystem::BlinkLeds(short_model, os);
}

}  // namespace managersystem

}  // namespace kelposmgr
