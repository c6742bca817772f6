#include "actions/settings_deploy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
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
#include "records/tavrikapi.hpp"
#include "system/exec.hpp"
#include "system/osvariants.hpp"

namespace kelposmgr {

namespace manageractions {
namespace {

using tavrikapi::ActionStatusLabel;

}  // namespace

std::span<const HandlerRow> SettingsHandlers() {
    static constexpr HandlerRow rows[] = {
        {"deploy-system-settings", DeviceUpdateSettings},
    };
    return rows;
}

int DeviceUpdateSettings(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    return StartActionTask(action, *job,
                           [job = *job](ManagerAction& a) { deviceSetSettings(a, job); });
}

void deviceSetSettings(ManagerAction& action, const APIActionDeviceJob& job) {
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
    if (Error err = config::UpdateDeviceNetwork(settings.System_Network, next, failures)) {
        Print("Deploy Network: {}\n", err.message());
    }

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
    ScheduleFeedback(action, nullptr, "", job, result);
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
                          kelpos::APIKelpOSConfig& config, std::vector<std::string>& failures) {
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
    network.Wifi = {};
    std::vector<std::string> refused;
    if (!network.WifiNetworks) return refused;
    std::vector<kelpos::APIWifi> kept;
    std::set<std::string, std::less<>> seen;
    for (auto& wifi : *network.WifiNetworks) {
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
        seen.insert(wifi.SSID);
        kept.push_back(std::move(wifi));
    }
    if (kept.empty()) {
        network.WifiNetworks.reset();
    } else {
        network.WifiNetworks = std::move(kept);
    }
    return refused;
}

Error patchwifipassword(kelpos::APIWifi& wifi) {
    if (wifi.Fallback == "true") wifi.Priority = 0;
    if (wifi.Password.empty() || wifi.Password == "N/A") {
        wifi.Security = "NONE";
        wifi.Password.clear();
        return {};
    }
    if (wifi.Password.size() < kMinWifiPassword || wifi.Password.size() > kMaxWifiPassword) {
        return Error(fmt::format("Wifi '{}' Password length is not valid", wifi.SSID));
    }
    // The output holds the password in clear: it is parsed, never printed.
    const auto run = ExecuteCommandOutput(WpaPassphrasePath(), {wifi.SSID, wifi.Password});
    if (run.stdout_data.empty()) {
        return Error(fmt::format("Wifi '{}' Not able to generate WPA KEY", wifi.SSID));
    }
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
        const bool plain = std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-';
        });
        if (!plain) return false;
    }
    return true;
}

std::string ExpandHostName(std::string_view name, unsigned number) {
    const size_t star = name.find('*');
    if (star == std::string_view::npos) return std::string(name);
    return fmt::format("{}{}", name.substr(0, star), number);
}

unsigned RandomHostNumber() {
    const auto seed = std::chrono::system_clock::now().time_since_epoch().count();
    std::mt19937_64 generator(static_cast<uint64_t>(seed));
    return std::uniform_int_distribution<unsigned>(0, 99999)(generator);
}

Expected<std::future<Error>> SetHostName(std::string name) {
    std::promise<Error> outcome;
    if (name.empty()) {
        outcome.set_value({});
        return outcome.get_future();
    }
    name = ExpandHostName(name, RandomHostNumber());
    // It becomes hostname's argument and a line of /etc/hostname: only a plain host name may.
    if (!IsValidHostName(name)) {
        return Fail(fmt::format("Hostname '{}' is not a valid host name", name));
    }
    Print("Setting hostname to '{}'\n", name);
    Error written = files::WriteFileAtomic(paths::kHostnameFile, name + "\n", 0644);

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
    if (!run.stderr_data.empty()) {
        return Error(fmt::format("failed to set hostname: {}", text::TrimSpace(run.stderr_data)));
    }
    if (run.error) return Error(fmt::format("failed to set hostname: {}", run.error.message()));
    return {};
}

}  // namespace managersystem

}  // namespace kelposmgr
