#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// The reply a handler fills. Content-Length, Date and Connection are the server's.
struct ServerReply {
    int status = 200;
    Headers headers;
    std::string body;

    // Replaces every header of that name (compared without regard to case).
    void SetHeader(std::string_view name, std::string value);
};

using Handler = std::function<void(const ServerRequest&, ServerReply&)>;

// Exact path to handler; other paths get "404 page not found\n" as text/plain.
// Routes are added before serving starts and only read afterwards.
class Router {
  public:
    void Handle(std::string path, Handler handler);
    void Serve(const ServerRequest& request, ServerReply& reply) const;

  private:
    std::map<std::string, Handler, std::less<>> routes_;
};

// The standard reason phrase of an HTTP status code, "" for a code without one.
std::string_view StatusText(int code);

// The not-found reply of a router.
void NotFound(ServerReply& reply);

struct ServerOptions {
    // To receive one whole request, counted from the moment the server waits for it (so it
    // also bounds how long an idle keep-alive connection is kept).
    std::chrono::milliseconds read_timeout{30000};
    // To send one whole reply.
    std::chrono::milliseconds write_timeout{30000};
    size_t max_header_bytes = 64u << 10;  // request line and headers; more: 431
    size_t max_body_bytes = 4u << 20;     // more: 400, the body is not read
    // Connections served at once; one more is answered 503 and closed.
    size_t max_connections = 64;
};

// An HTTP/1.1 server on a unix stream socket: one thread per connection, keep-alive, bounded
// requests, time-outs on every read and write. Nothing escapes as an exception.
class HttpServer {
  public:
    explicit HttpServer(ServerOptions options = {});
    ~HttpServer();  // Stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Removes whatever file is at path, binds a unix socket there, sets the socket file's mode
    // and listens. Nobody can connect before the mode is set.
    Error Listen(const std::string& path, mode_t mode);
    // Accepts connections in a thread of its own and hands every request to handler, which
    // may run in several connection threads at once.
    Error Start(Handler handler);
    // Closes the listener and every connection, waits for every thread (a handler that is
    // running is waited for, so handlers must return) and removes the socket file. Safe to call
    // more than once; a stopped server does not start again.
    void Stop();

    // Connections being served now.
    size_t Connections() const;

  private:
    struct Listener;
    struct Connection;
    void AcceptLoop();
    void Serve(Connection& connection);
    void Reap(bool all);

    const ServerOptions options_;
    Handler handler_;
    std::string path_;
    std::unique_ptr<Listener> listener_;
    int stop_fd_ = -1;  // an eventfd that becomes readable when stopping
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex stop_mutex_;

    mutable std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    size_t active_ = 0;
};

}  // namespace kelposmgr::transport
