#include "transport/http_server.hpp"

#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/output.hpp"
#include "common/tasks.hpp"

namespace kelposmgr::transport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using local = net::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr int kBacklog = SOMAXCONN;  // a burst of clients waits rather than being refused

// The sizes are compared first, so strncasecmp stays inside both views, which need not end in a
// NUL.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Takes unsigned char because std::isalnum is undefined for the negative values a plain char can
// hold.
bool IsTokenChar(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// A header the handler set that would split the reply is left out.
bool SafeHeader(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!IsTokenChar(c)) return false;
    }
    // The view is given its length of 3 because a plain literal would end at the NUL, and NUL
    // would then not be searched for.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string HttpDate() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

bool IsHttpError(const error_code& ec) {
    // An error category is a single shared object, so the category of any one http::error value
    // identifies them all; socket errors and time-outs belong to other categories.
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

struct ParsedTarget {
    bool ok = false;
    std::string path;
};

ParsedTarget ParseTarget(std::string_view target) {
    if (target == "*") return {true, "*"};
    auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                       : boost::urls::parse_absolute_uri(target);
    if (!url) return {};
    std::string path = url->path();
    if (path.empty()) path = "/";
    return {true, std::move(path)};
}

// A parsed request as handlers see it; nothing when its target is not a URL.
std::optional<ServerRequest> MakeRequest(http::request<http::string_body>& req) {
    ServerRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    auto target = ParseTarget(request.target);
    if (!target.ok) return std::nullopt;
    request.path = std::move(target.path);
    for (const auto& field : req) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Moves the body out of the parsed message to spare a copy. The method, version and headers
    // stay in req, and Dispatch still reads them afterwards.
    request.body = std::move(req.body());
    return request;
}

// Shared by live connections and ParseRequest so that both accept the same requests. It must run
// before the first byte is parsed, otherwise Beast's own default limits apply.
void Limit(http::request_parser<http::string_body>& parser, const ServerOptions& options) {
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(options.max_body_bytes);
}

}  // namespace

Expected<ServerRequest> ParseRequest(std::string_view bytes, const ServerOptions& options) {
    http::request_parser<http::string_body> parser;
    Limit(parser, options);
    // Lets one put go on from the header into the body; without it the parser stops at the end of
    // the header.
    parser.eager(true);
    error_code ec;
    while (!ec && !bytes.empty() && !parser.is_done()) {
        size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
        if (ec == http::error::need_more) break;
        bytes.remove_prefix(used);
        if (used == 0 && !ec) break;
    }
    // The input has run out with the message unfinished. put_eof lets the parser judge whether it
    // may end here, and reports a partial message if, say, Content-Length promised 10 bytes and 4
    // came.
    if (!parser.is_done() && (!ec || ec == http::error::need_more)) {
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) return Fail("http: incomplete request");
    }
    if (ec) return Fail("http: " + ec.message());
    auto request = MakeRequest(parser.get());
    if (!request) return Fail("http: bad target");
    return std::move(*request);
}

// The view points into this request's headers, so it is valid only while they are unchanged.
std::string_view ServerRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (SameName(key, name)) return value;
    }
    return {};
}

void ServerReply::SetHeader(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

struct LaterReply::State {
    using Deliver = std::function<void(std::optional<ServerReply>)>;

    std::mutex mutex;
    bool sent = false;
    std::optional<ServerReply> ready;  // sent before the server waited for it
    Deliver deliver;                   // the server's, once the handler has returned

    // Nobody can send any more: the request is answered as a failed handler's.
    ~State() {
        if (!sent && deliver) deliver(std::nullopt);
    }

    // The server waits for the reply from here on; one sent already goes at once.
    static void Await(const std::shared_ptr<State>& state, const Deliver& deliver) {
        std::optional<ServerReply> ready;
        {
            std::lock_guard lock(state->mutex);
            state->deliver = deliver;
            if (!state->sent) return;
            ready = std::move(state->ready);
        }
        deliver(std::move(ready));
    }
};

void LaterReply::Send(ServerReply reply) const {
    State::Deliver deliver;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->sent) return;
        state_->sent = true;
        if (!state_->deliver) {
            state_->ready = std::move(reply);
            return;
        }
        deliver = state_->deliver;
    }
    deliver(std::move(reply));
}

