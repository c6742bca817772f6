#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/settings.hpp"
#include "transport/http_client.hpp"
#include "transport/http_server.hpp"

// The JSON reply envelope of the local API, the JSON request senders, and the clients' settings.
namespace kelposmgr::managerhttp {

struct ResponseBodyHTTP {
    std::string Message;
    std::string Error;
    std::string Data;
};
constexpr auto JsonFields(std::type_identity<ResponseBodyHTTP>) {
    using T = ResponseBodyHTTP;
    return std::tuple{json::IfSet("message", &T::Message), json::IfSet("error", &T::Error),
                      json::IfSet("data", &T::Data)};
}

struct ResponseHTTP {
    int64_t StatusCode = 0;
    std::map<std::string, std::string> Headers;
    ResponseBodyHTTP Body;
};
constexpr auto JsonFields(std::type_identity<ResponseHTTP>) {
    using T = ResponseHTTP;
    return std::tuple{json::Always("statuscode", &T::StatusCode),
                      json::IfSet("headers", &T::Headers), json::Always("body", &T::Body)};
}

using transport::StatusText;

// Extra request headers, name to value.
using HeaderMap = std::map<std::string, std::string>;

// Replies code with {"statuscode":code,"body":{"error":<reason phrase>}} and a line end.
void APIReturnJsonError(transport::ServerReply& reply, int code);
// Replies code with {"statuscode":code,"body":{"message":message}} and a line end.
void APIReturnJsonMessage(transport::ServerReply& reply, int code, std::string_view message);

// A header name as it goes out: the first letter and every letter after a hyphen upper case,
// the others lower case ("x-api-key" → "X-Api-Key", "API_KEY_DEVICES" → "Api_key_devices").
// A name that is not a valid header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Sends a request whose body is the given JSON text (nullopt: an empty body) with the headers
// "X-Api-Key" and "Api_key_devices" (key, when not empty), "Api_device_org_id" (org, when not
// empty), every extra header, and "Content-Type: application/json". Any reply is a success;
// the transport's error comes back unchanged.
Expected<transport::Reply> DoHTTPText(transport::HttpClient& client, std::string_view method,
                                      std::string_view url, std::string_view key,
                                      std::string_view org, const HeaderMap& headers,
                                      std::optional<std::string> body);

// The error for a body that could not be encoded.
Error MarshalError(const Error& cause);

// DoHTTPText with value encoded as JSON (<, > and & escaped).
template <class T>
Expected<transport::Reply> DoHTTP(transport::HttpClient& client, std::string_view method,
                                  std::string_view url, std::string_view key, std::string_view org,
                                  const HeaderMap& headers, const T& body) {
    auto text = json::Marshal(body);
    if (!text) return std::unexpected(MarshalError(text.error()));
    return DoHTTPText(client, method, url, key, org, headers, std::move(*text));
}

// DoHTTPText without a body.
inline Expected<transport::Reply> DoHTTP(transport::HttpClient& client, std::string_view method,
                                         std::string_view url, std::string_view key,
                                         std::string_view org, const HeaderMap& headers = {}) {
    return DoHTTPText(client, method, url, key, org, headers, std::nullopt);
}

// A request whose only header is "Content-Type: application/json".
template <class T>
Expected<transport::Reply> DoSimpleHTTP(transport::HttpClient& client, std::string_view method,
                                        std::string_view url, const T& body) {
    return DoHTTP(client, method, url, "", "", {}, body);
}

inline Expected<transport::Reply> DoSimpleHTTP(transport::HttpClient& client,
                                               std::string_view method, std::string_view url) {
    return DoHTTPText(client, method, url, "", "", {}, std::nullopt);
}

// True when the failure behind err is a connection that could not be opened, or the network
// being unreachable (errno 101) or down (errno 100); false for no error.
bool IsNetworkErrorUnreachable(const Error& err);

// Client settings. The cloud clients trust the extra CA bundle of the settings besides the
// system store; the local clients speak plain HTTP on their socket, whatever host a URL names.
// Every client refuses reply bodies beyond 1 MiB (the largest expected is a few KiB).

// The actions service's cloud client: 30 s for a whole request.
transport::ClientOptions ActionsCloudClientOptions(const config::Settings& settings);
// The manager's cloud client: connect 50 s, TLS handshake 40 s, reply header 30 s (from when the
// request has been sent), each from the start of its own step, and no limit on the whole
// request; so that a server trickling its bytes cannot hold the daemon forever, sending the
// request and receiving the reply's body after its status line get 5 minutes each. Every
// request on a fresh connection: registration and endpoint discovery are sent once per attempt.
transport::ClientOptions ManagerCloudClientOptions(const config::Settings& settings);
// A client of a local service on a unix socket: TLS handshake 10 s, whole request 10 s.
transport::ClientOptions LocalSocketClientOptions(std::string socket_path);
// LocalSocketClientOptions of /run/kelpos-manager/actions/actions.sock.
transport::ClientOptions ActionsSocketClientOptions();
// LocalSocketClientOptions of /run/kelpos-manager/journal/journal.sock.
transport::ClientOptions JournalSocketClientOptions();

// The actions service's endpoint for jobs, on its socket.
inline constexpr std::string_view kActionsJobsURL = "http://unix:/actions/v1.0/actions";

// Hands a job (a result the service reports, or a job to run) to the actions service; any
// answer but 200 is a failure.
template <class Job>
Error PostToActions(const Job& job) {
    transport::HttpClient client(ActionsSocketClientOptions());
    auto reply = DoSimpleHTTP(client, "POST", kActionsJobsURL, job);
    if (!reply) return reply.error();
    if (reply->status != 200) {
        return Error(fmt::format("the actions service answered {} {}", reply->status,
                                 transport::StatusText(reply->status)));
    }
    return {};
}

}  // namespace kelposmgr::managerhttp
