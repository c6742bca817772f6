#include "actions/settings_deploy.hpp"

#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "actions/app_units.hpp"
#include "actions/reporting.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "config/markers.hpp"
#include "records/network_revert.hpp"
#include "records/tavrikapi.hpp"
#include "system/exec.hpp"
#include "system/osvariants.hpp"

namespace kelposmgr {

namespace manageractions {
namespace {

using kelpos::NetworkRevert;
using tavrikapi::ActionStatusLabel;
using Steady = std::chrono::steady_clock;

// Deployments one at a time: each works on a copy of the configuration, and a Wi-Fi change
// must be kept or undone before the next one takes the networks in force as its previous.
std::mutex& DeploymentMutex() {
    static std::mutex mutex;
    return mutex;
}

// While the cloud has not answered, the status report is made again after these pauses.
constexpr Steady::duration kFirstProbePause = std::chrono::seconds(5);
constexpr Steady::duration kLongestProbePause = std::chrono::seconds(30);

std::string Hex(std::string_view data) {
    std::string hex;
    hex.reserve(data.size() * 2);
    for (char c : data) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return hex;
}

Expected<std::string> Unhex(std::string_view hex) {
    if (hex.empty()) return std::string();
    if (hex.size() % 2 != 0 || !text::IsHex(hex)) return Fail("not a hexadecimal text");
    std::string data;
    data.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned byte = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
        data += static_cast<char>(byte);
    }
    return data;
}

// A supplicant file as it is: whether it is there, and its bytes in hex.
Error ReadSupplicant(const char* path, bool& had, std::string& hex) {
    auto data = files::ReadFile(path);
    if (!data) {
        if (data.error().kind() == ErrorKind::NotFound) return {};
        return data.error();
    }
    had = true;
    hex = Hex(*data);
    return {};
}

Error RestoreSupplicant(const char* path, bool had, std::string_view hex) {
    if (!had) {
        if (::unlink(path) != 0 && errno != ENOENT) return PathError("remove", path, errno);
        return {};
    }
    auto data = Unhex(hex);
    if (!data) return Error(fmt::format("{}: {}", path, data.error().message()));
    return files::WriteFileAtomic(path, *data, 0600);
}

// The previous configuration holds the networks' keys: root's alone, like the configuration.
Error SaveRevert(const NetworkRevert& record) {
    auto text = json::Marshal(record);
    if (!text) return text.error();
    files::MakeDirs(paths::kNetworkRevertDir, 0700);
    return files::WriteFileAtomic(paths::kNetworkRevertFile, *text, 0600);
}

void DropRevert() {
    if (::unlink(paths::kNetworkRevertFile) != 0 && errno != ENOENT) {
        Print("Error: Update Network: {}\n",
              PathError("remove", paths::kNetworkRevertFile, errno).message());
    }
}

// The previous networks and supplicant files, on disk before the new ones are written.
Expected<NetworkRevert> KeepPreviousNetwork(const APIActionDeviceJob& job,
                                            const kelpos::APIKelpOSConfig& config) {
    NetworkRevert record;
    record.Job = job;
    record.Networks = config.System_Network;
    if (Error err =
            ReadSupplicant(paths::kWpaSupplicant, record.Had_Supplicant, record.Supplicant)) {
        return Fail(err);
    }
    if (Error err = ReadSupplicant(paths::kBootWpaSupplicant, record.Had_Boot_Supplicant,
                                   record.Boot_Supplicant)) {
        return Fail(err);
    }
    if (Error err = SaveRevert(record)) return Fail(err);
    return record;
}

// Puts the previous networks back (files, configuration), reconfigures and reports the job
// FAILED; the report waits in the outbox until the cloud answers.
void RevertNetwork(ManagerAction& action, const NetworkRevert& record) {
    Print(
        "Warning: Update Network: no answer from the cloud on the new networks within {} s, "
        "restoring the previous ones\n",
        std::chrono::duration_cast<std::chrono::seconds>(action.network_revert()).count());
    if (Error err =
            RestoreSupplicant(paths::kWpaSupplicant, record.Had_Supplicant, record.Supplicant)) {
        Print("Error: Update Network: {}\n", err.message());
    }
    BestEffort(RestoreSupplicant(paths::kBootWpaSupplicant, record.Had_Boot_Supplicant,
                                 record.Boot_Supplicant),
               "the copy under /boot is a spare; the live file above is the one that counts");
    if (Error err = action.ApplyConfig(
            [&](kelpos::APIKelpOSConfig& shared) { shared.System_Network = record.Networks; })) {
        Print("Error: failed to save configuration: {}\n", err.message());
    }
    if (Error err = managersystem::ReconfigureNetwork(*action.Config())) {
        Print("Update Network: previous network configuration deployment failed: {}\n",
              err.message());
    } else {
        Print("Update Network: previous network configuration scheduleted to be deployed\n");
    }

    APIActionDeviceJob result =
        record.Result.Api_Project_Action.empty() ? StartResult(record.Job) : record.Result;
    result.Api_Project_Action_Http_Code = 500;
    result.Api_Project_Action_Status = ActionStatusLabel("failed");
    result.Api_Project_Action_Progress.Result = "FAILED";
    std::vector<std::string> reasons{std::string(kNetworkRevertedMessage)};
    reasons.insert(reasons.end(), record.Failures.begin(), record.Failures.end());
    result.Api_Project_Action_Message = fmt::format("{}", fmt::join(reasons, "; "));
    ScheduleFeedback(action, nullptr, "", record.Job, result);
    DropRevert();
}

// Waits for an answer of the cloud after seen, until deadline: the status report every
// result ends with, made at once when probe_now and then again after growing pauses, and any
// other report or publication of the service meanwhile. Kept: the result is published as
// usual. Otherwise the change is undone.
void WatchNetworkChange(ManagerAction& action, const NetworkRevert& record, uint64_t seen,
                        Steady::time_point deadline, bool probe_now) {
    bool answered = false;
    Steady::duration pause = kFirstProbePause;
    for (bool probe = probe_now; !answered; probe = true) {
        if (probe) DeviceUpdateHTTPBackend(action, nullptr, "");  // its answer is counted
        const auto next = std::min(Steady::now() + pause, deadline);
        answered = CloudAnswered().WaitBeyond(seen, next);
        if (!answered && next >= deadline) break;
        pause = std::min(pause * 2, kLongestProbePause);
    }
    if (!answered) {
        RevertNetwork(action, record);
        return;
    }
    Print("Info: Update Network: the cloud answers on the new networks, keeping them\n");
    DropRevert();
    // a restart before the result was built left nothing to report here
    if (record.Result.Api_Project_Action.empty()) return;
    deviceUpdatePubSub(action, record.Job, record.Result);
    action.WakeWorker();
}

}  // namespace

// The table is static because the returned span only points at it; a plain local array would be
// gone once the function returns.
std::span<const HandlerRow> SettingsHandlers() {
    static constexpr HandlerRow rows[] = {
        {"deploy-system-settings", DeviceUpdateSettings},
    };
    return rows;
}

int DeviceUpdateSettings(ManagerAction& action, APIActionDeviceJob* job) {
    // The lambda captures a copy of the job, because the task may run after this handler has
    // returned and the caller's pointer may no longer be valid.
    if (job == nullptr) return 400;
    return StartActionTask(action, *job,
                           [job = *job](ManagerAction& a) { deviceSetSettings(a, job); });
}

void deviceSetSettings(ManagerAction& action, const APIActionDeviceJob& job) {
    std::lock_guard one(DeploymentMutex());
    APIActionDeviceJob result = StartResult(job);
    result.Api_Project_Action_Status = ActionStatusLabel("deploying");
    std::vector<std::string> failures;

    const bool rename = job.Api_Device_Name.size() > kMinDeviceNameLength;
    std::optional<std::future<Error>> hostname;
    if (rename) {
        auto started = managersystem::SetHostName(job.Api_Device_Name);
        if (started) {
            hostname = std::move(*started);
        } else {
            Print("Deploy Hostname: {}\n", started.error().message());
            failures.push_back(started.error().message());
        }
    }

    // The deployment works on a copy; its fields reach the shared record in one saved change.
    kelpos::APIKelpOSConfig next = *action.Config();
    const auto& settings = job.Api_Device_System_Settings;
    auto env_failed = [&](const Error& err) {
        Print("Deploy Env: {}\n", err.message());
        failures.push_back(err.message());
    };
    if (Error err = config::UpdateProjectEnv(settings.Api_Project_Env_Vars, next)) env_failed(err);
    if (Error err = config::UpdateDeviceEnv(settings.Api_Device_Env_Vars, next)) env_failed(err);
    // A device that reached the cloud keeps its previous networks until the new ones prove
    // to reach it too.
    std::optional<NetworkRevert> revert;
    const bool reachable = !RetryDeviceStatus();
    auto keep_previous = [&](const kelpos::APIKelpOSConfig& current) {
        if (!reachable || !tavriksystem::HasNetworkSetup(current.Api_Project_OS)) return;
        auto kept = KeepPreviousNetwork(job, current);
        if (!kept) {
            // as without a reachable cloud: applied, only not undone
            Print(
                "Warning: Update Network: the previous network configuration cannot be kept, "
                "the change will not be undone: {}\n",
                kept.error().message());
            return;
        }
        revert = std::move(*kept);
    };
    if (Error err =
            config::UpdateDeviceNetwork(settings.System_Network, next, failures, keep_previous)) {
        Print("Deploy Network: {}\n", err.message());
        // the live supplicant file was not replaced: nothing to undo
        if (revert) DropRevert();
        revert.reset();
    }
    const uint64_t answers = CloudAnswered().Seen();
    const Steady::time_point revert_at = Steady::now() + action.network_revert();

    clock::Sleep(kSettingsDelay);
    if (hostname) {
        if (Error err = hostname->get()) failures.push_back(err.message());
    }

    Error saved = action.ApplyConfig([&](kelpos::APIKelpOSConfig& shared) {
        shared.Api_Project_Env_Vars = next.Api_Project_Env_Vars;
        shared.Api_Device_Env_Vars = next.Api_Device_Env_Vars;
        shared.System_Network = next.System_Network;
        if (rename) BestEffort(config::UpdateKelpOSConfigHostName(shared), "it never fails");
    });
    if (saved) {
        Print("Error: failed to save configuration: {}\n", saved.message());
        failures.push_back(fmt::format("failed to save configuration: {}", saved.message()));
    }
    action.ReloadConfig();

    if (failures.empty()) {
        result.Api_Project_Action_Progress.Result = "SUCCESS";
        result.Api_Project_Action_Message = "Deploy Settings: applied";
    } else {
        result.Api_Project_Action_Http_Code = 500;
        result.Api_Project_Action_Status = ActionStatusLabel("failed");
        result.Api_Project_Action_Progress.Result = "FAILED";
        result.Api_Project_Action_Message =
            fmt::format("Deploy Settings: failed: {}", fmt::join(failures, "; "));
    }
    if (!revert) {
        ScheduleFeedback(action, nullptr, "", job, result);
        return;
    }
    revert->Result = result;
    revert->Failures = failures;
    BestEffort(SaveRevert(*revert),
               "a restart before the answer then only undoes the change, without this report");
    WatchNetworkChange(action, *revert, answers, revert_at, true);
}

int64_t ResumeNetworkWatch(ManagerAction& action) {
    auto text = files::ReadFile(paths::kNetworkRevertFile);
    if (!text) {
        if (text.error().kind() != ErrorKind::NotFound) {
            Print("Error: Update Network: {}\n", text.error().message());
        }
        return 0;
    }
    NetworkRevert record;
    if (Error err = json::Unmarshal(*text, record);
        err || record.Version != kelpos::kNetworkRevertVersion) {
        Print("Error: Update Network: dropped {}: {}\n", paths::kNetworkRevertFile,
              err ? err.message() : "unknown version " + std::to_string(record.Version));
        DropRevert();
        return 0;
    }
    Print("Info: Update Network: the networks of '{}' wait for the cloud to answer\n",
          tavrikdevice::ActionJobKey(record.Job.Api_Project_Action,
                                     record.Job.Api_Project_Action_Id, clock::Now()));
    // counted from now: whatever answers from here on, the start-up report first, keeps them
    const uint64_t answers = CloudAnswered().Seen();
    const Steady::time_point revert_at = Steady::now() + action.network_revert();
    if (Error err = action.Go([record, answers, revert_at](ManagerAction& a) {
            std::lock_guard one(DeploymentMutex());
            WatchNetworkChange(a, record, answers, revert_at, false);
        })) {
        Print("Error: Update Network: {}\n", err.message());
        return 0;
    }
    // a restart before the result was built leaves the job to the report of cut-off jobs
    return record.Result.Api_Project_Action.empty() ? 0 : record.Job.Api_Project_Action_Id;
}

}  // namespace manageractions