ServerReply Settled(ServerReply reply) {
    if (!reply.later) return reply;
    std::promise<std::optional<ServerReply>> sent;
    auto got = sent.get_future();
    {
        // the last holder, unless the handler kept one: an unsent reply is told here
        const auto state = std::move(reply.later);
        LaterReply::State::Await(
            state, [&sent](std::optional<ServerReply> r) { sent.set_value(std::move(r)); });
    }
    if (auto r = got.get()) return std::move(*r);
    ServerReply failed;
    failed.status = 500;
    return failed;
}

LaterReply ServerReply::Later() {
    if (!later) later = std::make_shared<LaterReply::State>();
    return LaterReply(later);
}

void NotFound(ServerReply& reply) {
    reply.status = 404;
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("X-Content-Type-Options", "nosniff");
    reply.body = "404 page not found\n";
}

std::string_view StatusText(int code) {
    static constexpr std::pair<int, std::string_view> kTexts[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // Returns views of static text, so callers may keep them. A code missing from the table, such
    // as 306, yields an empty view, and Respond then words the reason itself as "status code 306".
    for (const auto& [number, text] : kTexts) {
        if (number == code) return text;
    }
    return {};
}

bool IsConnectionGuardReply(const Reply& reply) {
    if (reply.status != 503) return false;
    return std::ranges::any_of(reply.headers,
                               [](const auto& h) { return SameName(h.first, kBusyHeader); });
}

// Adding the same path a second time replaces the earlier route, its quick flag included.
void Router::Handle(std::string path, Handler handler, bool quick) {
    routes_[std::move(path)] = Route{std::move(handler), quick};
}

void Router::Serve(const ServerRequest& request, ServerReply& reply) const {
    auto it = routes_.find(request.path);
    if (it == routes_.end() || !it->second.handler) {
        NotFound(reply);
        return;
    }
    it->second.handler(request, reply);
}

bool Router::IsQuick(const ServerRequest& request) const {
    auto it = routes_.find(request.path);
    // The first two conditions mirror those under which Serve answers not found; the two methods
    // must stay in step, or a missing route would occupy a pool thread for nothing.
    return it == routes_.end() || !it->second.handler || it->second.quick;
}

namespace {

// The server's own reply when every connection slot is taken by a busy connection.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Connection-Guard: connections\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable\n";
constexpr size_t kAcceptsPerTurn = 64;  // then the loop serves the open connections again

}  // namespace

// Where later replies go: the loop, until the server has stopped.
struct Gate {
    explicit Gate(net::io_context* i) : io(i) {}
    std::mutex mutex;
    net::io_context* io;
};

struct HttpServer::Loop {
    explicit Loop(const ServerOptions& o) : options(o), pool(o.handler_threads) {}

    const ServerOptions& options;
    net::io_context io{1};
    std::shared_ptr<Gate> gate = std::make_shared<Gate>(&io);
    local::acceptor acceptor{io};
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    net::steady_timer retry{io};  // accept back-off when out of descriptors
    std::chrono::milliseconds backoff{5};
    std::thread thread;
    tasks::Pool pool;
    Handler handler;
    Quick quick;
    std::string path;
    size_t limit = 0;

    // Touched only on the loop thread.
    std::list<std::shared_ptr<Session>> sessions;
    bool stopping = false;
    // Read by pool threads and Stop.
    std::atomic<bool> halted{false};
    std::mutex count_mutex;
    std::condition_variable count_changed;
    // Follows the size of sessions. It changes on the loop thread, under the mutex, so that Stop
    // and Connections can read it from other threads.
    size_t count = 0;

    void AcceptNext();
    void AcceptReady();
    void Admit(int fd);
    bool EvictIdle();
};

struct HttpServer::Session : std::enable_shared_from_this<Session> {
    // The buffer may grow to the header limit plus 64 KiB, 131072 bytes by default, so an
    // oversized header meets the parser's limit before the buffer's.
    Session(Loop& l, local::socket s)
        : loop(l), socket(std::move(s)), timer(l.io), buffer(l.options.max_header_bytes + 65536) {}

    Loop& loop;
    local::socket socket;
    net::steady_timer timer;
    unsigned deadline = 0;  // which arming of the timer counts
    beast::flat_buffer buffer;
    // A parser handles a single message, so ReadHeader makes a new one for each request.
    std::optional<http::request_parser<http::string_body>> parser;
    // A member because async_write refers to it until the whole reply has gone out.
    http::response<http::string_body> res;
    // This session's own position in Loop::sessions, for End to erase. List iterators stay valid
    // while other sessions come and go.
    std::list<std::shared_ptr<Session>>::iterator place;
    bool idle = false;  // waiting for the first byte of a request
    Clock::time_point idle_since;
    // Tells Stop that a reply is still to come from the pool, so that it does not cut this
    // connection at once.
    bool in_handler = false;
    bool keep = false;
    bool closed = false;

    void Arm(std::chrono::milliseconds after) {
        timer.expires_after(after);
        // Re-arming or cancelling cannot recall a completion that is already queued with success,
        // hence the number. If arming 4 has fired but Dispatch has since raised deadline to 5, the
        // late completion finds 4 != 5 and does nothing.
        timer.async_wait([self = shared_from_this(), mine = ++deadline](error_code ec) {
            if (!ec && mine == self->deadline) self->End();
        });
    }

    void WaitRequest() {
        idle = true;
        idle_since = Clock::now();
        // Armed once for the wait, the header and the body together; the later reading steps do
        // not renew it, so a client sending byte by byte gains no extra time.
        Arm(loop.options.read_timeout);
        if (buffer.size() != 0) return ReadHeader();  // the next request came with the last
        // Waits for readiness without reading, so idle stays true and EvictIdle may pick this
        // connection until something arrives. A peer that closes also wakes this; the read that
        // follows then reports the end of the stream.
        socket.async_wait(local::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec || self->closed) return self->End();
            self->ReadHeader();
        });
    }

    void ReadHeader() {
        idle = false;
        parser.emplace();
        Limit(*parser, loop.options);
        http::async_read_header(
            socket, buffer, *parser,
            [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
    }

    void OnHeader(error_code ec) {
        if (ec) return Fail(ec);
        auto& req = parser->get();
        // A request without a body is complete once its header is parsed, so there is nothing left
        // to read.
        if (parser->is_done()) return Dispatch();
        // Such a client holds its body back until it sees the interim reply; waiting for the body
        // without sending it would stall both sides. Version 11 stands for HTTP/1.1.
        if (beast::iequals(req[http::field::expect], "100-continue") && req.version() >= 11) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(socket, net::buffer(cont.data(), cont.size()),
                             [self = shared_from_this()](error_code e, size_t) {
                                 if (e) return self->End();
                                 self->ReadBody();
                             });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        http::async_read(socket, buffer, *parser,
                         [self = shared_from_this()](error_code ec, size_t) {
                             if (ec) return self->Fail(ec);
                             self->Dispatch();
                         });
    }

    // Decides whether a failed read deserves an answer. A malformed or oversized request gets one;
    // a lost connection or a cancelled operation just closes.
    void Fail(error_code ec) {
        if (closed || !IsHttpError(ec) || ec == http::error::end_of_stream ||
            ec == http::error::partial_message) {
            return End();  // gone, silent past its time, or the server stops
        }
        Refuse(ec == http::error::header_limit || ec == http::error::buffer_overflow ? 431 : 400);
    }

    void Dispatch() {
        ++deadline;  // no time-out while the handler runs
        timer.cancel();
        auto& req = parser->get();
        auto made = MakeRequest(req);
        if (!made) return Refuse(400);
        ServerRequest request = std::move(*made);
        keep = req.keep_alive();
        const bool head = req.method() == http::verb::head;
        parser.reset();

        if (!loop.quick || loop.quick(request)) {
            ServerReply reply;
            const bool ok = Run(request, reply);
            if (ok && reply.later) {
                in_handler = true;
                return AwaitLater(reply.later, head);
            }
            return ok ? Respond(std::move(reply), head) : Refuse(500);
        }
        // A handler that may wait runs on the pool; the loop goes on with everyone else.
        in_handler = true;
        Error busy = loop.pool.Post([self = shared_from_this(), request = std::move(request),
                                     head] {
            ServerReply reply;
            bool ok = !self->loop.halted && Run(self->loop, request, reply);
            if (ok && reply.later) return self->AwaitLater(reply.later, head);
            const bool halted = self->loop.halted;
            net::post(self->loop.io, [self, reply = std::move(reply), ok, halted, head]() mutable {
                self->in_handler = false;
                if (self->closed) return;
                if (halted && !ok) return self->End();
                if (!ok) return self->Refuse(500);
                self->Respond(std::move(reply), head);
            });
        });
        if (busy) {
            in_handler = false;
            Refuse(503);  // no thread for the handler: the system is out of them
        }
    }

    // The connection waits, holding no thread, until the handler's later reply is sent.
    // Runs on the loop or in the handler's pool thread; in_handler is already set.
    void AwaitLater(const std::shared_ptr<LaterReply::State>& later, bool head) {
        LaterReply::State::Await(later, [gate = loop.gate, self = shared_from_this(),
                                         head](std::optional<ServerReply> reply) {
            std::lock_guard lock(gate->mutex);
            if (gate->io == nullptr) return;  // the server has stopped
            net::post(*gate->io, [self, head, reply = std::move(reply)]() mutable {
                self->in_handler = false;
                if (self->closed) return;
                if (!reply) return self->Refuse(500);
                self->Respond(std::move(*reply), head);
            });
        });
    }

    // Static, and given the Loop alone, so that the pool thread does not touch session state. When
    // a handler throws, whatever it had filled in is discarded and the caller decides between a
    // 500 and closing.
    static bool Run(Loop& loop, const ServerRequest& request, ServerReply& reply) {
        try {
            if (loop.handler) {
                loop.handler(request, reply);
            } else {
                NotFound(reply);
            }
            return true;
        } catch (...) {
            return false;
        }
    }
    bool Run(const ServerRequest& request, ServerReply& reply) { return Run(loop, request, reply); }

    void Respond(ServerReply reply, bool head) {
        // A status that is not three digits, such as 0 or 1000, cannot form a valid status line
        // and is sent as 500.
        int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
        res = http::response<http::string_body>{static_cast<http::status>(status), 11};
        std::string reason(StatusText(status));
        res.reason(reason.empty() ? "status code " + std::to_string(status) : reason);
        bool has_type = false;
        for (auto& [name, value] : reply.headers) {
            if (!SafeHeader(name, value)) continue;
            // These describe the connection or the message framing. A handler's Content-Length
            // that differed from the real body would make the client misread where the next reply
            // starts.
            if (SameName(name, "Content-Length") || SameName(name, "Connection") ||
                SameName(name, "Transfer-Encoding") || SameName(name, "Date")) {
                continue;
            }
            has_type = has_type || SameName(name, "Content-Type");
            // insert adds a field where set would replace it, so repeated headers such as
            // Set-Cookie all go out.
            res.insert(name, value);
        }
        res.set(http::field::date, HttpDate());
        // Replies with these statuses carry no body by definition, so a body set by the handler is
        // dropped and no Content-Length is written.
        const bool no_body = status / 100 == 1 || status == 204 || status == 304;
        if (!no_body) {
            if (!has_type && !reply.body.empty()) {
                res.set(http::field::content_type, "text/plain; charset=utf-8");
            }
            res.content_length(reply.body.size());
            // A HEAD reply announces the length the body would have but does not send it: for a
            // 12-byte body the client sees Content-Length: 12 and nothing after the header.
            if (!head) res.body() = std::move(reply.body);
        }
        // While stopping, the reply still goes out but announces the close, and Write then ends
        // the session.
        keep = keep && !loop.stopping;
        res.keep_alive(keep);
        Write();
    }

    void Refuse(int status) {
        res = http::response<http::string_body>{static_cast<http::status>(status), 11};
        res.reason(StatusText(status));
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = std::to_string(status) + " " + std::string(StatusText(status));
        res.prepare_payload();
        // After a request that could not be parsed, nobody knows where the next one begins, so the
        // connection cannot be reused.
        keep = false;
        Write();
    }

    void Write() {
        // Replaces any read time-out still running, as when a bad header is refused; the write
        // gets its full time.
        Arm(loop.options.write_timeout);
        http::async_write(socket, res, [self = shared_from_this()](error_code ec, size_t) {
            // Frees the reply's memory now, since a keep-alive connection may sit idle for a long
            // time.
            self->res = {};
            if (ec || !self->keep || self->closed) return self->End();
            self->WaitRequest();
        });
    }

    // Closes the connection; operations still pending end with an error and come here again.
    void End() {
        if (closed) return;
        closed = true;
        ++deadline;
        timer.cancel();
        error_code ignored;
        socket.shutdown(local::socket::shutdown_both, ignored);
        socket.close(ignored);
        // Drops the list's reference, so the caller must hold one of its own: completions capture
        // self, EvictIdle keeps oldest and Stop works on a copy of the list.
        loop.sessions.erase(place);
        std::lock_guard lock(loop.count_mutex);
        --loop.count;
        loop.count_changed.notify_all();
    }
};

void HttpServer::Loop::AcceptNext() {
    // Only waits for the listener to become readable; the accepting is done by accept4 in
    // AcceptReady, which can set the descriptor flags in the same call.
    acceptor.async_wait(local::acceptor::wait_read, [this](error_code ec) {
        if (ec || stopping) return;
        AcceptReady();
    });
}

void HttpServer::Loop::AcceptReady() {
    for (size_t i = 0; i < kAcceptsPerTurn && !stopping; ++i) {
        // close-on-exec from the start: programs the service runs must not inherit clients
        int fd =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            backoff = std::chrono::milliseconds(5);
            Admit(fd);
            continue;
        }
        const int errnum = errno;
        if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
        // These concern a single client that went away or an interrupted call, so the next one is
        // tried at once.
        if (errnum == EINTR || errnum == ECONNABORTED || errnum == EPROTO) continue;
        if (errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM) {
            // Ending an idle session closes its socket at once, which gives back the descriptor
            // that the next accept needs.
            if (EvictIdle()) continue;
            // out of descriptors or memory: wait for connections to end, then try again
            Log("http: Accept error: accept unix {}: {}; retrying in {}ms", path, ErrnoText(errnum),
                backoff.count());
            retry.expires_after(backoff);
            // The pauses run 5, 10, 20 and so on to 640 ms, then stay at 1000 ms until an accept
            // succeeds and sets them back to 5.
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            retry.async_wait([this](error_code ec) {
                if (!ec && !stopping) AcceptNext();
            });
            // Leaves without AcceptNext: the listener is still readable, so waiting on it now
            // would spin. The timer resumes accepting.
            return;
        }
        Log("http: Serve error: accept unix {}: {}", path, ErrnoText(errnum));
        return;
    }
    // Reached when the backlog is empty or after a full turn of 64. Clients still in the backlog
    // make the listener report ready again, after other work has had its chance.
    AcceptNext();
}

