#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "config/settings.hpp"
#include "config/shared_config.hpp"
#include "records/kelpos.hpp"
#include "records/tavrikapi.hpp"
#include "transport/http_client.hpp"
#include "transport/pubsub.hpp"

// The manager daemon's connections and its registration with the cloud.
namespace kelposmgr::client {

// Handed over by the entry code; nothing in this program fills or reads it.
struct ManagerConfig {
    std::string RootfsA;
    std::string RootfsB;
    std::string Certificate;
    bool SkipVerify = false;
};

struct ApiClient {
    std::unique_ptr<transport::HttpClient> http;     // cloud device API
    std::unique_ptr<pubsub::PubSub> pubsub;          // none without pub/sub
    std::unique_ptr<transport::HttpClient> action;   // the actions service's socket
    std::unique_ptr<transport::HttpClient> journal;  // the journal service's socket
};

// The retry schedule of endpoint discovery and registration: transport failures wait 30 s,
// doubling, and give up at the 6th; bad replies wait 5 minutes, doubling, and give up at the
// 4th. The two series are independent. Each wait is the announced delay and up to a tenth more,
// drawn afresh, so that devices that failed together (a power cut) do not all retry together.
class Backoff {
  public:
    static constexpr clock::Duration kFirstTransportDelay = std::chrono::seconds(30);
    static constexpr int kMaxTransportFailures = 6;
    static constexpr clock::Duration kFirstStatusDelay = std::chrono::minutes(5);
    static constexpr int kMaxStatusFailures = 4;
    static constexpr double kSpread = 0.1;

    struct Step {
        clock::Duration wait;   // the delay that is printed
        clock::Duration pause;  // the wait itself: wait and up to kSpread of it more
        bool last;              // give up after the wait
    };
    // The wait of this failure; the next one of the same series waits twice as long.
    Step Transport();
    Step Status();

  private:
    clock::Duration transport_delay_ = kFirstTransportDelay;
    clock::Duration status_delay_ = kFirstStatusDelay;
    int transport_failures_ = 0;
    int status_failures_ = 0;
};

class Client {
  public:
    // Status file wrappers of the run-state files.
    Expected<std::string> ReadDeviceStatus(const std::string& path) const;
    Error WriteDeviceStatus(const std::string& path, const std::string& status) const;
    Error CheckClient() const;

    // Discovers the device endpoint, registers the device and saves what registration changed
    // in the configuration file and its backup.
    Error SetupDevice(std::string_view release, std::string_view version, std::string_view status);

    // The loops of the daemon (status.cpp, intake.cpp); each runs until a failure.
    Error HandleDeviceStatus(const std::string& state_path, clock::Duration interval);
    Error HandleDeviceActions(clock::Duration interval);

    std::shared_ptr<config::SharedConfig> kelpos_conf;  // shared with the caller
    const ManagerConfig* manager_conf = nullptr;
    config::Settings settings;
    ApiClient apiclient;
    std::string channelprojectid;
    // The account record of the registration; written before the loops start, read-only then.
    tavrikapi::TavrikAccountDevice AccountDevice;

  private:
    Error getDeviceEndpoint(std::string_view release);
    Error registerDevice(std::string_view release, std::string_view version,
                         std::string_view status);
};

// Builds a client on the shared configuration: the cloud client, the two local clients and,
// when pubsub is set, a PubNub client identified as "<prefix>-<M2M UUID>" (the M2M UUID alone
// without a prefix).
Expected<std::unique_ptr<Client>> NewClient(std::shared_ptr<config::SharedConfig> kelpos_conf,
                                            const ManagerConfig& manager_conf, bool pubsub,
                                            std::string_view prefix);

// The clients of the local services.
std::unique_ptr<transport::HttpClient> NewActionClient();
std::unique_ptr<transport::HttpClient> NewJournalClient();

}  // namespace kelposmgr::client
