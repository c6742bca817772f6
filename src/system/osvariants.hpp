#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "records/kelpos.hpp"
#include "records/tavrikdevice.hpp"

// Operations whose work differs between device operating systems, chosen from const tables
// keyed by the configuration's Api_Project_OS or by the device-model family.
namespace kelposmgr {

namespace tavriksystem {

using system_network_setup = Error (*)(const kelpos::APIKelpOSConfig&);
using system_reconfigure_network = Error (*)(const kelpos::APIKelpOSConfig&);
using system_update = Error (*)(const kelpos::APIKelpOSConfig&);
// (family key, OS name) -> (LED name, error)
using system_blink_leds = std::pair<std::string, Error> (*)(std::string_view, std::string_view);

// "raspbian", "debian" and "kelpos": the OS variants whose settings may be deployed.
bool IsSupportedOS(std::string_view os);
// True when the OS variant has a network-setup operation (writes the Wi-Fi supplicant file).
bool HasNetworkSetup(std::string_view os);

// Dispatch on Api_Project_OS; "Failed: OS '<os>' not supported" without a variant.
Error SetupNetworkFromKelpOSConfig(const kelpos::APIKelpOSConfig& config);
Error ReconfigureNetwork(const kelpos::APIKelpOSConfig& config);
Error UpdateDeviceSystem(const kelpos::APIKelpOSConfig& config);

// Blinks the LED of a model of the "raspberry" family; returns the LED's name.
std::pair<std::string, Error> BlinkLeds(std::string_view model, std::string_view os);

// The wpa_supplicant configuration for the configured Wi-Fi networks, "" when there are none.
// Values that could change what the file does are refused or written in hex (SSIDs).
Expected<std::string> BuildWpaSupplicantConfig(const kelpos::APISystemNetwork& network);

// Variants.
Error raspbian_network_setup(const kelpos::APIKelpOSConfig& config);
Error raspbian_reconfigure_network(const kelpos::APIKelpOSConfig& config);
Error raspbian_system_update(const kelpos::APIKelpOSConfig& config);
Error debian_system_update(const kelpos::APIKelpOSConfig& config);
Error kelpos_system_update(const kelpos::APIKelpOSConfig& config);
std::pair<std::string, Error> raspberry_blink_leds(std::string_view key, std::string_view os);

// Asks wpa_supplicant to reread its configuration on every Wi-Fi interface of the list.
void reconfigureWifiInterfaces(const std::string& model,
                               const std::vector<tavrikdevice::NetworkInterface>& ifaces);

// Blinks `cycles` times (on for on_time, off for 500 ms), then restores the saved trigger.
void blinkleds(const std::string& trigger_file, const std::string& brightness_file,
               const std::string& on_value, const std::string& off_value, clock::Duration on_time,
               int cycles, const std::string& saved_trigger);

}  // namespace tavriksystem

namespace managersystem {

// Makes the network pick up the Wi-Fi configuration on the OS variants whose settings may be
// deployed; success without doing anything on the others. Started as a task when the network
// seems unreachable, and after a settings deployment.
Error ReconfigureNetwork(const kelpos::APIKelpOSConfig& config);
// The OS variant's system update on the OS variants whose settings may be deployed;
// "failed OS '<os>' is not supported" on the others.
Error UpdateDeviceSystem(const kelpos::APIKelpOSConfig& config);

// BlinkLeds of tavriksystem for the model's short model; unrecognised models are refused.
std::pair<std::string, Error> BlinkLeds(std::string_view model, std::string_view os);

}  // namespace managersystem

}  // namespace kelposmgr
