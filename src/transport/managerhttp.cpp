#include "transport/managerhttp.hpp"

#include <boost/url/parse.hpp>

#include <cctype>
#include <cerrno>

#include "common/json_codec.hpp"
#include "common/paths.hpp"

namespace kelposmgr {

// Explicit instantiation emits the encoder and decoder for ResponseHTTP here, so code that sees
// only the template declarations can link.
template Expected<std::string> json::Marshal(const managerhttp::ResponseHTTP&, json::Options);
template Error json::Unmarshal(std::string_view, managerhttp::ResponseHTTP&);

namespace managerhttp {
namespace {

constexpr std::string_view kJsonType = "application/json";

// Takes an unsigned char because isalnum is undefined for the negative values a plain char can
// hold from 0x80 up.
bool IsTokenChar(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
    // The loop alone would accept an empty name or method.
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!IsTokenChar(c)) return false;
    }
    return true;
}

// Control characters other than a tab would end the header line early.
bool IsFieldValue(std::string_view s) {
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// The code goes both to the HTTP status and into the envelope, so the two cannot differ. If
// encoding fails, the reply keeps its code and the body is just the line end.
void WriteEnvelope(transport::ServerReply& reply, int code, ResponseBodyHTTP body) {
    ResponseHTTP envelope;
    envelope.StatusCode = code;
    envelope.Body = std::move(body);
    reply.status = code;
    reply.SetHeader("Content-Type", std::string(kJsonType));
    reply.body = json::Marshal(envelope).value_or("") + "\n";
}

}  // namespace

void APIReturnJsonError(transport::ServerReply& reply, int code) {
    ResponseBodyHTTP body;
    body.Error = StatusText(code);
    WriteEnvelope(reply, code, std::move(body));
}

void APIReturnJsonMessage(transport::ServerReply& reply, int code, std::string_view message) {
    ResponseBodyHTTP body;
    body.Message = message;
    WriteEnvelope(reply, code, std::move(body));
}

std::string CanonicalHeaderKey(std::string_view name) {
    if (!IsToken(name)) return std::string(name);
    std::string key(name);
    // True at the start of the name and after each hyphen: "content-TYPE" becomes "Content-Type".
    // An underscore does not set it.
    bool upper = true;
    for (char& ch : key) {
        auto c = static_cast<unsigned char>(ch);
        ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
        upper = ch == '-';
    }
    return key;
}

Error MarshalError(const Error& cause) {
    return Error("failed to marshal json: " + cause.message() + "\n");
}

Expected<transport::Reply> DoHTTPText(transport::HttpClient& client, std::string_view method,
                                      std::string_view url, std::string_view key,
                                      std::string_view org, const HeaderMap& headers,
                                      std::optional<std::string> body) {
    transport::Request request;
    request.method = method.empty() ? "GET" : std::string(method);
    request.url = std::string(url);
    if (!IsToken(request.method)) {
        return Fail("net/http: invalid method \"" + request.method + "\"");
    }
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        return Fail("parse \"" + transport::RedactUrl(request.url) +
                    "\": " + parsed.error().message());
    }
    if (parsed->scheme_id() != boost::urls::scheme::http &&
        parsed->scheme_id() != boost::urls::scheme::https) {
        return Fail(transport::MethodWord(request.method) + " \"" +
                    transport::RedactUrl(request.url) + "\": unsupported protocol scheme \"" +
                    std::string(parsed->scheme()) + "\"");
    }

    // Checks one header and appends it under its canonical name. CanonicalHeaderKey returns an
    // invalid name unchanged, so the IsToken test after it still catches a name such as "a b".
    // Entries are appended, not merged: an extra header that repeats a key header is listed beside
    // it.
    auto add = [&](std::string_view name, std::string_view value) -> Error {
        std::string canonical = CanonicalHeaderKey(name);
        if (!IsToken(canonical)) {
            return Error("net/http: invalid header field name \"" + canonical + "\"");
        }
        if (!IsFieldValue(value)) {
            return Error("net/http: invalid header field value for \"" + canonical + "\"");
        }
        request.headers.emplace_back(std::move(canonical), std::string(value));
        return {};
    };
    // Keeps the first failure: once it is set, later headers are skipped and the request is not
    // sent.
    Error bad;
    if (!key.empty()) {
        if (!bad) bad = add("x-api-key", key);
        if (!bad) bad = add("API_KEY_DEVICES", key);
    }
    if (!org.empty() && !bad) bad = add("API_DEVICE_ORG_ID", org);
    for (const auto& [name, value] : headers) {
        if (!bad) bad = add(name, value);
    }
    if (bad) return Fail(bad);
    // set last, replacing one the caller may have given
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
    // The names are canonical by now, so the exact comparison above also removes a caller's
    // "content-type".
    request.headers.emplace_back("Content-Type", std::string(kJsonType));
    if (body) request.body = std::move(*body);
    return client.Do(request);
}

bool IsNetworkErrorUnreachable(const Error& err) {
    if (!err) return false;
    // The errno tests also catch an unreachable or downed network that is reported under a kind
    // other than Dial.
    return err.kind() == ErrorKind::Dial || err.errnum() == ENETUNREACH || err.errnum() == ENETDOWN;
}

transport::ClientOptions ActionsCloudClientOptions(const config::Settings& settings) {
    transport::ClientOptions options;
    options.total = std::chrono::seconds(30);
    options.extra_ca_file = settings.certificate;
    options.proxy = settings.proxy;
    options.no_proxy = settings.no_proxy;
    options.max_reply_body = 1u << 20;
    return options;
}

transport::ClientOptions ManagerCloudClientOptions(const config::Settings& settings) {
    transport::ClientOptions options;
    options.connect = std::chrono::seconds(50);
    options.tls_handshake = std::chrono::seconds(40);
    options.reply_header = std::chrono::seconds(30);
    options.transfer = std::chrono::minutes(5);
    options.fresh_connection = true;
    options.extra_ca_file = settings.certificate;
    options.proxy = settings.proxy;
    options.no_proxy = settings.no_proxy;
    options.max_reply_body = 1u << 20;
    return options;
}

// The connect and reply header limits keep their defaults; the total bounds the whole request.
transport::ClientOptions LocalSocketClientOptions(std::string socket_path) {
    transport::ClientOptions options;
    options.tls_handshake = std::chrono::seconds(10);
    options.total = std::chrono::seconds(10);
    options.unix_socket = std::move(socket_path);
    options.max_reply_body = 1u << 20;
    return options;
}

transport::ClientOptions ActionsSocketClientOptions() {
    return LocalSocketClientOptions(paths::kActionsSocket);
}

transport::ClientOptions JournalSocketClientOptions() {
    return LocalSocketClientOptions(paths::kJournalSocket);
}

}  // namespace managerhttp
}  // namespace kelposmgr