void HttpServer::Loop::Admit(int fd) {
    // Read without the mutex, because count changes on this same thread.
    if (count >= limit && !EvictIdle()) {
        [[maybe_unused]] auto n =
            ::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // a request left unread would turn the close into a reset that hides the reply
        ::shutdown(fd, SHUT_WR);
        char drain[4096];
        // Takes at most 16 * 4096 = 65536 bytes and does not block, so a client that keeps sending
        // cannot hold the loop here.
        for (int i = 0; i < 16 && ::recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
        }
        ::close(fd);
        return;
    }
    local::socket socket(io);
    error_code ec;
    // Until this succeeds the descriptor is still ours to close; afterwards the socket owns it.
    socket.assign(local(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions.push_back(session);
    session->place = std::prev(sessions.end());
    {
        std::lock_guard lock(count_mutex);
        ++count;
    }
    // Comes last because it may lead to End, which relies on place and lowers count.
    session->WaitRequest();
}

// Makes room by closing the connection that has waited longest for its next request.
bool HttpServer::Loop::EvictIdle() {
    // A shared_ptr rather than a plain reference, as End removes the session from the list and may
    // drop the last other reference.
    std::shared_ptr<Session> oldest;
    for (const auto& s : sessions) {
        if (s->idle && (!oldest || s->idle_since < oldest->idle_since)) oldest = s;
    }
    if (!oldest) return false;
    oldest->End();
    return true;
}

HttpServer::HttpServer(ServerOptions options)
    : options_(options), loop_(std::make_unique<Loop>(options_)) {}

HttpServer::~HttpServer() {
    Stop();
}

Error HttpServer::Listen(const std::string& path, mode_t mode) {
    auto& acceptor = loop_->acceptor;
    if (acceptor.is_open()) return Error("listen unix " + path + ": already listening");
    // Takes the error number by value, so it is fixed before closing the acceptor can overwrite
    // errno.
    auto fail = [&](std::string_view step, int errnum) {
        error_code ignored;
        acceptor.close(ignored);
        return Error("listen unix " + path + ": " + std::string(step) + ": " + ErrnoText(errnum),
                     ErrorKind::Generic, errnum);
    };
    ::unlink(path.c_str());  // a stale socket of an earlier run
    // close-on-exec from the start: programs the service runs must not inherit the listener
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
    error_code ec;
    acceptor.assign(local(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail("socket", ec.value());
    }
    try {
        acceptor.bind(local::endpoint(path), ec);
    } catch (const std::exception&) {
        ec = net::error::name_too_long;  // the endpoint refuses paths that do not fit
    }
    if (ec) return fail("bind", ec == net::error::name_too_long ? EINVAL : ec.value());
    // nobody can connect before listen(), so the mode is in place before the first client
    if (::chmod(path.c_str(), mode) != 0) {
        // Saved first, because close and unlink may change errno before the error is built.
        int errnum = errno;
        error_code ignored;
        acceptor.close(ignored);
        ::unlink(path.c_str());
        return PathError("chmod", path, errnum);
    }
    acceptor.listen(kBacklog, ec);
    if (ec) {
        ::unlink(path.c_str());
        return fail("listen", ec.value());
    }
    // AcceptReady calls accept4 until it reports EAGAIN; on a blocking listener the last call
    // would freeze the loop.
    acceptor.non_blocking(true, ec);
    // Set only once listening has succeeded, so Stop removes a socket file only if this server set
    // it up.
    path_ = path;
    loop_->path = path;
    return {};
}

namespace {

// Every connection is a descriptor: the soft limit goes up to the hard one (nothing here uses
// select()), and the bound stays below it with room for files, pipes and cloud connections.
size_t ConnectionLimit(size_t wanted) {
    rlimit lim{};
    // With the limit unknown, the bound is kept to at most 512.
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::min<size_t>(wanted, 512);
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    constexpr rlim_t kReserve = 256;
    // A soft limit of 1024 leaves 768 connections. Small limits are halved instead, so 400 gives
    // 200; at 512 both ways give 256, so there is no jump between them.
    rlim_t usable = lim.rlim_cur > 2 * kReserve ? lim.rlim_cur - kReserve : lim.rlim_cur / 2;
    return std::min<size_t>(wanted, static_cast<size_t>(usable));
}

}  // namespace

Error HttpServer::Start(Handler handler, Quick quick) {
    auto& loop = *loop_;
    if (!loop.acceptor.is_open() || loop.stopping) return Error("http server: not listening");
    if (loop.thread.joinable()) return Error("http server: already serving");
    loop.handler = std::move(handler);
    loop.quick = std::move(quick);
    loop.limit = ConnectionLimit(options_.max_connections);
    loop.AcceptNext();
    try {
        loop.thread = std::thread([&loop] {
            for (;;) {
                try {
                    loop.io.run();
                    return;
                } catch (...) {
                    // a failure inside one connection's step ends that step, not the loop
                }
            }
        });
    } catch (const std::exception& e) {
        return Error(std::string("http server: ") + e.what());
    }
    return {};
}

void HttpServer::Stop() {
    std::lock_guard stop_lock(stop_mutex_);
    auto& loop = *loop_;
    auto close = [&loop] {
        loop.stopping = true;
        error_code ignored;
        loop.acceptor.close(ignored);
        loop.retry.cancel();
        // connections in a handler end after their reply, the others at once
        auto sessions = loop.sessions;
        for (auto& s : sessions) {
            if (!s->in_handler) s->End();
        }
    };
    if (loop.thread.joinable()) {
        loop.halted = true;
        net::post(loop.io, close);
        loop.pool.Wait();
        {
            std::unique_lock lock(loop.count_mutex);
            loop.count_changed.wait_for(lock, options_.write_timeout + std::chrono::seconds(1),
                                        [&loop] { return loop.count == 0; });
        }
        // what is left past the write time-out is closed; the loop then runs out of work
        net::post(loop.io, [&loop] {
            auto sessions = loop.sessions;
            for (auto& s : sessions) s->End();
        });
        loop.work.reset();
        loop.thread.join();
        std::lock_guard lock(loop.gate->mutex);
        loop.gate->io = nullptr;
    } else {
        close();
    }
    loop.sessions.clear();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

size_t HttpServer::Connections() const {
    std::lock_guard lock(loop_->count_mutex);
    return loop_->count;
}

}  // namespace kelposmgr::transport