namespace config {

Error UpdateEnv(const kelpos::StringMap& vars, kelpos::StringMap& target) {
    if (vars.empty()) return {};
    if (vars.size() > kMaxEnvVars) {
        return Error(fmt::format("ignoring Environment, max length is {} envs", kMaxEnvVars));
    }
    if (vars.size() == 1 && vars.begin()->first == "N/A") {
        target.clear();
        return {};
    }
    for (const auto& [name, value] : vars) {
        if (name.size() > kMaxEnvLength || value.size() > kMaxEnvLength) {
            return Error(
                fmt::format("ignoring Environment, value too long, max length {}", kMaxEnvLength));
        }
    }
    // What deployments would refuse is never saved: every later deployment, start and rollback
    // of every app would fail on it. The other entries are applied.
    kelpos::StringMap accepted;
    std::vector<std::string> refused;
    for (const auto& [name, value] : vars) {
        if (Error err = manageractions::CheckVariable(name, value)) {
            std::string shown = name;
            std::replace_if(shown.begin(), shown.end(),
                            [](char c) { return text::HasControl(std::string_view(&c, 1)); }, '?');
            refused.push_back(fmt::format("ignoring Environment '{}': {}", shown, err.message()));
        } else {
            accepted.emplace(name, value);
        }
    }
    target = std::move(accepted);
    if (!refused.empty()) return Error(fmt::format("{}", fmt::join(refused, "; ")));
    return {};
}

Error UpdateProjectEnv(const kelpos::StringMap& vars, kelpos::APIKelpOSConfig& config) {
    return UpdateEnv(vars, config.Api_Project_Env_Vars);
}

Error UpdateDeviceEnv(const kelpos::StringMap& vars, kelpos::APIKelpOSConfig& config) {
    return UpdateEnv(vars, config.Api_Device_Env_Vars);
}

kelpos::APISystemNetwork NewWifiNetwork(const tavrikdevice::APISystemNetwork& job) {
    kelpos::APISystemNetwork network;
    network.WifiCountry = job.WifiCountry;
    // The list is created even when the job has no entries, so the loop can append to it;
    // PatchWifiNetwork later removes a list that ends up empty.
    network.WifiNetworks.emplace();
    for (const auto& entry : job.WifiNetworks) {
        kelpos::APIWifi wifi;
        wifi.SSID = entry.SSID;
        wifi.Scan_SSID = entry.Scan_SSID;
        wifi.Password = entry.Password;
        wifi.Psk = entry.Psk;
        wifi.Security = entry.Security;
        wifi.Priority = entry.Priority;
        wifi.Fallback = entry.Fallback;
        network.WifiNetworks->push_back(std::move(wifi));
    }
    return network;
}

Error UpdateDeviceNetwork(const tavrikdevice::APISystemNetwork& job,
                          kelpos::APIKelpOSConfig& config, std::vector<std::string>& failures,
                          const BeforeNetworkWrite& before_write) {
    const auto& entries = job.WifiNetworks;
    if (entries.size() > kMaxWifiNetworks) {
        // Left untouched, but asked for: a refusal.
        const std::string why =
            fmt::format("ignoring Wifi Networks, max length is {} networks", kMaxWifiNetworks);
        failures.push_back(why);
        return Error(why);
    }
    if (entries.empty()) return {};
    if (entries.size() == 1 && (entries[0].SSID.empty() || entries[0].SSID == "N/A")) return {};

    kelpos::APISystemNetwork network = NewWifiNetwork(job);
    for (auto& why : managersystem::PatchWifiNetwork(network)) failures.push_back(std::move(why));
    if (network == config.System_Network) {
        Print("Update Network: nothing to do same configuration\n");
        return {};
    }
    if (before_write) before_write(config);
    config.System_Network = std::move(network);
    if (Error err = WriteDiskNetworkConfig(config)) {
        Print("Setting up Network Configuration failed: {}\n", err.message());
        // Without a network-setup operation the networks are only recorded, as intended there.
        if (tavriksystem::HasNetworkSetup(config.Api_Project_OS)) failures.push_back(err.message());
        return err;
    }
    if (Error err = managersystem::ReconfigureNetwork(config)) {
        Print("Update Network: new network configuration deployment failed: {}\n", err.message());
    } else {
        Print("Update Network: new network configuration scheduleted to be deployed\n");
    }
    return {};
}

Error WriteDiskNetworkConfig(const kelpos::APIKelpOSConfig& config) {
    if (!tavriksystem::IsSupportedOS(config.Api_Project_OS)) {
        return Error(fmt::format("failed OS '{}' is not supported", config.Api_Project_OS));
    }
    return tavriksystem::SetupNetworkFromKelpOSConfig(config);
}

}  // namespace config

