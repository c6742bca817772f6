#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelposmgr::transport {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
    // Each limit is counted from the start of its own step; zero means no limit.
    std::chrono::milliseconds connect{0};  // name lookup and TCP connection
    // From the TCP connection on; zero leaves the handshake to the connect limit.
    std::chrono::milliseconds tls_handshake{0};
    // From when the whole request has been sent until the reply's status line.
    std::chrono::milliseconds reply_header{0};
    // Sending the request, and receiving the reply after its status line: each at most this.
    std::chrono::milliseconds transfer{0};
    std::chrono::milliseconds total{0};  // the whole exchange
    // Every request on a connection of its own, closed after it: libcurl then never sends a
    // request a second time because a kept connection died before its reply.
    bool fresh_connection = false;
    // Every connection goes to this unix socket, whatever host the URL names.
    std::string unix_socket;
    // PEM bundle trusted besides the system trust store (for a TLS proxy too).
    std::string extra_ca_file;
    // Every connection through this proxy URL (http:// or https://, with user:password for
    // Basic authentication), except to the hosts of no_proxy. Empty: direct. The environment's
    // proxy variables are never read.
    std::string proxy;
    std::string no_proxy;
    // Replies with a larger body are refused rather than buffered.
    size_t max_reply_body = 8u << 20;
};

struct Request {
    std::string method;
    std::string url;
    Headers headers;  // sent as given, in order
    std::string body;
    // Set from another thread to abandon the exchange (a long poll being stopped).
    const std::atomic<bool>* cancel = nullptr;
    // With a sink: the reply's headers, before the first piece of its body; an error ends the
    // exchange as the sink's would (a download too large for the disk).
    std::function<Error(const Headers&)> on_headers = nullptr;
};

// Takes a reply body piece by piece instead of Reply::body (a large download); an error ends
// the exchange with its message.
using BodySink = std::function<Error(std::string_view)>;

struct Reply {
    int status = 0;
    Headers headers;
    std::string body;
};

// An HTTP/1.1 client over libcurl; TLS is always verified. Safe to use from many threads:
// idle connections are kept in a small pool and reused.
class HttpClient {
  public:
    explicit HttpClient(ClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any reply, whatever its status, is a success; transport failures are errors worded
    // `Post "url": reason`. A connection that could not be opened has ErrorKind::Dial, a
    // certificate refused for the device's clock ErrorKind::Clock (see LastClockFailure), and
    // the system error behind a failure is kept as errnum(). A connection that could not be
    // opened names the address families it tried; the proxy's password never shows.
    // With a sink, the body (of any status) goes there; max_reply_body still bounds it.
    Expected<Reply> Do(const Request& request, const BodySink& sink = nullptr);

    const ClientOptions& options() const { return options_; }

  private:
    struct Pool;
    ClientOptions options_;
    std::string ca_file_;   // the extra bundle, when it holds a certificate
    std::string ca_error_;  // the extra bundle could not be read: every request fails
    std::vector<std::string> secrets_;  // the proxy's password as written and decoded
    std::unique_ptr<Pool> pool_;
};

// When the latest request of the calling thread failed with ErrorKind::Clock: the time span in
// which the server's certificate chain is valid (Unix seconds), which the device's clock lies
// outside.
struct CertificateValidity {
    int64_t not_before = 0;
    int64_t not_after = 0;
};
std::optional<CertificateValidity> LastClockFailure();
// The line for it: "the system clock reads <time>; <whose> certificate is valid from <time>:
// waiting for time synchronisation" (or "valid until" when the clock is past it); empty when the
// latest request of this thread failed for another reason.
std::string ClockFailureText(std::string_view whose);

// "POST" as "Post", the way request errors name their method.
std::string MethodWord(std::string_view method);

// The URL as error texts may carry it to the journal: the PubNub keys in the path (after
// "publish", "subscribe" and "sub-key") and the values of "auth" and "signature" in the query
// become "…". Whoever holds the publish and subscribe keys can send jobs to the devices.
std::string RedactUrl(std::string_view url);

}  // namespace kelposmgr::transport
