#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/handoff.hpp"
#include "common/json.hpp"
#include "config/settings.hpp"
#include "records/kelpos.hpp"

// Channels shared with the cloud, and a PubNub client on the REST protocol over HTTPS.
namespace kelposmgr::pubsub {

// Part of every channel identifier, the same on every device and in the cloud.
inline constexpr std::string_view CHANNEL_SALT = "582904173";

inline constexpr int kProjectChannel = 1;
inline constexpr int kDeviceChannel = 2;
inline constexpr std::array<std::string_view, 4> ProjectChannelSuffixes{"_events", "_status",
                                                                        "_actions", "_logs"};
inline constexpr std::array<std::string_view, 3> DeviceChannelSuffixes{"_status", "_actions",
                                                                       "_logs"};

// PubNub refuses a message whose channel and text, URL-encoded, come to more than this.
inline constexpr size_t kMaxMessageSize = 32 * 1024;
// The size of a publication as the service counts it against kMaxMessageSize.
size_t MessageSize(std::string_view channel, std::string_view json_message);

// A subscribe reply body decoded as the poller decodes it: the number of events it holds and
// of messages it drops (the fuzzing harness). cut: the body is the start of a longer reply.
Expected<size_t> DecodeSubscribeReply(std::string_view body, bool cut = false);

// The pause after a failed poll whose back-off stands at `step` (1 s doubling to 32 s, 5 minutes
// for refused keys): full jitter between half a second and the step, so that devices that lost
// the origin together do not all come back together.
std::chrono::milliseconds RetryPause(std::chrono::milliseconds step);

// ---------------------------------------------------------------- listener events

enum class Category {
    Connected,     // the first subscribe call of a subscription succeeded
    Disconnected,  // a subscribe call failed; sent once per outage
    Reconnected,   // a subscribe call succeeded again after an outage
};

struct Status {
    Category category = Category::Connected;
    std::string error;  // why the subscribe call failed (Disconnected)
    std::vector<std::string> channels;
};

// One message received on a channel; the JSON keys are those the intake decodes.
struct Message {
    json::Raw Payload;  // "Message": the published JSON value
    json::Raw UserMetadata;
    std::string SubscribedChannel;
    std::string ActualChannel;
    std::string Channel;
    std::string Subscription;
    std::string Publisher;  // the publisher's client identifier
    int64_t Timetoken = 0;
};
constexpr auto JsonFields(std::type_identity<Message>) {
    using T = Message;
    using json::Always;
    return std::tuple{Always("Message", &T::Payload),
                      Always("UserMetadata", &T::UserMetadata),
                      Always("SubscribedChannel", &T::SubscribedChannel),
                      Always("ActualChannel", &T::ActualChannel),
                      Always("Channel", &T::Channel),
                      Always("Subscription", &T::Subscription),
                      Always("Publisher", &T::Publisher),
                      Always("Timetoken", &T::Timetoken)};
}

struct Presence {
    std::string Event;  // "join", "leave", "timeout", "state-change", "interval"
    std::string UUID;
    int64_t Timestamp = 0;
    int32_t Occupancy = 0;
    std::string Channel;  // without "-pnpres"
    std::string Subscription;
    int64_t Timetoken = 0;
    json::Raw State;
};

// Receives a client's events on three hand-over queues. Status events and messages wait for
// their reader, one at a time in arrival order. Presence events never hold up the client:
// up to kPresenceBacklog wait for a reader, older ones are dropped. Remove a listener from
// every client before destroying it.
class Listener {
  public:
    static constexpr size_t kPresenceBacklog = 100;

    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    Handoff<Status> status;
    Handoff<Message> message;
    Handoff<Presence> presence;

  private:
    friend class PubnubClient;
    void OfferPresence(Presence event);
    void RunCourier();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Presence> backlog_;
    std::atomic<bool> closing_{false};
    std::thread courier_;
};

// ---------------------------------------------------------------- PubNub client

struct PubnubConfig {
    std::string origin = config::kDefaultPubSubOrigin;  // host[:port], always over https
    std::string ca_file;                                // extra CA bundle; empty: none
    std::string proxy;                                  // as the settings' proxy and no_proxy
    std::string no_proxy;
    std::string publish_key;
    std::string subscribe_key;
    std::string secret_key;  // kept; requests are not signed
    std::string uuid;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // A little above the 280 s the service holds an idle subscribe call.
    std::chrono::milliseconds subscribe_timeout{std::chrono::seconds(310)};
    std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};  // publish, leave
    // The longest a listener may take to accept one event before the poll counts as stopped
    // (a job's forwarding takes at most 10 s).
    std::chrono::milliseconds delivery_timeout{std::chrono::minutes(1)};
};

// Publishes, and long-polls the subscribed channels on a thread of its own while any are
// subscribed. Safe to use from many threads.
class PubnubClient {
  public:
    explicit PubnubClient(PubnubConfig config);
    ~PubnubClient();
    PubnubClient(const PubnubClient&) = delete;
    PubnubClient& operator=(const PubnubClient&) = delete;

