#include "transport/pubsub.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include "common/clock.hpp"
#include "common/jitter.hpp"
#include "common/json_codec.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "transport/http_client.hpp"

namespace kelposmgr {

// Explicit instantiation emits the encoder and decoder for Message here, for code that sees only
// the template declarations.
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
// Refused keys back off up to this (a pause is drawn below it): they will not start working
// by themselves.
constexpr std::chrono::milliseconds kRefusedBackoff = 5min;
// A poll the service ends sooner than this with nothing in it is followed by a pause of that
// length, so a misbehaving origin cannot make the loop spin.
constexpr std::chrono::milliseconds kMinEmptyPoll = 1s;
// Wait before the single second try in PublishEncoded.
constexpr auto kRetryPause = 5s;
// The service refuses messages above 32 KiB, so a full reply of 100 of them stays below this.
constexpr size_t kMaxSubscribeReply = 4u << 20;
constexpr size_t kMaxPublishReply = 64u << 10;
// Job payloads are shallow; a bound keeps hostile nesting from exhausting the stack.
constexpr size_t kMaxJsonDepth = 1000;
// Longest text of a reply quoted in an error message.
constexpr size_t kMaxQuoted = 200;

bool Unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-encodes everything but the unreserved characters, for one path segment or query value.
std::string Escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (Unreserved(c)) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

}  // namespace

size_t MessageSize(std::string_view channel, std::string_view json_message) {
    size_t size = 0;
    for (std::string_view text : {channel, json_message}) {
        for (char c : text) size += Unreserved(c) ? 1 : 3;
    }
    return size;
}

namespace {

// Text from a reply made safe to print on one line: bounded, printable ASCII only.
std::string Quoted(std::string_view text) {
    // Cutting first avoids copying a huge body; with the dots the result has at most 203
    // characters.
    std::string out(text.substr(0, kMaxQuoted));
    for (char& c : out) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f) c = '?';
    }
    if (text.size() > kMaxQuoted) out += "...";
    return out;
}

