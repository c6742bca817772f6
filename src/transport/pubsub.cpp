#include "transport/pubsub.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include "common/clock.hpp"
#include "common/json_codec.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "transport/http_client.hpp"

namespace kelposmgr {

template Expected<std::string> json::Marshal(const pubsub::Message&, json::Options);
template Error json::Unmarshal(std::string_view, pubsub::Message&);

namespace pubsub {
namespace {

using namespace std::chrono_literals;
using transport::Reply;

constexpr std::string_view kDriverPubnub = "pubnub";
constexpr std::string_view kPresenceSuffix = "-pnpres";
constexpr int kHeartbeatSeconds = 300;
constexpr std::chrono::milliseconds kFirstBackoff = 1s;
constexpr std::chrono::milliseconds kMaxBackoff = 32s;
// A poll the service ends sooner than this with nothing in it is followed by a pause of that
// length, so a misbehaving origin cannot make the loop spin.
constexpr std::chrono::milliseconds kMinEmptyPoll = 1s;
constexpr auto kRetryPause = 5s;
// The service refuses messages above 32 KiB, so a full reply of 100 of them stays below this.
constexpr size_t kMaxSubscribeReply = 4u << 20;
constexpr size_t kMaxPublishReply = 64u << 10;
// Job payloads are shallow; a bound keeps hostile nesting from exhausting the stack.
constexpr size_t kMaxJsonDepth = 1000;
// Longest text of a reply quoted in an error message.
constexpr size_t kMaxQuoted = 200;

// Percent-encodes everything but the unreserved characters, for one path segment or query value.
std::string Escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// Text from a reply made safe to print on one line: bounded, printable ASCII only.
std::string Quoted(std::string_view text) {
    std::string out(text.substr(0, kMaxQuoted));
    for (char& c : out) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f) c = '?';
    }
    if (text.size() > kMaxQuoted) out += "...";
    return out;
}

std::optional<boost::json::value> ParseJson(
    std::string_view text,
    json::detail::OutOfRange out_of_range = json::detail::OutOfRange::Refuse) {
    try {
        auto value = json::detail::Parse(text, {}, kMaxJsonDepth, out_of_range);
        if (!value) return std::nullopt;
        return std::move(*value);
    } catch (...) {
        return std::nullopt;
    }
}

std::string Serialize(const boost::json::value& value) {
    try {
        return boost::json::serialize(value);
    } catch (...) {
        return "null";
    }
}

// A value's text as received when known, else written from the document.
std::string Kept(const boost::json::value& value, std::string_view text) {
    return text.empty() ? Serialize(value) : std::string(text);
}

const boost::json::value* Member(const boost::json::object& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->value();
}

std::string StringMember(const boost::json::object& object, std::string_view key) {
    const auto* v = Member(object, key);
    if (!v || !v->is_string()) return {};
    return std::string(v->get_string());
}

std::optional<int64_t> IntMember(const boost::json::object& object, std::string_view key) {
    const auto* v = Member(object, key);
    if (v && v->is_int64()) return v->get_int64();
    if (v && v->is_uint64() && std::in_range<int64_t>(v->get_uint64())) {
        return static_cast<int64_t>(v->get_uint64());
    }
    return std::nullopt;
}

// A timetoken is a text of decimal digits.
std::optional<int64_t> ParseTimetoken(std::string_view text) {
    auto value = text::ParseUint(text);
    if (!value || !std::in_range<int64_t>(*value)) return std::nullopt;
    return static_cast<int64_t>(*value);
}

// The reason a rejected request gives: [0,"reason",...] or {"message":"reason",...}.
std::string RejectReason(const Reply& reply) {
    if (auto v = ParseJson(reply.body)) {
        if (v->is_array() && v->get_array().size() > 1 && v->get_array()[1].is_string()) {
            return Quoted(v->get_array()[1].get_string());
        }
        if (v->is_object()) {
            std::string message = StringMember(v->get_object(), "message");
            if (!message.empty()) return Quoted(message);
        }
    }
    return reply.body.empty() ? "empty reply" : "reply '" + Quoted(reply.body) + "'";
}

using Event = std::variant<Message, Presence>;

struct Batch {
    std::string tt;
    int64_t tr = 0;
    size_t raw = 0;  // envelopes in the reply, of any shape
    std::vector<Event> events;
};

// One envelope of a subscribe reply; nothing for envelopes of the wrong shape and for event
// kinds other than messages and presence (signals, objects, files).
// text is the envelope as received: payloads are kept as sent, not written again.
std::optional<Event> ParseEnvelope(const boost::json::value& value, std::string_view text) {
    if (!value.is_object()) return std::nullopt;
    const auto& envelope = value.get_object();
    std::string channel = StringMember(envelope, "c");
    if (channel.empty()) return std::nullopt;
    if (auto kind = IntMember(envelope, "e"); kind && *kind != 0) return std::nullopt;
    std::string subscription = StringMember(envelope, "b");
    if (subscription.empty()) subscription = channel;
    int64_t timetoken = 0;
    if (const auto* p = Member(envelope, "p"); p && p->is_object()) {
        timetoken = ParseTimetoken(StringMember(p->get_object(), "t")).value_or(0);
    }
    const auto* payload = Member(envelope, "d");

    if (channel.ends_with(kPresenceSuffix)) {
        if (!payload || !payload->is_object()) return std::nullopt;
        const auto& data = payload->get_object();
        Presence presence;
        presence.Event = StringMember(data, "action");
        if (presence.Event.empty()) return std::nullopt;
        presence.UUID = StringMember(data, "uuid");
        presence.Timestamp = IntMember(data, "timestamp").value_or(0);
        presence.Occupancy = static_cast<int32_t>(std::clamp<int64_t>(
            IntMember(data, "occupancy").value_or(0), 0, std::numeric_limits<int32_t>::max()));
        if (const auto* state = Member(data, "data")) {
            presence.State.text =
                Kept(*state, json::detail::MemberText(json::detail::MemberText(text, "d"), "data"));
        }
        channel.resize(channel.size() - kPresenceSuffix.size());
        if (subscription.ends_with(kPresenceSuffix)) {
            subscription.resize(subscription.size() - kPresenceSuffix.size());
        }
        presence.Channel = std::move(channel);
        presence.Subscription = std::move(subscription);
        presence.Timetoken = timetoken;
        return presence;
    }

    Message message;
    message.Payload.text = payload ? Kept(*payload, json::detail::MemberText(text, "d")) : "null";
    if (const auto* meta = Member(envelope, "u")) {
        message.UserMetadata.text = Kept(*meta, json::detail::MemberText(text, "u"));
    }
    message.Channel = channel;
    message.ActualChannel = channel;
    message.SubscribedChannel = subscription;
    message.Subscription = std::move(subscription);
    message.Publisher = StringMember(envelope, "i");
    message.Timetoken = timetoken;
    return message;
}

// A subscribe reply: {"t":{"t":"<timetoken>","r":<region>},"m":[<envelope>...]}.
Expected<Batch> ParseSubscribeReply(const Reply& reply) {
    if (reply.status != 200) {
        return Fail("subscribe failed with status " + std::to_string(reply.status) + ": " +
                    RejectReason(reply));
    }
    // Payloads are kept as received and decoded by their listeners: one that cannot be decoded
    // must not make the reply unreadable, or its timetoken would be polled again for ever.
    auto root = ParseJson(reply.body, json::detail::OutOfRange::Null);
    if (!root) return Fail("subscribe reply is not JSON: '" + Quoted(reply.body) + "'");
    const auto* object = root->if_object();
    const auto* t = object ? Member(*object, "t") : nullptr;
    const auto* m = object ? Member(*object, "m") : nullptr;
    if (!t || !t->is_object() || !m || !m->is_array()) {
        return Fail("subscribe reply has an unexpected shape: '" + Quoted(reply.body) + "'");
    }
    Batch batch;
    batch.tt = StringMember(t->get_object(), "t");
    if (!ParseTimetoken(batch.tt)) return Fail("subscribe reply has no valid timetoken");
    batch.tr = IntMember(t->get_object(), "r").value_or(0);
    batch.raw = m->get_array().size();
    auto texts = json::detail::ElementTexts(json::detail::MemberText(reply.body, "m"));
    for (size_t i = 0; i < m->get_array().size(); ++i) {
        std::string_view text = i < texts.size() ? texts[i] : std::string_view();
        if (auto event = ParseEnvelope(m->get_array()[i], text)) {
            batch.events.push_back(std::move(*event));
        }
    }
    return batch;
}

}  // namespace