namespace managersystem {

std::vector<std::string> PatchWifiNetwork(kelpos::APISystemNetwork& network) {
    // The single network is cleared even when there is no list to normalise.
    network.Wifi = {};
    std::vector<std::string> refused;
    if (!network.WifiNetworks) return refused;
    std::vector<kelpos::APIWifi> kept;
    std::set<std::string, std::less<>> seen;
    for (auto& wifi : *network.WifiNetworks) {
        // These entries are dropped silently, since they ask for nothing new; only entries refused
        // below yield a reason.
        if (wifi.SSID.empty() || wifi.SSID == "N/A" || seen.contains(wifi.SSID)) continue;
        Error err;
        if (wifi.SSID.size() > kMaxSsidLength) {
            err = Error(fmt::format("Wifi '{}' SSID length is not valid", wifi.SSID));
        } else {
            err = patchwifipassword(wifi);
        }
        if (err) {
            Print("Error: {}\n", err.message());
            Print("Error: Wifi '{}' ignoring\n", wifi.SSID);
            refused.push_back(err.message());
            continue;
        }
        // An SSID counts as seen only once its entry is accepted. If "home" comes first with a
        // 5-byte password and again with a valid one, the first is refused and the second is kept.
        seen.insert(wifi.SSID);
        kept.push_back(std::move(wifi));
    }
    // An absent list and an empty one compare as different, so "no networks" is stored in one form
    // only, as absent.
    if (kept.empty()) {
        network.WifiNetworks.reset();
    } else {
        network.WifiNetworks = std::move(kept);
    }
    return refused;
}

Error patchwifipassword(kelpos::APIWifi& wifi) {
    // This precedes the password checks so that it also applies to open networks, which return
    // early.
    if (wifi.Fallback == "true") wifi.Priority = 0;
    if (wifi.Password.empty() || wifi.Password == "N/A") {
        wifi.Security = "NONE";
        wifi.Password.clear();
        return {};
    }
    // WPA passphrases have 8 to 63 characters; checking first gives a clear reason and avoids
    // running the program for nothing.
    if (wifi.Password.size() < kMinWifiPassword || wifi.Password.size() > kMaxWifiPassword) {
        return Error(fmt::format("Wifi '{}' Password length is not valid", wifi.SSID));
    }
    // The output holds the password in clear: it is parsed, never printed.
    const auto run = ExecuteCommandOutput(WpaPassphrasePath(), {wifi.SSID, wifi.Password});
    if (run.stdout_data.empty()) {
        return Error(fmt::format("Wifi '{}' Not able to generate WPA KEY", wifi.SSID));
    }
    // Three outcomes are told apart: a key replaces Psk, an empty string (malformed line) refuses
    // the entry, and nullopt (no key line) leaves the Psk that came with the job, which the next
    // check requires to be non-empty.
    if (auto psk = ParseWpaPassphraseOutput(run.stdout_data)) {
        if (psk->empty()) {
            return Error(fmt::format("Wifi '{}' Not able to generate WPA KEY", wifi.SSID));
        }
        wifi.Psk = std::move(*psk);
    }
    if (wifi.Psk.empty()) {
        return Error(fmt::format("Wifi '{}' Not able to generate and read WPA KEY", wifi.SSID));
    }
    wifi.Security = "WPA-WPA2";
    return {};
}

// With the lines `#psk="secret123"` and `psk=0a1b`, the first is skipped because it contains
// "#psk=", and the second splits into "psk" and "0a1b", so "0a1b" is returned. A line `psk=0a=1b`
// has three parts and gives "".
std::optional<std::string> ParseWpaPassphraseOutput(std::string_view out) {
    for (std::string_view line : text::Split(out, '\n')) {
        if (line.find("psk=") == std::string_view::npos) continue;
        if (line.find("#psk=") != std::string_view::npos) continue;
        const auto parts = text::Split(text::TrimSpace(line), '=');
        if (parts.size() != 2 || parts[1].empty()) return std::string();
        return std::string(parts[1]);
    }
    return std::nullopt;
}

bool IsValidHostName(std::string_view name) {
    constexpr size_t kMaxHostName = 64;
    constexpr size_t kMaxLabel = 63;
    if (name.empty() || name.size() > kMaxHostName) return false;
    for (std::string_view label : text::Split(name, '.')) {
        if (label.empty() || label.size() > kMaxLabel) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        // The ranges are spelled out so that the answer does not depend on the locale, as
        // isalnum's would; bytes outside ASCII are refused.
        const bool plain = std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-';
        });
        if (!plain) return false;
    }
    return true;
}