Expected<boost::json::value> Decode(std::string_view text, json::detail::OutOfRange out_of_range =
                                                               json::detail::OutOfRange::Refuse) {
    try {
        return json::detail::Parse(text, {}, kMaxJsonDepth, out_of_range);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

std::optional<boost::json::value> ParseJson(
    std::string_view text,
    json::detail::OutOfRange out_of_range = json::detail::OutOfRange::Refuse) {
    auto value = Decode(text, out_of_range);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Falls back to "null" when writing throws, which a listener can still decode as JSON.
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

// Accepts integers only: 1.0, a text and a number above the int64_t maximum all count as absent,
// and the caller picks the default.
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
    // The parse is unsigned, so a value that fits uint64_t but not int64_t has to be refused
    // separately.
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
    // Also reached when the body is JSON without a usable reason, such as an empty "message"; the
    // body itself is then quoted.
    return reply.body.empty() ? "empty reply" : "reply '" + Quoted(reply.body) + "'";
}

using Event = std::variant<Message, Presence>;

struct Batch {
    std::string tt;
    int64_t tr = 0;
    size_t raw = 0;  // envelopes in the reply, of any shape
    std::vector<Event> events;
    std::vector<std::string> dropped;  // each message that could not be read, and why
};

// One envelope of a subscribe reply; nothing for envelopes of the wrong shape and for event
// kinds other than messages and presence (signals, objects, files).
// text is the envelope as received: payloads are kept as sent, not written again.
std::optional<Event> ParseEnvelope(const boost::json::value& value, std::string_view text) {
    if (!value.is_object()) return std::nullopt;
    const auto& envelope = value.get_object();
    std::string channel = StringMember(envelope, "c");
    if (channel.empty()) return std::nullopt;
    // A missing or non-integer kind passes; only an integer other than 0 is skipped.
    if (auto kind = IntMember(envelope, "e"); kind && *kind != 0) return std::nullopt;
    std::string subscription = StringMember(envelope, "b");
    if (subscription.empty()) subscription = channel;
    int64_t timetoken = 0;
    if (const auto* p = Member(envelope, "p"); p && p->is_object()) {
        // 0 stands for a missing or unreadable timetoken; the event is still delivered.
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
        // Clamped before the narrowing cast: -1 becomes 0 and 3000000000 becomes 2147483647.
        presence.Occupancy = static_cast<int32_t>(std::clamp<int64_t>(
            IntMember(data, "occupancy").value_or(0), 0, std::numeric_limits<int32_t>::max()));
        if (const auto* state = Member(data, "data")) {
            // The state sits two levels down, so its original text is found by taking "d" from the
            // envelope and then "data" from that.
            presence.State.text =
                Kept(*state, json::detail::MemberText(json::detail::MemberText(text, "d"), "data"));
        }
        // Listeners see the plain channel name: "room-pnpres" has 11 characters, and dropping the
        // 7 of the suffix leaves "room". The subscription is trimmed separately because it may not
        // end with the suffix.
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
    // A message without "d" still counts and carries the JSON text null, so the payload is
    // decodable rather than empty.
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

// The timetoken and region of a "t" (reply) or "p" (envelope) object.
std::optional<std::pair<std::string, int64_t>> ReadTimetoken(const boost::json::value* value) {
    if (!value || !value->is_object()) return std::nullopt;
    std::string tt = StringMember(value->get_object(), "t");
    if (!ParseTimetoken(tt)) return std::nullopt;
    return std::pair{std::move(tt), IntMember(value->get_object(), "r").value_or(0)};
}

std::optional<std::pair<std::string, int64_t>> ReadTimetoken(std::string_view text) {
    auto value = ParseJson(text, json::detail::OutOfRange::Null);
    return value ? ReadTimetoken(&*value) : std::nullopt;
}

// What can be told of an envelope that cannot be decoded, for the line that drops it.
std::string Naming(std::string_view text) {
    std::string name = "message";
    if (auto p = ReadTimetoken(json::detail::MemberText(text, "p"))) name += " " + p->first;
    auto channel = ParseJson(json::detail::MemberText(text, "c"));
    if (channel && channel->is_string()) name += " on '" + Quoted(channel->get_string()) + "'";
    return name;
}

bool ValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t n = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xe  ? 3
                         : (lead >> 3) == 0x1e ? 4
                                               : 0;
        if (n == 0 || n > text.size() - i) return false;
        uint32_t code = n == 1 ? lead : lead & (0x7fu >> n);
        for (size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3fu);
        }
        constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLeast[n] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        i += n;
    }
    return true;
}

// Why a text is not JSON; invalid UTF-8 is named as such (the parser calls it a syntax error).
std::string Undecodable(std::string_view text, const Error& error) {
    if (!ValidUtf8(text)) return "invalid UTF-8";
    if (error.message().ends_with("too deep")) {
        return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    }
    return error.message();
}

// A subscribe reply: {"t":{"t":"<timetoken>","r":<region>},"m":[<envelope>...]}. cut: the body
// is the first kMaxSubscribeReply bytes of a longer one.
Expected<Batch> ParseSubscribeReply(const Reply& reply, bool cut = false) {
    if (reply.status != 200 && !cut) {
        return Fail("subscribe failed with status " + std::to_string(reply.status) + ": " +
                    RejectReason(reply));
    }
    // Payloads are kept as received and decoded by their listeners: one that cannot be decoded
    // must not make the reply unreadable, or its timetoken would be polled again for ever.
    const std::string_view body = reply.body;
    auto root = cut ? std::nullopt : ParseJson(body, json::detail::OutOfRange::Null);
    const auto texts = json::detail::ElementTexts(json::detail::MemberText(body, "m"));
    Batch batch;
    if (root) {
        const auto* object = root->if_object();
        const auto* t = object ? Member(*object, "t") : nullptr;
        const auto* m = object ? Member(*object, "m") : nullptr;
        if (!t || !t->is_object() || !m || !m->is_array()) {
            return Fail("subscribe reply has an unexpected shape: '" + Quoted(body) + "'");
        }
        auto head = ReadTimetoken(t);
        if (!head) return Fail("subscribe reply has no valid timetoken");
        std::tie(batch.tt, batch.tr) = std::move(*head);
        batch.raw = m->get_array().size();
        for (size_t i = 0; i < m->get_array().size(); ++i) {
            std::string_view text = i < texts.size() ? texts[i] : std::string_view();
            if (auto event = ParseEnvelope(m->get_array()[i], text)) {
                batch.events.push_back(std::move(*event));
            }
        }
        return batch;
    }

    // Not one document: read it envelope by envelope, each dropped message named with why.
    const std::string_view m = json::detail::MemberText(body, "m");
    const std::string bound = std::to_string(body.size());
    if (!body.starts_with('{') || !m.starts_with('[')) {
        if (cut) return Fail("subscribe reply larger than " + bound + " bytes");
        return Fail("subscribe reply is not JSON: '" + Quoted(body) + "'");
    }
    batch.raw = texts.size();
    if (!cut) {
        auto head = ReadTimetoken(json::detail::MemberText(body, "t"));
        if (!head) return Fail("subscribe reply has no valid timetoken");
        std::tie(batch.tt, batch.tr) = std::move(*head);
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string_view text = texts[i];
        auto p = ReadTimetoken(json::detail::MemberText(text, "p"));
        if (cut && i + 1 == texts.size()) {
            // The bound cut this one short: after others, the next poll starts with it; as
            // the first, it can never arrive whole.
            if (i > 0) break;
            if (!p) break;
            batch.dropped.push_back(Naming(text) + ": larger than the reply bound of " + bound +
                                    " bytes");
            std::tie(batch.tt, batch.tr) = std::move(*p);
            break;
        }
        auto value = Decode(text, json::detail::OutOfRange::Null);
        if (!value) {
            batch.dropped.push_back(Naming(text) + ": " + Undecodable(text, value.error()));
        } else if (auto event = ParseEnvelope(*value, text)) {
            batch.events.push_back(std::move(*event));
        }
        // a cut reply's own timetoken is that of messages it does not hold whole
        if (cut && p) std::tie(batch.tt, batch.tr) = std::move(*p);
    }
    if (batch.tt.empty()) {
        return Fail("subscribe reply larger than " + bound + " bytes holds no readable message");
    }
    return batch;
}

}  // namespace

