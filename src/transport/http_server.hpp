#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "transport/http_client.hpp"

namespace kelposmgr::transport {

// One request as a handler sees it.
struct ServerRequest {
    std::string method;
    std::string target;  // as received, query included
    std::string path;    // the target's path, percent-decoded
    Headers headers;     // as received, in order
    std::string body;

    // The first value of a header, names compared without regard to case; "" when absent.
    std::string_view Header(std::string_view name) const;
};

struct ServerReply;

// A reply sent after its handler has returned, from any thread: the connection waits for it
// holding no thread. Copies share one reply; the first Send counts. When the last copy goes
// unsent the request is answered 500.
class LaterReply {
  public:
    void Send(ServerReply reply) const;

    struct State;

  private:
    friend struct ServerReply;
    explicit LaterReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The reply a handler fills. Content-Length, Date and Connection are the server's.
struct ServerReply {
    int status = 200;
    Headers headers;
    std::string body;

    // Replaces every header of that name (compared without regard to case).
    void SetHeader(std::string_view name, std::string value);

    // Makes the reply a later one: what the handler leaves here is not sent, the returned
    // handle's Send is. Every call returns the same reply.
    LaterReply Later();
    // The server's side of a later reply; empty unless Later was called.
    std::shared_ptr<LaterReply::State> later;
};

// The reply as the server sends it: for a later one, what was sent (waiting for it), else the
// reply itself. For handlers run outside a server.
ServerReply Settled(ServerReply reply);

using Handler = std::function<void(const ServerRequest&, ServerReply&)>;
// Whether a request's handler returns at once, so that it can run on the event loop.
using Quick = std::function<bool(const ServerRequest&)>;

// Exact path to handler; other paths get "404 page not found\n" as text/plain.
// Routes are added before serving starts and only read afterwards.
class Router {
  public:
    // quick: the handler never waits, so it runs on the server's event loop and a busy
    // handler pool cannot hold it up.
    void Handle(std::string path, Handler handler, bool quick = false);
    void Serve(const ServerRequest& request, ServerReply& reply) const;
    // The not-found reply is quick too.
    bool IsQuick(const ServerRequest& request) const;

  private:
    struct Route {
        Handler handler;
        bool quick = false;
    };
    std::map<std::string, Route, std::less<>> routes_;
};

// The standard reason phrase of an HTTP status code, "" for a code without one.
std::string_view StatusText(int code);

// The not-found reply of a router.
void NotFound(ServerReply& reply);

// The header that marks the server's own 503 for a connection beyond its bound: the server
// is alive and answering, only too many connections are open.
inline constexpr std::string_view kBusyHeader = "X-Connection-Guard";
// Whether a reply is that 503.
bool IsConnectionGuardReply(const Reply& reply);

struct ServerOptions {
    // To receive one whole request, counted from the moment the server waits for it (so it
    // also bounds how long an idle keep-alive connection is kept).
    std::chrono::milliseconds read_timeout{30000};
    // To send one whole reply.
    std::chrono::milliseconds write_timeout{30000};
    size_t max_header_bytes = 64u << 10;  // request line and headers; more: 431
    size_t max_body_bytes = 4u << 20;     // more: 400, the body is not read
    // Connections open at once, a last guard far above any real load (lowered to what the
    // descriptor limit allows). At the bound the longest idle connection is closed to make
    // room; only when none is idle is the new one answered 503 (with kBusyHeader) and closed.
    size_t max_connections = 16384;
    // Threads that run handlers that may wait; quick ones run on the event loop. A handler
    // that waits for something else to happen uses a later reply and holds none of them.
    size_t handler_threads = 4;
};

// One request parsed from bytes with the server's parser and limits (the fuzzing harness).
Expected<ServerRequest> ParseRequest(std::string_view bytes, const ServerOptions& options = {});

// An HTTP/1.1 server on a unix stream socket: one event loop thread reads, writes and times
// out every connection; handlers run on a small pool (or on the loop when quick).
// Keep-alive, bounded requests, time-outs on every read and write. Nothing escapes as an
// exception.
class HttpServer {
  public:
    explicit HttpServer(ServerOptions options = {});
    ~HttpServer();  // Stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Removes whatever file is at path, binds a unix socket there, sets the socket file's mode
    // and listens. Nobody can connect before the mode is set.
    Error Listen(const std::string& path, mode_t mode);
    // Starts the event loop and the handler pool and hands every request to handler, which
    // may run in several pool threads at once; requests for which quick holds run on the loop.
    Error Start(Handler handler, Quick quick = {});
    // Closes the listener and every connection, waits for every handler that is running (so
    // handlers must return; their replies are still sent, and later replies for as long as a
    // write may take) and removes the socket file. Safe to call more than once; a stopped
    // server does not start again. Later replies sent afterwards go nowhere.
    void Stop();

    // Connections open now.
    size_t Connections() const;

  private:
    struct Loop;
    struct Session;
    friend struct Session;

    const ServerOptions options_;
    std::string path_;
    std::unique_ptr<Loop> loop_;
    std::mutex stop_mutex_;
};

}  // namespace kelposmgr::transport