// Text after the star is lost: "cam-*-x" with number 42 becomes "cam-42". A name without a star is
// returned unchanged and the number is ignored.
std::string ExpandHostName(std::string_view name, unsigned number) {
    const size_t star = name.find('*');
    if (star == std::string_view::npos) return std::string(name);
    return fmt::format("{}{}", name.substr(0, star), number);
}

// The seed is the current time, so the number helps to tell devices apart but is neither
// unpredictable nor guaranteed to be unique.
unsigned RandomHostNumber() {
    const auto seed = std::chrono::system_clock::now().time_since_epoch().count();
    std::mt19937_64 generator(static_cast<uint64_t>(seed));
    return std::uniform_int_distribution<unsigned>(0, 99999)(generator);
}

Expected<std::future<Error>> SetHostName(std::string name) {
    std::promise<Error> outcome;
    if (name.empty()) {
        // The value is set before the future is taken, so the caller's get() returns success at
        // once.
        outcome.set_value({});
        return outcome.get_future();
    }
    // Expansion must come before the check, because IsValidHostName refuses "*".
    name = ExpandHostName(name, RandomHostNumber());
    // It becomes hostname's argument and a line of /etc/hostname: only a plain host name may.
    if (!IsValidHostName(name)) {
        return Fail(fmt::format("Hostname '{}' is not a valid host name", name));
    }
    Print("Setting hostname to '{}'\n", name);
    // A failed write does not stop the rename. The error is held and joined with the program's
    // own, so the caller learns of both.
    Error written = files::WriteFileAtomic(paths::kHostnameFile, name + "\n", 0644);

    // A promise cannot be copied, so it is shared between the task and the failure path below, and
    // it outlives this function for as long as the task holds it.
    auto shared = std::make_shared<std::promise<Error>>(std::move(outcome));
    auto future = shared->get_future();
    Error started = tasks::Go([shared, name, written] {
        Error ran = executeSetHostName(name);
        if (written && ran) {
            shared->set_value(Error(written.message() + "; " + ran.message()));
        } else {
            shared->set_value(written ? written : ran);
        }
    });
    if (started) {
        // Without a value from here, a promise dropped unset would make the caller's get() throw
        // broken_promise instead of returning an error.
        shared->set_value(Error(fmt::format("failed to set hostname: {}", started.message())));
    }
    return future;
}

Error executeSetHostName(const std::string& name) {
    const auto run = ExecuteCommandOutput("hostname", {name});
    if (!run.stderr_data.empty()) {
        Print("Error: failed to set hostname: {}\n", run.stderr_data);
    }
    if (!run.stdout_data.empty()) {
        Print("Hostname: change HostName Output: {}\n", run.stdout_data);
    }
    // Any text on stderr counts as failure, whatever run.error says, and is preferred as the
    // reason because it is the program's own explanation.
    if (!run.stderr_data.empty()) {
        return Error(fmt::format("failed to set hostname: {}", text::TrimSpace(run.stderr_data)));
    }
    if (run.error) return Error(fmt::format("failed to set hostname: {}", run.error.message()));
    return {};
}

}  // namespace managersystem

}  // namespace kelposmgr