Expected<size_t> DecodeSubscribeReply(std::string_view body, bool cut) {
    auto batch = ParseSubscribeReply(Reply{200, {}, std::string(body)}, cut);
    if (!batch) return Fail(batch.error());
    return batch->events.size() + batch->dropped.size();
}

std::chrono::milliseconds RetryPause(std::chrono::milliseconds step) {
    return jitter::Full(step, kFirstBackoff / 2);
}

// ---------------------------------------------------------------- Listener

Listener::~Listener() {
    {
        // Set under the lock so that the courier cannot test the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    // The courier may be inside SendUnless instead of waiting on wake_, so both waits are woken,
    // and only after closing_ is set.
    WakeSenders();
    // Joined without mutex_ held, since the courier needs that lock to leave its wait.
    if (courier_.joinable()) courier_.join();
}

// Queues an event without waiting for the reader, so a slow presence reader does not hold up the
// polling loop. When the backlog is full the oldest event is dropped to make room for the new one.
void Listener::OfferPresence(Presence event) {
    std::lock_guard lock(mutex_);
    // Without this test a late event could start a courier after the destructor had looked for one
    // to join.
    if (closing_) return;
    if (backlog_.size() >= kPresenceBacklog) backlog_.pop_front();
    backlog_.push_back(std::move(event));
    // started on first use: listeners that never get presence cost no thread
    if (!courier_.joinable()) courier_ = std::thread([this] { RunCourier(); });
    wake_.notify_one();
}

// Moves queued events to the presence reader one at a time, in the order they came. Events still
// queued when the listener closes are dropped.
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
        // Sent with the lock released, so OfferPresence can go on queueing while the reader is
        // busy.
        presence.SendUnless(std::move(event), [this] { return closing_.load(); });
    }
}