Expected<size_t> DecodeSubscribeReply(std::string_view body) {
    auto batch = ParseSubscribeReply(Reply{200, {}, std::string(body)});
    if (!batch) return Fail(batch.error());
    return batch->events.size();
}

// ---------------------------------------------------------------- Listener

Listener::~Listener() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    WakeSenders();
    if (courier_.joinable()) courier_.join();
}

void Listener::OfferPresence(Presence event) {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    if (backlog_.size() >= kPresenceBacklog) backlog_.pop_front();
    backlog_.push_back(std::move(event));
    // started on first use: listeners that never get presence cost no thread
    if (!courier_.joinable()) courier_ = std::thread([this] { RunCourier(); });
    wake_.notify_one();
}

void Listener::RunCourier() {
    for (;;) {
        Presence event;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !backlog_.empty(); });
            if (closing_) return;
            event = std::move(backlog_.front());
            backlog_.pop_front();
        }
        presence.SendUnless(std::move(event), [this] { return closing_.load(); });
    }
}

// ---------------------------------------------------------------- PubnubClient

struct PubnubClient::Impl {
    explicit Impl(PubnubConfig c)
        : config(std::move(c)),
          requests(Options(config.request_timeout, kMaxPublishReply)),
          polls(Options(config.subscribe_timeout, kMaxSubscribeReply)) {}

