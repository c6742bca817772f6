#include "transport/http_server.hpp"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <utility>

#include "common/output.hpp"

namespace kelposmgr::transport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using local = net::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr int kBacklog = SOMAXCONN;  // a burst of clients waits rather than being refused

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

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

// The connection's socket as a Beast sync stream: every read and write waits with poll() until
// the current deadline, and gives up at once when the server stops.
class Stream {
  public:
    Stream(local::socket& socket, int stop_fd) : socket_(socket), stop_fd_(stop_fd) {}

    void Deadline(Clock::duration from_now) { deadline_ = Clock::now() + from_now; }

    template <class Buffers>
    size_t read_some(const Buffers& buffers, error_code& ec) {
        for (;;) {
            size_t n = socket_.read_some(buffers, ec);
            if (ec != net::error::would_block && ec != net::error::try_again) return n;
            if (!Wait(POLLIN, ec)) return 0;
        }
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers, error_code& ec) {
        for (;;) {
            size_t n = socket_.write_some(buffers, ec);
            if (ec != net::error::would_block && ec != net::error::try_again) return n;
            if (!Wait(POLLOUT, ec)) return 0;
        }
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers) {
        error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    bool Wait(short events, error_code& ec) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) {
                ec = beast::error::timeout;
                return false;
            }
            pollfd fds[2] = {{socket_.native_handle(), events, 0}, {stop_fd_, POLLIN, 0}};
            int r = ::poll(fds, 2, int(std::min<long long>(left.count(), 60000)));
            if (r < 0 && errno != EINTR) {
                ec = error_code(errno, boost::system::system_category());
                return false;
            }
            if (r > 0 && fds[1].revents != 0) {
                ec = net::error::operation_aborted;
                return false;
            }
            if (r > 0) return true;  // ready, or an error the next call reports
        }
    }

    local::socket& socket_;
    int stop_fd_;
    Clock::time_point deadline_ = Clock::now();
};

bool IsHttpError(const error_code& ec) {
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

}  // namespace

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
    for (const auto& [number, text] : kTexts) {
        if (number == code) return text;
    }
    return {};
}

void Router::Handle(std::string path, Handler handler) {
    routes_[std::move(path)] = std::move(handler);
}

void Router::Serve(const ServerRequest& request, ServerReply& reply) const {
    auto it = routes_.find(request.path);
    if (it == routes_.end() || !it->second) {
        NotFound(reply);
        return;
    }
    it->second(request, reply);
}

struct HttpServer::Listener {
    net::io_context io;  // never run: the sockets are used synchronously
    local::acceptor acceptor{io};
};

struct HttpServer::Connection {
    explicit Connection(net::io_context& io) : socket(io) {}
    local::socket socket;
    std::thread thread;
    bool done = false;  // guarded by the server's mutex
};

HttpServer::HttpServer(ServerOptions options)
    : options_(options), listener_(std::make_unique<Listener>()) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpServer::~HttpServer() {
    Stop();
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

Error HttpServer::Listen(const std::string& path, mode_t mode) {
    if (listener_->acceptor.is_open()) return Error("listen unix " + path + ": already listening");
    if (stop_fd_ < 0) return Error("listen unix " + path + ": eventfd: " + ErrnoText(errno));
    auto fail = [&](std::string_view step, int errnum) {
        error_code ignored;
        listener_->acceptor.close(ignored);
        return Error("listen unix " + path + ": " + std::string(step) + ": " + ErrnoText(errnum),
                     ErrorKind::Generic, errnum);
    };
    ::unlink(path.c_str());  // a stale socket of an earlier run
    // close-on-exec from the start: programs the service runs must not inherit the listener
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
    error_code ec;
    listener_->acceptor.assign(local(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail("socket", ec.value());
    }
    try {
        listener_->acceptor.bind(local::endpoint(path), ec);
    } catch (const std::exception&) {
        ec = net::error::name_too_long;  // the endpoint refuses paths that do not fit
    }
    if (ec) return fail("bind", ec == net::error::name_too_long ? EINVAL : ec.value());
    // nobody can connect before listen(), so the mode is in place before the first client
    if (::chmod(path.c_str(), mode) != 0) {
        int errnum = errno;
        error_code ignored;
        listener_->acceptor.close(ignored);
        ::unlink(path.c_str());
        return PathError("chmod", path, errnum);
    }
    listener_->acceptor.listen(kBacklog, ec);
    if (ec) {
        ::unlink(path.c_str());
        return fail("listen", ec.value());
    }
    listener_->acceptor.non_blocking(true, ec);
    path_ = path;
    return {};
}

Error HttpServer::Start(Handler handler) {
    if (!listener_->acceptor.is_open()) return Error("http server: not listening");
    if (acceptor_.joinable()) return Error("http server: already serving");
    handler_ = std::move(handler);
    try {
        acceptor_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::exception& e) {
        return Error(std::string("http server: ") + e.what());
    }
    return {};
}

void HttpServer::Stop() {
    std::lock_guard stop_lock(stop_mutex_);
    stopping_ = true;
    if (stop_fd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    }
    if (acceptor_.joinable()) acceptor_.join();
    Reap(true);
    if (listener_->acceptor.is_open()) {
        error_code ignored;
        listener_->acceptor.close(ignored);
        ::unlink(path_.c_str());
    }
}

size_t HttpServer::Connections() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void HttpServer::Reap(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done) {
                finished.splice(finished.end(), connections_, it++);
            } else {
                ++it;
            }
        }
    }
    // the sockets close here, after their threads are gone, so no descriptor is reused early
    for (auto& c : finished) {
        if (c->thread.joinable()) c->thread.join();
    }
}