// ---------------------------------------------------------------- PubnubClient

struct PubnubClient::Impl {
    explicit Impl(PubnubConfig c)
        : config(std::move(c)),
          requests(Options(config.request_timeout, kMaxPublishReply)),
          // the poll's own sink keeps what fits of a longer reply
          polls(Options(config.subscribe_timeout, 2 * kMaxSubscribeReply)) {}

    transport::ClientOptions Options(std::chrono::milliseconds limit, size_t max_body) const {
        transport::ClientOptions options;
        options.connect = config.connect_timeout;
        options.reply_header = limit;
        options.total = limit;
        options.extra_ca_file = config.ca_file;
        options.proxy = config.proxy;
        options.no_proxy = config.no_proxy;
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
    // steady-clock counts: when the loop is due back from its wait; since when the service
    // has refused the keys (0: it has not)
    std::atomic<int64_t> deadline{0};
    std::atomic<int64_t> refused_since{0};
    PerCause causes;

    std::string Base() const { return "https://" + config.origin; }

    // Call with `mutex` held, as it reads the channel map. It appends the plain channel names to
    // names for status events, while the URL also lists the presence channels: a with presence and
    // b without give "a,a-pnpres,b".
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
        // The region belongs to a timetoken, so a handshake, which has none yet, leaves it out.
        if (tt != "0") url += "&tr=" + std::to_string(tr);
        return url + "&heartbeat=" + std::to_string(kHeartbeatSeconds);
    }

