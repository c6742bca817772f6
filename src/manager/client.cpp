#include "manager/client.hpp"

#include <chrono>

#include "common/jitter.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "config/access.hpp"
#include "config/config.hpp"
#include "config/markers.hpp"
#include "config/run.hpp"
#include "manager/notify.hpp"
#include "records/tavrikdevice.hpp"
#include "system/appstore.hpp"
#include "system/osvariants.hpp"
#include "system/probes.hpp"
#include "transport/cloudapi.hpp"
#include "transport/managerhttp.hpp"

namespace kelposmgr::client {
namespace {

using std::chrono::duration;

double Seconds(clock::Duration d) {
    return duration<double>(d).count();
}

// Fractional minutes for the log lines about bad replies; 300 s gives 5.0.
double Minutes(clock::Duration d) {
    return duration<double, std::ratio<60>>(d).count();
}

// Tells systemd where the start stands while it waits.
void Waiting(std::string_view what, clock::Duration wait) {
    // The cast drops fractions of a second; a wait of five minutes shows as "retry in 300 s".
    daemon::Notify(fmt::format("STATUS={}: retry in {} s", what,
                               std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
}

// A certificate refused for the device's clock (a board without a real-time clock before its
// first time synchronisation): says so, and the network is left alone.
bool ClockIsWrong(const Error& err) {
    if (err.kind() != ErrorKind::Clock) return false;
    if (const std::string line = transport::ClockFailureText("the cloud's"); !line.empty()) {
        Print("Warning: {}\n", line);
    }
    return true;
}

// The wait after a transport failure; one caused by the clock ends when the clock is set.
void WaitToRetry(clock::Duration wait, bool clock_wrong) {
    if (!clock_wrong) return clock::Sleep(wait);
    if (clock::SleepUnlessClockSet(wait)) Print("Info: the system clock was set, retrying now\n");
}

}  // namespace

Backoff::Step Backoff::Transport() {
    Step step{transport_delay_, jitter::Stretch(transport_delay_, kSpread),
              ++transport_failures_ >= kMaxTransportFailures};
    transport_delay_ *= 2;
    return step;
}

Backoff::Step Backoff::Status() {
    Step step{status_delay_, jitter::Stretch(status_delay_, kSpread),
              ++status_failures_ >= kMaxStatusFailures};
    status_delay_ *= 2;
    return step;
}

std::unique_ptr<transport::HttpClient> NewActionClient() {
    return std::make_unique<transport::HttpClient>(managerhttp::ActionsSocketClientOptions());
}

std::unique_ptr<transport::HttpClient> NewJournalClient() {
    return std::make_unique<transport::HttpClient>(managerhttp::JournalSocketClientOptions());
}

// The settings are loaded first because the cloud client and the PubNub client are both built from
// them. manager_conf is kept as a plain pointer, so the caller's object must outlive the client.
Expected<std::unique_ptr<Client>> NewClient(std::shared_ptr<config::SharedConfig> kelpos_conf,
                                            const ManagerConfig& manager_conf, bool pubsub,
                                            std::string_view prefix) {
    auto settings = config::LoadSettings();
    if (!settings) return Fail(settings.error());
    auto client = std::make_unique<Client>();
    client->kelpos_conf = std::move(kelpos_conf);
    client->manager_conf = &manager_conf;
    client->settings = *settings;
    client->apiclient.http =
        std::make_unique<transport::HttpClient>(managerhttp::ManagerCloudClientOptions(*settings));
    client->apiclient.action = NewActionClient();
    client->apiclient.journal = NewJournalClient();
    // The client is complete here when pub/sub is not wanted: apiclient.pubsub stays null and
    // channelprojectid stays empty.
    if (!pubsub) return client;

    const auto config = client->kelpos_conf->Get();
    std::string identity = config->Api_Device_M2M_UUID;
    // With the prefix "device" and the M2M UUID "abc" the identity becomes "device-abc".
    if (!prefix.empty()) identity = std::string(prefix) + "-" + identity;
    auto made = pubsub::NewPubSub("pubnub", config->Api_Key_Publish_Events,
                                  config->Api_Key_Subscribe_Events, "", identity, 50, *settings);
    if (!made) return Fail(made.error());
    client->channelprojectid =
        pubsub::GenerateChannelID(config->Api_Resource_Org_Id, config->Api_Project_Id);
    client->apiclient.pubsub = std::move(*made);
    return client;
}

Expected<std::string> Client::ReadDeviceStatus(const std::string& path) const {
    return run::LoadDeviceStatusRaw(path);
}

Error Client::WriteDeviceStatus(const std::string& path, const std::string& status) const {
    return run::SaveDeviceStatusRaw(path, status);
}

// Contacts nobody; it succeeds when the state file could be written.
Error Client::CheckClient() const {
    return WriteDeviceStatus(paths::kStateFile, "ONLINE");
}

Error Client::SetupDevice(std::string_view release, std::string_view version,
                          std::string_view status) {
    kelpos_conf->Update(
        [](auto& c) { BestEffort(config::UpdateKelpOSConfigHostName(c), "it never fails"); });
    Error err = registerDevice(release, version, status);
    if (!err) {
        err = kelpos_conf->Apply(
            [](auto& c) { BestEffort(config::UpdateKelpOSConfigHostName(c), "it never fails"); });
    }
    if (err) Print("Error: setup-device: {}\n", err.message());
    return err;
}

Error Client::getDeviceEndpoint(std::string_view release) {
    const std::string location = cloudapi::EndpointsURL(settings.endpoints, release);
    Print("fetch-endpoints: fetching device endpoint from: '{}'\n", location);
    Backoff backoff;
    cloudapi::EndpointsReply reply;
    for (;;) {
        daemon::Notify("STATUS=fetching the device endpoint");
        auto got = cloudapi::FetchEndpoints(*apiclient.http, settings.endpoints, release);
        if (!got) {
            const Error& err = got.error();
            const auto step = backoff.Transport();
            Print("Error: fetch-endpoints: failed to fetch Device Endpoints: {}\n", err.message());
            Print("Error: fetch-endpoints: will retry in {:f} seconds\n", Seconds(step.wait));
            if (managerhttp::IsNetworkErrorUnreachable(err)) {
                Print("Error: network seems unreachable\n");
            }
            // reconfiguring would cut the link the time synchronisation needs
            const bool clock_wrong = ClockIsWrong(err);
            if (!clock_wrong) {
                auto snapshot = kelpos_conf->Get();
                BestEffort(tasks::Go([snapshot] {
                               BestEffort(managersystem::ReconfigureNetwork(*snapshot),
                                          "the next failed fetch tries again");
                           }),
                           "the next failed fetch tries again");
            }
            Waiting("fetching the device endpoint", step.wait);
            WaitToRetry(step.pause, clock_wrong);
            if (step.last) {
                Print("Error: fetch-endpoints: '{}', operation will be re-scheduled later\n",
                      err.message());
                return err;
            }
            continue;
        }
        if (got->status != 200) {
            const auto step = backoff.Status();
            Error err(fmt::format("failed to fetch Device Endpoints: {} - {}\n",
                                  managerhttp::StatusText(got->status), got->status));
            Print("Error: fetch-endpoints: {}\n", err.message());
            Print("Error: fetch-endpoints: will retry in {:f} minutes\n", Minutes(step.wait));
            Waiting("fetching the device endpoint", step.wait);
            clock::Sleep(step.pause);
            if (step.last) {
                Print("Error: fetch-endpoints:'{}', operation will be re-scheduled later\n",
                      err.message());
                return err;
            }
            continue;
        }
        reply = std::move(*got);
        break;
    }
    if (reply.decode_error) {
        Print("Error: fetch-endpoints: failed to decode Device Endpoints: {}\n",
              reply.decode_error.message());
        return reply.decode_error;
    }
    if (reply.endpoints.Endpoint_Devices.empty()) {
        Error err("fetch-endpoints: failed to find Device Endpoints");
        Print("Error: {}\n", err.message());
        return err;
    }
    kelpos_conf->Update(
        [&](auto& c) { c.Api_Endpoint_Devices = reply.endpoints.Endpoint_Devices; });
    Print("Fetching Device Endpoint Succeeded: Device '{}' - Endpoint '{}'\n",
          kelpos_conf->Get()->Api_Device_Name, reply.endpoints.Endpoint_Devices);
    return {};
}

Error Client::registerDevice(std::string_view release, std::string_view version,
                             std::string_view status) {
    if (Error err = getDeviceEndpoint(release)) return err;

    const int systemd = managersystem::GetSystemdVersion();
    const std::string systemd_version = systemd == -1 ? "N/A" : std::to_string(systemd);
    const std::string kernel = managersystem::GetKernelVersion();
    const std::string arch = managersystem::GetDeviceArch();
    const int64_t uptime = managersystem::GetDeviceUptime();
    kelpos_conf->Update([&](auto& c) {
        c.Api_Device_Manager_Version = version;
        c.Api_Project_Device_Arch = arch;
    });
    const auto config = kelpos_conf->Get();

    tavrikdevice::APIActionDevice report;
    report.Api_Project_Action = "new-device";
    report.Api_Device_Full_Details = true;
    report.Api_Resource_Org_Id = config->Api_Resource_Org_Id;
    report.Api_Project_Id = config->Api_Project_Id;
    report.Api_Device_UUID = config->Api_Device_UUID;
    report.Api_Device_Network_UUID = config->Api_Device_Network_UUID;
    report.Api_Device_Static_UUID = config->Api_Device_Static_UUID;
    report.Api_Device_M2M_UUID = config->Api_Device_M2M_UUID;
    report.Api_Device_Public_UUID = config->Api_Device_Public_UUID;
    report.Api_Project_OS = config->Api_Project_OS;
    report.Api_Device_Name = config->Api_Device_Name;
    report.Api_Device_OS_Release = config->Api_Device_OS_Release;
    report.Api_Device_Model = config->Api_Device_Model;
    report.Api_Project_Device_Arch = config->Api_Project_Device_Arch;
    report.Api_Device_Uptime = uptime;
    report.Api_Device_Manager_Version = version;
    report.Api_Device_Systemd_Version = systemd_version;
    report.Api_Device_Docker_Version = "N/A";
    report.Api_Device_Kernel_Version = kernel;
    report.Api_Device_Status = status;
    auto errors = managersystem::GetDeviceStatusAndErrors().errors;
    report.Api_Device_Errors = static_cast<int32_t>(errors.size());
    report.Api_Device_Errors_Logs = std::move(errors);

    Backoff backoff;
    cloudapi::AccountReply reply;
    for (;;) {
        Print("Trying to Register Device '{}' - '{}' \n", config->Api_Device_Name,
              config->Api_Device_UUID);
        daemon::Notify("STATUS=registering");
        auto got = cloudapi::RegisterDevice(*apiclient.http, *config, report);
        if (!got) {
            const auto step = backoff.Transport();
            Print("Error: register-device: failed to register Device: {}\n", got.error().message());
            Print("Error: register-device: will retry in {:f} seconds\n", Seconds(step.wait));
            const bool clock_wrong = ClockIsWrong(got.error());
            Waiting("registering", step.wait);
            WaitToRetry(step.pause, clock_wrong);
            if (step.last) return got.error();
            continue;
        }
        if (got->status != 200 && got->status != 201) {
            const auto step = backoff.Status();
            Error err(fmt::format("failed to Register Device code: {} - {}\n",
                                  managerhttp::StatusText(got->status), got->status));
            Print("Error: register-device: {}\n", err.message());
            Print("Error: register-device: will retry in {:f} minutes\n", Minutes(step.wait));
            Waiting("registering", step.wait);
            clock::Sleep(step.pause);
            if (step.last) return err;
            continue;
        }
        reply = std::move(*got);
        break;
    }

    if (reply.decode_error) {
        Print("Error: register-device: registration failed to decode json: {}\n",
              reply.decode_error.message());
    } else {
        const tavrikapi::TavrikAccountDevice& account = reply.account.Account;
        kelpos_conf->Update([&](auto& c) {
            if (!account.Api_Key_Subscribe_Events.empty()) {
                c.Api_Key_Subscribe_Events = account.Api_Key_Subscribe_Events;
            }
            if (!account.Api_Key_Publish_Events.empty()) {
                c.Api_Key_Publish_Events = account.Api_Key_Publish_Events;
            }
            if (!account.Api_Key_Publish_Responses.empty()) {
                c.Api_Key_Publish_Responses = account.Api_Key_Publish_Responses;
            }
            if (!account.Api_Key_Subscribe_Responses.empty()) {
                c.Api_Key_Subscribe_Responses = account.Api_Key_Subscribe_Responses;
            }
        });
        if (account.DeviceNew) {
            BestEffort(managersystem::WriteNewDevice(),
                       "the marker only adds a notice to the start-up report");
        }
        if (Error err = config::SaveDeviceAccess(account.DeviceAuthAccess)) {
            Print("Error: register-device: failed to save device access to disk: {}\n",
                  err.message());
        }
        AccountDevice = account;
    }
    Print("register-device: succeeded: Device '{}' '{}' Registered\n", config->Api_Device_Name,
          config->Api_Device_UUID);
    return {};
}

}  // namespace kelposmgr::client