    transport::ClientOptions Options(std::chrono::milliseconds limit, size_t max_body) const {
        transport::ClientOptions options;
        options.connect = config.connect_timeout;
        options.reply_header = limit;
        options.total = limit;
        options.extra_ca_file = config.ca_file;
        options.max_reply_body = max_body;
        return options;
    }

    const PubnubConfig config;
    transport::HttpClient requests;  // publish and leave, shared by all publishing threads
    transport::HttpClient polls;     // the subscribe long-poll

    std::mutex control;  // serialises Subscribe and Unsubscribe, which start and join the loop
    std::mutex mutex;    // everything below
    std::condition_variable changed;
    std::map<std::string, bool> channels;  // channel -> presence wanted
    std::vector<Listener*> listeners;
    Listener* delivering = nullptr;
    std::atomic<bool> abandon{false};    // drop the event being handed to `delivering`
    std::atomic<bool> stop{false};       // the loop is to end
    std::atomic<bool> interrupt{false};  // abandon the poll in flight (also the curl cancel)
    std::atomic<bool> online{false};     // the last poll succeeded
    std::thread loop;

    std::string Base() const { return "https://" + config.origin; }

    std::string SubscribeUrl(const std::string& tt, int64_t tr,
                             std::vector<std::string>& names) const {
        std::string list;
        for (const auto& [channel, presence] : channels) {
            names.push_back(channel);
            if (!list.empty()) list += ',';
            list += Escape(channel);
            if (presence) list += ',' + Escape(channel + std::string(kPresenceSuffix));
        }
        std::string url = Base() + "/v2/subscribe/" + Escape(config.subscribe_key) + "/" + list +
                          "/0?uuid=" + Escape(config.uuid) + "&tt=" + tt;
        if (tt != "0") url += "&tr=" + std::to_string(tr);
        return url + "&heartbeat=" + std::to_string(kHeartbeatSeconds);
    }

    Error Publish(std::string_view channel, std::string_view message) {
        // POST keeps the message out of the URL: no length limit, no tripled size from
        // escaping, and no message text in error messages.
        transport::Request request{"POST",
                                   Base() + "/publish/" + Escape(config.publish_key) + "/" +
                                       Escape(config.subscribe_key) + "/0/" + Escape(channel) +
                                       "/0?uuid=" + Escape(config.uuid),
                                   {{"Content-Type", "application/json"}},
                                   std::string(message)};
        auto reply = requests.Do(request);
        if (!reply) return reply.error();
        if (reply->status == 200) {
            auto v = ParseJson(reply->body);
            if (v && v->is_array() && !v->get_array().empty()) {
                const auto& first = v->get_array()[0];
                if (first.is_int64() && first.get_int64() == 1) return {};
            }
            return Error("publish failed: unexpected reply '" + Quoted(reply->body) + "'");
        }
        // 408 and 429 ask to come back; other 4xx refuse this message for good
        const bool refused = reply->status >= 400 && reply->status < 500 &&
                             reply->status != 408 && reply->status != 429;
        return Error("publish failed with status " + std::to_string(reply->status) + ": " +
                         RejectReason(*reply),
                     refused ? ErrorKind::Refused : ErrorKind::Generic);
    }