    // Publishes JSON text; success only when the service answers [1,"Sent",...].
    Error Publish(std::string_view channel, std::string_view json_message);
    void Subscribe(const std::vector<std::string>& channels, bool presence);
    // Unsubscribing the last channel stops the poll and waits for its thread.
    void Unsubscribe(const std::vector<std::string>& channels);
    void AddListener(Listener* listener);
    // Returns once no event is being handed to the listener any more.
    void RemoveListener(Listener* listener);

    // Whether the poll is running and came back from its last wait (a poll, a pause before
    // a retry, a hand-over to a listener) within that wait's bound and a poll's time limit.
    bool Alive() const;
    // How long since a poll was first answered 401 or 403 with no poll succeeding since;
    // zero otherwise.
    std::chrono::steady_clock::duration Refused() const;

    const PubnubConfig& config() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- PubSub

struct driverpubsub {
    std::string id;
    std::shared_ptr<PubnubClient> pn;
};

class PubSub;

// Fails with "Error: unspecified UUID" or "Error: unknown PubSub Driver". The origin and the
// extra CA come from the settings file, or from settings given by the caller.
Expected<std::unique_ptr<PubSub>> NewPubSub(std::string_view driver, std::string_view pub_key,
                                            std::string_view sub_key, std::string_view sec_key,
                                            std::string_view uuid, int timeout);
Expected<std::unique_ptr<PubSub>> NewPubSub(std::string_view driver, std::string_view pub_key,
                                            std::string_view sub_key, std::string_view sec_key,
                                            std::string_view uuid, int timeout,
                                            const config::Settings& settings);
std::shared_ptr<PubnubClient> NewPubnubDriver(const PubSub& pubsub);

// 40 lower-case hex digits: SHA-1 of a, CHANNEL_SALT and b.
std::string GenerateChannelID(std::string_view a, std::string_view b);
Expected<std::string> GetChannelName(std::string_view id, int type, std::string_view suffix);

class PubSub {
  public:
    // No driver: every operation does nothing and succeeds.
    PubSub() = default;
    PubSub(const PubSub&) = delete;
    PubSub& operator=(const PubSub&) = delete;

    static std::string GenerateChannelID(std::string_view a, std::string_view b) {
        return pubsub::GenerateChannelID(a, b);
    }
    static Expected<std::string> NewChannelName(std::string_view id, int type,
                                                std::string_view suffix) {
        return GetChannelName(id, type, suffix);
    }
    static Expected<std::string> NewSubscriberChannel(const kelpos::APIKelpOSConfig& config,
                                                      int type, std::string_view suffix);

    // Publishes the JSON form of message; with retry, a failure is retried once after 5 s. A
    // message above kMaxMessageSize is refused without being sent.
    template <class T>
    Error Publish(std::string_view channel, const T& message, bool retry) {
        return PublishEncoded(channel, json::Marshal(message), retry);
    }
    Error PublishEncoded(std::string_view channel, const Expected<std::string>& message,
                         bool retry);

    // Publishes on a project channel and prints the outcome; returns the failure (a channel
    // name that cannot be built, or the publish's own), for callers that keep what failed.
    template <class T>
    Error AsyncPublishProjectResponse(std::string_view id, std::string_view suffix,
                                      const T& message, std::string_view label, bool retry) {
        return AsyncPublishProjectResponseEncoded(id, suffix, json::Marshal(message), label, retry);
    }
    Error AsyncPublishProjectResponseEncoded(std::string_view id, std::string_view suffix,
                                             const Expected<std::string>& message,
                                             std::string_view label, bool retry);

    void Subscribe(const std::string& channel, bool presence);
    void Unsubscribe(const std::string& channel);
    void AddListener(Listener* listener);
    void RemoveListener(Listener* listener);
    // The client's Alive and Refused; always alive and never refused without a driver.
    bool SubscriptionAlive() const;
    std::chrono::steady_clock::duration KeysRefusedFor() const;

    // A new PubSub with its own client, made from other's driver name, keys, client identifier,
    // connect time-out and settings.
    Expected<std::unique_ptr<PubSub>> DupPubSub(const PubSub& other) const;

    const driverpubsub& driver() const { return driver_; }
    const std::string& pub_key() const { return pub_key_; }
    const std::string& sub_key() const { return sub_key_; }
    const std::string& sec_key() const { return sec_key_; }
    const std::string& uuid() const { return uuid_; }
    int dialTimeout() const { return dialTimeout_; }
    const config::Settings& settings() const { return settings_; }

  private:
    friend Expected<std::unique_ptr<PubSub>> NewPubSub(std::string_view, std::string_view,
                                                       std::string_view, std::string_view,
                                                       std::string_view, int,
                                                       const config::Settings&);
    PubnubClient* client() const { return driver_.id == "pubnub" ? driver_.pn.get() : nullptr; }

    driverpubsub driver_;
    std::string pub_key_;
    std::string sub_key_;
    std::string sec_key_;
    std::string uuid_;
    int dialTimeout_ = 0;
    config::Settings settings_;
};

}  // namespace kelposmgr::pubsub