    Error Publish(std::string_view channel, std::string_view message) {
        // POST keeps the message out of the URL and so out of error messages; the service
        // still counts it escaped against its size limit (PublishEncoded).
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

    // Takes plain channel names, without the presence suffix. The call blocks until the request
    // ends or times out.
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
        Expect(config.delivery_timeout, false);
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

    // Uses the same blocking path as messages, so a listener is handed status changes and messages
    // in the order the loop produced them.
    void Emit(Category category, std::string error, std::vector<std::string> names) {
        Deliver(&Listener::status, Status{category, std::move(error), std::move(names)});
    }

    // The loop reports here before each wait with the longest the wait can take; past that
    // deadline it is wedged. A poll's or a pause's deadline has a poll's time limit to spare.
    void Expect(std::chrono::steady_clock::duration wait, bool spare = true) {
        const auto slack = spare ? config.subscribe_timeout : std::chrono::milliseconds{};
        deadline = (std::chrono::steady_clock::now() + wait + slack).time_since_epoch().count();
    }

    void Run() {
        std::string tt = "0";
        int64_t tr = 0;
        bool connected = false;  // a poll of this subscription succeeded once
        bool down = false;       // the last poll failed
        bool fresh = true;       // the next handshake's timetoken replaces the saved one
        int unreadable = 0;      // replies in a row that could not be read at all
        auto backoff = kFirstBackoff;
        for (;;) {
            // After an outage a handshake, which the service answers at once, tells that it is
            // back; the saved timetoken then fetches what was published meanwhile.
            const bool handshake = !connected || down || fresh;
            std::string url;
            std::vector<std::string> names;
            {
                std::lock_guard lock(mutex);
                if (stop) return;
                interrupt = false;
                url = SubscribeUrl(handshake ? "0" : tt, tr, names);
            }
            const auto started = std::chrono::steady_clock::now();
            std::string body;
            bool cut = false;
            auto keep = [&](std::string_view piece) -> Error {
                if (piece.size() > kMaxSubscribeReply - body.size()) {
                    body.append(piece.substr(0, kMaxSubscribeReply - body.size()));
                    cut = true;
                    return Error("reply body larger than " + std::to_string(kMaxSubscribeReply) +
                                 " bytes");
                }
                body.append(piece);
                return {};
            };
            Expect(config.subscribe_timeout);
            auto reply = polls.Do({"GET", url, {}, {}, &interrupt}, keep);
            if (stop) return;
            if (!reply && interrupt) continue;  // the channel list changed
            if (reply) reply->body = std::move(body);
            const bool refused = reply && (reply->status == 401 || reply->status == 403);
            auto batch = reply ? ParseSubscribeReply(*reply)
                         : cut ? ParseSubscribeReply(Reply{200, {}, std::move(body)}, true)
                               : Fail(reply.error());
            if (!batch) {
                online = false;
                const std::string& why = batch.error().message();
                // a certificate refused for the clock: retried as soon as the clock is set
                const bool clock_wrong = !reply && reply.error().kind() == ErrorKind::Clock;
                if (causes.Allow(why)) Print("PubSub Error: subscribe: {}\n", why);
                if (clock_wrong) {
                    Print("PubSub Warning: {}\n", transport::ClockFailureText("PubNub's"));
                }
                if (refused && refused_since == 0) {
                    refused_since = started.time_since_epoch().count();
                }
                // A reply that came but cannot be read at all would come again for the same
                // timetoken: after a second one, start afresh from the service's present.
                if ((cut || (reply && reply->status == 200)) && ++unreadable >= 2 && !fresh) {
                    Print(
                        "PubSub Error: subscribe: the reply for timetoken {} cannot be read; "
                        "subscribing afresh, from now on\n",
                        tt);
                    fresh = true;
                    unreadable = 0;
                }
                if (!down) {
                    down = true;
                    Emit(Category::Disconnected, why, names);
                }
                const auto pause =
                    RetryPause(refused ? std::min(backoff, kRefusedBackoff) : backoff);
                Expect(pause);
                Pause(pause, clock_wrong);
                backoff = std::min(backoff * 2, refused ? kRefusedBackoff : kMaxBackoff);
                continue;
            }
            online = true;
            unreadable = 0;
            refused_since = 0;
            for (const auto& why : batch->dropped) {
                Print("PubSub Error: subscribe: dropped {}\n", why);
            }
            if (!handshake) {
                // only a real poll proves the origin well; a handshake alone could flap
                backoff = kFirstBackoff;
                if (batch->raw == 0 && std::chrono::steady_clock::now() - started < kMinEmptyPoll) {
                    Expect(kMinEmptyPoll);
                    Pause(kMinEmptyPoll);
                }
            }
            if (!handshake || fresh) {
                tt = std::move(batch->tt);
                tr = batch->tr;
                fresh = false;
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

    // Not clock::Sleep: Unsubscribe, a new channel and destruction must cut this wait short;
    // with until_clock_set, so does a time synchronisation.
    void Pause(std::chrono::milliseconds length, bool until_clock_set = false) {
        std::optional<clock::ClockSetWatch> watch;
        if (until_clock_set) watch.emplace();
        const auto end = std::chrono::steady_clock::now() + length;
        std::unique_lock lock(mutex);
        while (!stop && !interrupt) {
            const auto left = end - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return;
            const auto slice =
                watch ? std::min<std::chrono::steady_clock::duration>(left, 250ms) : left;
            if (changed.wait_for(lock, slice, [this] { return stop || interrupt; })) return;
            if (watch && watch->Wait({})) {
                Print("PubSub Info: the system clock was set, subscribing again now\n");
                return;
            }
        }
    }

    // With `control` held.
    void StopLoop() {
        // Taken out of `loop` under the lock, which leaves `loop` not joinable, and that is how
        // Subscribe knows to start a new thread. If no loop was running, nothing is joined.
        std::thread finished;
        {
            std::lock_guard lock(mutex);
            stop = true;
            interrupt = true;
            finished = std::move(loop);
        }
        // The loop can be in any of three waits: a poll, ended by interrupt; a pause, ended by
        // this notification; or a handoff to a listener, which tests stop.
        changed.notify_all();
        WakeSenders();
        // `mutex` is free here because the loop needs it to finish. Holding `control` does no
        // harm, as the loop does not take it.
        if (finished.joinable()) finished.join();
    }
};

PubnubClient::PubnubClient(PubnubConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

PubnubClient::~PubnubClient() {
    // The loop uses the Impl by reference, so it has to be joined before impl_ is destroyed. No
    // leave request is sent for channels still subscribed.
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
        s.refused_since = 0;
        s.Expect({});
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
            // Only channels that were really subscribed are collected, so unknown and repeated
            // names neither disturb the poll nor get a leave request.
            if (s.channels.erase(channel) > 0) gone.push_back(channel);
        }
        if (gone.empty()) return;
        last = s.channels.empty();
        s.interrupt = true;
    }
    s.changed.notify_all();
    // Without a recent successful poll the leave request is skipped, so unsubscribing during an
    // outage does not wait for a request timeout.
    bool online = s.online;
    if (last) s.StopLoop();
    // Sent after the loop has ended when no channel is left, so no later poll names these channels
    // again. `control` is still held, which makes a concurrent Subscribe wait for the request.
    if (online) s.Leave(gone);
}

bool PubnubClient::Alive() const {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    return s.loop.joinable() && !s.stop &&
           std::chrono::steady_clock::now().time_since_epoch().count() < s.deadline;
}

std::chrono::steady_clock::duration PubnubClient::Refused() const {
    const int64_t since = impl_->refused_since;
    if (since == 0) return {};
    return std::chrono::steady_clock::now() -
           std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

// Adding a listener twice has no effect, so it gets each event once. The pointer is not owned: the
// listener has to live until RemoveListener returns or the client is destroyed.
void PubnubClient::AddListener(Listener* listener) {
    std::lock_guard lock(impl_->mutex);
    if (std::find(impl_->listeners.begin(), impl_->listeners.end(), listener) ==
        impl_->listeners.end()) {
        impl_->listeners.push_back(listener);
    }
}

// Once this returns the loop no longer touches the listener, so its owner may destroy it. Removing
// an unknown listener does nothing.
void PubnubClient::RemoveListener(Listener* listener) {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    std::erase(s.listeners, listener);
    if (s.delivering != listener) return;
    // Makes the SendUnless in progress give up, dropping that one event for this listener.
    s.abandon = true;
    // Deliver needs `mutex` to clear `delivering`, so it must not be held while the sender is
    // woken.
    lock.unlock();
    WakeSenders();
    lock.lock();
    s.changed.wait(lock, [&] { return s.delivering != listener; });
}

// ---------------------------------------------------------------- channels

std::string GenerateChannelID(std::string_view a, std::string_view b) {
    std::string input;
    input.reserve(a.size() + CHANNEL_SALT.size() + b.size());
    // The order matters: swapping a and b gives another identifier, so all users of a channel must
    // pass them alike. SHA-1 gives 20 bytes, written below as 40 lower-case hex digits; a byte
    // 0xA7 becomes "a7".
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

// Builds a name from an id that is used as given, not hashed. A project suffix must be in the
// list, a device suffix is taken as it comes, and any other type is an error.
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

// Like GetChannelName, but derives the id by hashing the organisation id with the project id or
// the device UUID, and checks the suffix for both types. For an accepted suffix, GetChannelName
// gives the same name when its id is that hash.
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
    // Both arguments are checked before the settings are loaded, so a bad one is reported as such
    // even if loading would fail too.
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
    // Checked again because callers such as DupPubSub come here directly.
    if (uuid.empty()) return Fail("Error: unspecified UUID");
    if (driver != kDriverPubnub) return Fail("Error: unknown PubSub Driver");
    // NewPubnubDriver reads the keys, UUID, timeout and settings back from the object, so every
    // field above has to be set first.
    pubsub->driver_ = {std::string(kDriverPubnub), NewPubnubDriver(*pubsub)};
    return pubsub;
}

std::shared_ptr<PubnubClient> NewPubnubDriver(const PubSub& pubsub) {
    PubnubConfig config;
    config.origin = pubsub.settings().pubsub_origin;
    config.ca_file = pubsub.settings().certificate;
    config.proxy = pubsub.settings().proxy;
    config.no_proxy = pubsub.settings().no_proxy;
    config.publish_key = pubsub.pub_key();
    config.subscribe_key = pubsub.sub_key();
    config.secret_key = pubsub.sec_key();
    config.uuid = pubsub.uuid();
    if (pubsub.dialTimeout() > 0)
        config.connect_timeout = std::chrono::seconds(pubsub.dialTimeout());
    // tests: an origin that holds polls for a short while, so a poll that hangs ends soon
    if (const char* limit = std::getenv("KELPOS_TEST_SUBSCRIBE_TIMEOUT")) {
        if (auto seconds = text::ParseUint(limit); seconds && *seconds > 0 && *seconds < 3600) {
            config.subscribe_timeout = std::chrono::seconds(*seconds);
        }
    }
    return std::make_shared<PubnubClient>(std::move(config));
}

Error PubSub::PublishEncoded(std::string_view channel, const Expected<std::string>& message,
                             bool retry) {
    PubnubClient* pn = client();
    if (!pn) return {};
    if (!message) return message.error();  // the same value would fail again
    if (const size_t size = MessageSize(channel, *message); size > kMaxMessageSize) {
        // the service would refuse it every time: a kept result must not wait on it for ever
        return Error(fmt::format("Message Too Large: {} bytes, at most {}", size, kMaxMessageSize),
                     ErrorKind::Refused);
    }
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
        if (err.kind() == ErrorKind::Clock) {
            if (const auto line = transport::ClockFailureText("PubNub's"); !line.empty()) {
                Print("PubSub Warning: {}\n", line);
            }
        }
    } else if (!label.empty()) {
        Print("Pubsub: publish() '{}' succeeded\n", label);
    }
    return err;
}

void PubSub::Subscribe(const std::string& channel, bool presence) {
    // Does nothing when there is no client, as do the three methods below.
    if (PubnubClient* pn = client()) pn->Subscribe({channel}, presence);
}

void PubSub::Unsubscribe(const std::string& channel) {
    if (PubnubClient* pn = client()) pn->Unsubscribe({channel});
}

bool PubSub::SubscriptionAlive() const {
    PubnubClient* pn = client();
    return !pn || pn->Alive();
}

std::chrono::steady_clock::duration PubSub::KeysRefusedFor() const {
    PubnubClient* pn = client();
    return pn ? pn->Refused() : std::chrono::steady_clock::duration{};
}

void PubSub::AddListener(Listener* listener) {
    if (PubnubClient* pn = client()) pn->AddListener(listener);
}

void PubSub::RemoveListener(Listener* listener) {
    if (PubnubClient* pn = client()) pn->RemoveListener(listener);
}

// Builds a separate object from the keys, UUID, timeout and settings that other holds, without
// loading the settings again. It has its own client, so the channels and listeners of other are
// not carried over.
Expected<std::unique_ptr<PubSub>> PubSub::DupPubSub(const PubSub& other) const {
    return NewPubSub(other.driver_.id, other.pub_key_, other.sub_key_, other.sec_key_, other.uuid_,
                     other.dialTimeout_, other.settings_);
}

}  // namespace pubsub
}  // namespace kelposmgr