    void Leave(const std::vector<std::string>& names) {
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "" : ",") + Escape(name);
        transport::Request request{"GET",
                                   Base() + "/v2/presence/sub-key/" + Escape(config.subscribe_key) +
                                       "/channel/" + list + "/leave?uuid=" + Escape(config.uuid),
                                   {},
                                   {}};
        (void)requests.Do(request);  // best effort: the service times the client out anyway
    }

    // Hands one event to every listener in turn, each waiting for its reader; gives up on a
    // listener being removed and on the loop being stopped.
    template <class T>
    void Deliver(Handoff<T> Listener::*queue, const T& event) {
        std::vector<Listener*> targets;
        {
            std::lock_guard lock(mutex);
            targets = listeners;
        }
        for (Listener* listener : targets) {
            {
                std::lock_guard lock(mutex);
                if (stop ||
                    std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) {
                    continue;
                }
                delivering = listener;
                abandon = false;
            }
            (listener->*queue).SendUnless(T(event), [this] { return abandon || stop; });
            {
                std::lock_guard lock(mutex);
                delivering = nullptr;
            }
            changed.notify_all();
        }
    }

    void OfferPresence(const Presence& event) {
        std::lock_guard lock(mutex);  // keeps RemoveListener from completing meanwhile
        for (Listener* listener : listeners) listener->OfferPresence(event);
    }

    void Emit(Category category, std::string error, std::vector<std::string> names) {
        Deliver(&Listener::status, Status{category, std::move(error), std::move(names)});
    }

    void Run() {
        std::string tt = "0";
        int64_t tr = 0;
        bool connected = false;  // a poll of this subscription succeeded once
        bool down = false;       // the last poll failed
        auto backoff = kFirstBackoff;
        for (;;) {
            // After an outage a handshake, which the service answers at once, tells that it is
            // back; the saved timetoken then fetches what was published meanwhile.
            const bool handshake = !connected || down;
            std::string url;
            std::vector<std::string> names;
            {
                std::lock_guard lock(mutex);
                if (stop) return;
                interrupt = false;
                url = SubscribeUrl(handshake ? "0" : tt, tr, names);
            }
            const auto started = std::chrono::steady_clock::now();
            auto reply = polls.Do({"GET", url, {}, {}, &interrupt});
            if (stop) return;
            if (!reply && interrupt) continue;  // the channel list changed
            auto batch = reply ? ParseSubscribeReply(*reply) : Fail(reply.error());
            if (!batch) {
                online = false;
                if (!down) {
                    down = true;
                    Emit(Category::Disconnected, batch.error().message(), names);
                }
                Pause(backoff);
                backoff = std::min(backoff * 2, kMaxBackoff);
                continue;
            }
            online = true;
            if (!handshake) {
                // only a real poll proves the origin well; a handshake alone could flap
                backoff = kFirstBackoff;
                if (batch->raw == 0 && std::chrono::steady_clock::now() - started < kMinEmptyPoll) {
                    Pause(kMinEmptyPoll);
                }
            }
            if (!handshake || !connected) {
                tt = std::move(batch->tt);
                tr = batch->tr;
            }
            if (handshake) {
                Emit(connected ? Category::Reconnected : Category::Connected, "", names);
                connected = true;
                down = false;
            }
            for (const auto& event : batch->events) {
                if (stop) return;
                if (const auto* message = std::get_if<Message>(&event)) {
                    Deliver(&Listener::message, *message);
                } else {
                    OfferPresence(std::get<Presence>(event));
                }
            }
        }
    }

    // Not clock::Sleep: Unsubscribe, a new channel and destruction must cut this wait short.
    void Pause(std::chrono::milliseconds length) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, length, [this] { return stop || interrupt; });
    }

    // With `control` held.
    void StopLoop() {
        std::thread finished;
        {
            std::lock_guard lock(mutex);
            stop = true;
            interrupt = true;
            finished = std::move(loop);
        }
        changed.notify_all();
        WakeSenders();
        if (finished.joinable()) finished.join();
    }
};