void HttpServer::AcceptLoop() {
    auto backoff = std::chrono::milliseconds(5);
    const int listen_fd = listener_->acceptor.native_handle();
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Log("http: Serve error: poll: {}", ErrnoText(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int errnum = errno;
            if (errnum == EAGAIN || errnum == EWOULDBLOCK || errnum == EINTR ||
                errnum == ECONNABORTED || errnum == EPROTO) {
                continue;
            }
            if (errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM) {
                // out of descriptors or memory: wait for connections to end, then try again
                Log("http: Accept error: accept unix {}: {}; retrying in {}ms", path_,
                    ErrnoText(errnum), backoff.count());
                pollfd stop{stop_fd_, POLLIN, 0};
                ::poll(&stop, 1, int(backoff.count()));
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                Reap(false);
                continue;
            }
            Log("http: Serve error: accept unix {}: {}", path_, ErrnoText(errnum));
            return;
        }
        backoff = std::chrono::milliseconds(5);
        Reap(false);

        std::unique_lock lock(mutex_);
        if (active_ >= options_.max_connections) {
            lock.unlock();
            static constexpr std::string_view busy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable"
                "\n";
            static_assert(busy.size() - busy.find("\r\n\r\n") - 4 == 24);
            [[maybe_unused]] auto n =
                ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>(listener_->io);
        error_code ec;
        connection->socket.assign(local(), fd, ec);
        // reads and writes return at once and poll() does the waiting, with a deadline
        if (!ec) connection->socket.non_blocking(true, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        Connection* c = connection.get();
        connections_.push_back(std::move(connection));
        ++active_;
        try {
            c->thread = std::thread([this, c] {
                Serve(*c);
                // the peer sees the end now; the descriptor itself is closed when reaped
                error_code ignored;
                c->socket.shutdown(local::socket::shutdown_both, ignored);
                std::lock_guard done_lock(mutex_);
                c->done = true;
                --active_;
            });
        } catch (const std::exception&) {
            c->done = true;  // no thread: the next reap closes it
            --active_;
        }
    }
}

void HttpServer::Serve(Connection& connection) {
    try {
        Stream stream(connection.socket, stop_fd_);
        beast::flat_buffer buffer(options_.max_header_bytes + 65536);

        auto write = [&](http::response<http::string_body>& res) {
            stream.Deadline(options_.write_timeout);
            error_code ec;
            http::write(stream, res, ec);
            return !ec;
        };
        auto refuse = [&](int status) {
            http::response<http::string_body> res{static_cast<http::status>(status), 11};
            res.reason(StatusText(status));
            res.set(http::field::content_type, "text/plain; charset=utf-8");
            res.set(http::field::connection, "close");
            res.body() = std::to_string(status) + " " + std::string(StatusText(status));
            res.prepare_payload();
            write(res);
        };

        while (!stopping_) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
            parser.body_limit(options_.max_body_bytes);
            stream.Deadline(options_.read_timeout);

            error_code ec;
            http::read_header(stream, buffer, parser, ec);
            if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue") &&
                parser.get().version() >= 11 && !parser.is_done()) {
                static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                net::write(stream, net::buffer(cont.data(), cont.size()), ec);
            }
            if (!ec && !parser.is_done()) http::read(stream, buffer, parser, ec);
            if (ec) {
                if (!IsHttpError(ec) || ec == http::error::end_of_stream ||
                    ec == http::error::partial_message) {
                    return;  // gone, silent past its time, or the server stops
                }
                if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                    refuse(431);
                } else {
                    refuse(400);  // malformed, or a body beyond the limit
                }
                return;
            }

            auto& req = parser.get();
            ServerRequest request;
            request.method = std::string(req.method_string());
            request.target = std::string(req.target());
            auto target = ParseTarget(request.target);
            if (!target.ok) {
                refuse(400);
                return;
            }
            request.path = std::move(target.path);
            for (const auto& field : req) {
                request.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
            }
            request.body = std::move(req.body());
            const bool keep_alive = req.keep_alive();
            const bool head = req.method() == http::verb::head;

            ServerReply reply;
            try {
                if (handler_) {
                    handler_(request, reply);
                } else {
                    NotFound(reply);
                }
            } catch (...) {
                refuse(500);
                return;
            }

            int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
            http::response<http::string_body> res{static_cast<http::status>(status), 11};
            std::string reason(StatusText(status));
            res.reason(reason.empty() ? "status code " + std::to_string(status) : reason);
            bool has_type = false;
            for (auto& [name, value] : reply.headers) {
                if (!SafeHeader(name, value)) continue;
                if (SameName(name, "Content-Length") || SameName(name, "Connection") ||
                    SameName(name, "Transfer-Encoding") || SameName(name, "Date")) {
                    continue;
                }
                has_type = has_type || SameName(name, "Content-Type");
                res.insert(name, value);
            }
            res.set(http::field::date, HttpDate());
            const bool no_body = status / 100 == 1 || status == 204 || status == 304;
            if (no_body) {
                reply.body.clear();
            } else {
                if (!has_type && !reply.body.empty()) {
                    res.set(http::field::content_type, "text/plain; charset=utf-8");
                }
                res.content_length(reply.body.size());
                if (!head) res.body() = std::move(reply.body);
            }
            const bool again = keep_alive && !stopping_;
            res.keep_alive(again);
            if (!write(res) || !again) return;
        }
    } catch (...) {
        // a broken connection ends here, never the process
    }
}

}  // namespace kelposmgr::transport
