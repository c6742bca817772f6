#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/handlers.hpp"
#include "actions/manager_action.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "records/kelpos.hpp"
#include "records/tavrikdevice.hpp"

// "deploy-system-settings": host name, project and device environment variables and Wi-Fi
// networks. The checks and the normalisation are plain functions of records; the effects (the
// hostname and wpa_passphrase programs, /etc/hostname, the supplicant files, the saved
// configuration) stay in the few operations that need them.
namespace kelposmgr {

namespace manageractions {

// Pause between the host name change and reading the name back into the configuration; the
// hostname program's outcome is collected at its end.
inline constexpr clock::Duration kSettingsDelay = std::chrono::seconds(3);
// Device names of this length or shorter are ignored.
inline constexpr size_t kMinDeviceNameLength = 3;

// The rows of this module's actions.
std::span<const HandlerRow> SettingsHandlers();

// Starts deviceSetSettings as a task and returns 200 (500 with a report when it cannot start).
int DeviceUpdateSettings(ManagerAction& action, APIActionDeviceJob* job);

// Applies the job's settings, saves the configuration and reports the outcome: "SUCCESS"
// when everything requested was applied, otherwise "FAILED" with every reason. One deployment
// runs at a time. When it rewrites the Wi-Fi supplicant configuration of a device that reached
// the cloud, the previous configuration is kept on disk first, and the change is undone unless
// the cloud answers within the service's network_revert() after the reconfiguration: then the
// job is reported FAILED with kNetworkRevertedMessage.
void deviceSetSettings(ManagerAction& action, const APIActionDeviceJob& job);

inline constexpr std::string_view kNetworkRevertedMessage =
    "network change reverted: the cloud was not reachable on the new networks";

// At start: a Wi-Fi change whose watch a restart cut short is watched again, for a whole
// network_revert() from now, and kept or undone as above. Returns the job whose result the
// watch reports then (0: none), which is therefore not a job the restart cut off.
int64_t ResumeNetworkWatch(ManagerAction& action);

}  // namespace manageractions

namespace config {

inline constexpr size_t kMaxEnvVars = 20;
inline constexpr size_t kMaxEnvLength = 5120;
inline constexpr size_t kMaxWifiNetworks = 5;

// The configuration's dictionary replaced by the job's (no merging); an absent or empty job
// dictionary changes nothing, a single "N/A" entry empties it. On failure nothing changes.
Error UpdateEnv(const kelpos::StringMap& vars, kelpos::StringMap& target);
Error UpdateProjectEnv(const kelpos::StringMap& vars, kelpos::APIKelpOSConfig& config);
Error UpdateDeviceEnv(const kelpos::StringMap& vars, kelpos::APIKelpOSConfig& config);

// The configuration's network record for the job's networks, before normalisation: country and
// the configured fields of each entry, in order.
kelpos::APISystemNetwork NewWifiNetwork(const tavrikdevice::APISystemNetwork& job);

// Called with the configuration as it is, just before the supplicant configuration is
// rewritten.
using BeforeNetworkWrite = std::function<void(const kelpos::APIKelpOSConfig&)>;

// Replaces the configuration's networks by the job's normalised ones, writes the supplicant
// configuration and reconfigures the network, unless nothing changed. Returns the error the
// deployment prints; failures gets what the report must carry (refused entries, too many
// networks, a failed supplicant write on an OS that has one).
Error UpdateDeviceNetwork(const tavrikdevice::APISystemNetwork& job,
                          kelpos::APIKelpOSConfig& config, std::vector<std::string>& failures,
                          const BeforeNetworkWrite& before_write = {});

// The supplicant configuration of the OS variant; "failed OS '<os>' is not supported" outside
// the OS variants whose settings may be deployed.
Error WriteDiskNetworkConfig(const kelpos::APIKelpOSConfig& config);

}  // namespace config

namespace managersystem {

inline constexpr size_t kMaxSsidLength = 32;
inline constexpr size_t kMinWifiPassword = 8;
inline constexpr size_t kMaxWifiPassword = 63;

// Normalises the networks in place: the single network cleared, entries without a usable SSID,
// repeated SSIDs and entries whose key cannot be made dropped. Returns why each entry that was
// asked for was refused (SSID too long, password, key).
std::vector<std::string> PatchWifiNetwork(kelpos::APISystemNetwork& network);
// Security and key of one network from its password; the key comes from wpa_passphrase.
Error patchwifipassword(kelpos::APIWifi& wifi);
// The key in wpa_passphrase's output: the first "psk=" line that is not the commented
// passphrase, as "psk=<key>". nullopt when there is no such line, "" when the line is not of
// that form.
std::optional<std::string> ParseWpaPassphraseOutput(std::string_view out);

// Labels of letters, digits and "-" (not first or last), 1 to 63 bytes each, joined by dots,
// at most 64 bytes in all: nothing hostname or /etc/hostname could read as more than a name.
bool IsValidHostName(std::string_view name);
// A name with "*": the text before the first "*" followed by number.
std::string ExpandHostName(std::string_view name, unsigned number);
// A pseudo-random number from 0 to 99999 for ExpandHostName.
unsigned RandomHostNumber();

// Expands and checks the name, writes /etc/hostname and starts the hostname program as a task.
// Returns the outcome of both, ready once the task has ended, or the refusal of the name.
// An empty name does nothing.
Expected<std::future<Error>> SetHostName(std::string name);
// Runs "hostname <name>" and prints what it said; fails when it failed or complained.
Error executeSetHostName(const std::string& name);

}  // namespace managersystem

}  // namespace kelposmgr