PubnubClient::PubnubClient(PubnubConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

PubnubClient::~PubnubClient() {
    std::lock_guard control(impl_->control);
    impl_->StopLoop();
}

const PubnubConfig& PubnubClient::config() const {
    return impl_->config;
}

Error PubnubClient::Publish(std::string_view channel, std::string_view json_message) {
    return impl_->Publish(channel, json_message);
}

void PubnubClient::Subscribe(const std::vector<std::string>& channels, bool presence) {
    Impl& s = *impl_;
    std::lock_guard control(s.control);
    std::lock_guard lock(s.mutex);
    bool changed = false;
    for (const auto& channel : channels) {
        auto [it, added] = s.channels.try_emplace(channel, presence);
        changed = changed || added || it->second != presence;
        it->second = presence;
    }
    if (s.channels.empty()) return;
    if (!s.loop.joinable()) {
        s.stop = false;
        s.interrupt = false;
        s.online = false;
        s.loop = std::thread([&s] { s.Run(); });
    } else if (changed) {
        s.interrupt = true;  // poll again at once with the new list
        s.changed.notify_all();
    }
}

void PubnubClient::Unsubscribe(const std::vector<std::string>& channels) {
    Impl& s = *impl_;
    std::lock_guard control(s.control);
    std::vector<std::string> gone;
    bool last = false;
    {
        std::lock_guard lock(s.mutex);
        for (const auto& channel : channels) {
            if (s.channels.erase(channel) > 0) gone.push_back(channel);
        }
        if (gone.empty()) return;
        last = s.channels.empty();
        s.interrupt = true;
    }
    s.changed.notify_all();
    bool online = s.online;
    if (last) s.StopLoop();
    if (online) s.Leave(gone);
}

void PubnubClient::AddListener(Listener* listener) {
    std::lock_guard lock(impl_->mutex);
    if (std::find(impl_->listeners.begin(), impl_->listeners.end(), listener) ==
        impl_->listeners.end()) {
        impl_->listeners.push_back(listener);
    }
}

void PubnubClient::RemoveListener(Listener* listener) {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    std::erase(s.listeners, listener);
    if (s.delivering != listener) return;
    s.abandon = true;
    lock.unlock();
    WakeSenders();
    lock.lock();
    s.changed.wait(lock, [&] { return s.delivering != listener; });
}

// ---------------------------------------------------------------- channels

std::string GenerateChannelID(std::string_view a, std::string_view b) {
    std::string input;
    input.reserve(a.size() + CHANNEL_SALT.size() + b.size());
    input.append(a).append(CHANNEL_SALT).append(b);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

namespace {

constexpr std::string_view kProjectPrefix = "cv_iot_channel_project_";
constexpr std::string_view kDevicePrefix = "cv_iot_channel_device_";
constexpr std::string_view kSuffixNotSupported =
    "Failed Subscription type or channel suffix not supported";
constexpr std::string_view kTypeNotSupported = "Failed Subscription type not supported";

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view suffix) {
    return std::find(set.begin(), set.end(), suffix) != set.end();
}

std::string Join(std::string_view prefix, std::string_view id, std::string_view suffix) {
    std::string name(prefix);
    name.append(id).append(suffix);
    return name;
}

}  // namespace

Expected<std::string> GetChannelName(std::string_view id, int type, std::string_view suffix) {
    switch (type) {
        case kProjectChannel:
            if (!Contains(ProjectChannelSuffixes, suffix)) {
                return Fail(std::string(kSuffixNotSupported));
            }
            return Join(kProjectPrefix, id, suffix);
        case kDeviceChannel:
            return Join(kDevicePrefix, id, suffix);
        default:
            return Fail(std::string(kTypeNotSupported));
    }
}

Expected<std::string> PubSub::NewSubscriberChannel(const kelpos::APIKelpOSConfig& config, int type,
                                                   std::string_view suffix) {
    switch (type) {
        case kProjectChannel:
            if (!Contains(ProjectChannelSuffixes, suffix)) {
                return Fail(std::string(kSuffixNotSupported));
            }
            return Join(kProjectPrefix,
                        GenerateChannelID(config.Api_Resource_Org_Id, config.Api_Project_Id),
                        suffix);
        case kDeviceChannel:
            if (!Contains(DeviceChannelSuffixes, suffix)) {
                return Fail(std::string(kSuffixNotSupported));
            }
            return Join(kDevicePrefix,
                        GenerateChannelID(config.Api_Resource_Org_Id, config.Api_Device_UUID),
                        suffix);
        default:
            return Fail(std::string(kTypeNotSupported));
    }
}

// ---------------------------------------------------------------- PubSub

Expected<std::unique_ptr<PubSub>> NewPubSub(std::string_view driver, std::string_view pub_key,
                                            std::string_view sub_key, std::string_view sec_key,
                                            std::string_view uuid, int timeout) {
    if (uuid.empty()) return Fail("Error: unspecified UUID");
    if (driver != kDriverPubnub) return Fail("Error: unknown PubSub Driver");
    auto settings = config::LoadSettings();
    if (!settings) return Fail(settings.error());
    return NewPubSub(driver, pub_key, sub_key, sec_key, uuid, timeout, *settings);
}

Expected<std::unique_ptr<PubSub>> NewPubSub(std::string_view driver, std::string_view pub_key,
                                            std::string_view sub_key, std::string_view sec_key,
                                            std::string_view uuid, int timeout,
                                            const config::Settings& settings) {
    auto pubsub = std::make_unique<PubSub>();
    pubsub->pub_key_ = pub_key;
    pubsub->sub_key_ = sub_key;
    pubsub->sec_key_ = sec_key;
    pubsub->uuid_ = uuid;
    pubsub->dialTimeout_ = timeout;
    pubsub->settings_ = settings;
    if (uuid.empty()) return Fail("Error: unspecified UUID");
    if (driver != kDriverPubnub) return Fail("Error: unknown PubSub Driver");
    pubsub->driver_ = {std::string(kDriverPubnub), NewPubnubDriver(*pubsub)};
    return pubsub;
}

std::shared_ptr<PubnubClient> NewPubnubDriver(const PubSub& pubsub) {
    PubnubConfig config;
    config.origin = pubsub.settings().pubsub_origin;
    config.ca_file = pubsub.settings().certificate;
    config.publish_key = pubsub.pub_key();
    config.subscribe_key = pubsub.sub_key();
    config.secret_key = pubsub.sec_key();
    config.uuid = pubsub.uuid();
    if (pubsub.dialTimeout() > 0)
        config.connect_timeout = std::chrono::seconds(pubsub.dialTimeout());
    return std::make_shared<PubnubClient>(std::move(config));
}

Error PubSub::PublishEncoded(std::string_view channel, const Expected<std::string>& message,
                             bool retry) {
    PubnubClient* pn = client();
    if (!pn) return {};
    if (!message) return message.error();  // the same value would fail again
    Error err = pn->Publish(channel, *message);
    if (!err || !retry) return err;
    clock::Sleep(kRetryPause);
    return pn->Publish(channel, *message);
}

Error PubSub::AsyncPublishProjectResponseEncoded(std::string_view id, std::string_view suffix,
                                                 const Expected<std::string>& message,
                                                 std::string_view label, bool retry) {
    auto channel = NewChannelName(id, kProjectChannel, suffix);
    if (!channel) return channel.error();
    Error err = PublishEncoded(*channel, message, retry);
    if (err) {
        Print("PubSub Error: failed publish() '{}': {}\n", label, err.message());
    } else if (!label.empty()) {
        Print("Pubsub: publish() '{}' succeeded\n", label);
    }
    return err;
}

void PubSub::Subscribe(const std::string& channel, bool presence) {
    if (PubnubClient* pn = client()) pn->Subscribe({channel}, presence);
}

void PubSub::Unsubscribe(const std::string& channel) {
    if (PubnubClient* pn = client()) pn->Unsubscribe({channel});
}

void PubSub::AddListener(Listener* listener) {
    if (PubnubClient* pn = client()) pn->AddListener(listener);
}

void PubSub::RemoveListener(Listener* listener) {
    if (PubnubClient* pn = client()) pn->RemoveListener(listener);
}

Expected<std::unique_ptr<PubSub>> PubSub::DupPubSub(const PubSub& other) const {
    return NewPubSub(other.driver_.id, other.pub_key_, other.sub_key_, other.sec_key_, other.uuid_,
                     other.dialTimeout_, other.settings_);
}

}  // namespace pubsub
}  // namespace kelposmgr
