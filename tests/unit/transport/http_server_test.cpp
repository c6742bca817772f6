/*
 * Runs a real HttpServer on a Unix socket in a fresh temporary directory and checks what comes
 * back over that socket. The fixture registers a few routes, Serve starts the server with the
 * options a test needs, and requests then go in either through HttpClient or as hand-written
 * bytes. Routes have to be registered and options chosen before Serve. Tests that block handlers
 * share a mutex, a condition variable and flags with them, and wait until a handler is known to be
 * running before they go on. Server state that changes on its own threads is polled against a
 * deadline through Connections().
 */
#include "transport/http_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

#include "transport/http_client.hpp"

namespace kelposmgr::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client, for what a well-behaved HTTP client never sends.
class Raw {
  public:
    // Copies at most one byte less than sun_path holds, so the zeroed address keeps its
    // terminator. A failed connect leaves fd_ at -1, which ok() reports. On Linux a connect
    // succeeds as soon as the connection is queued in the listen backlog, so ok() does not mean
    // that the server has accepted it yet.
    explicit Raw(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Raw() { Close(); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Resets fd_ so that a second call, such as the destructor's after an explicit Close, cannot
    // close an unrelated descriptor that has since been given the same number.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool Send(std::string_view data) {
        while (!data.empty()) {
            // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
            // write to a connection the server has closed into an error return; without it SIGPIPE
            // would end the whole test program.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
    }
    // Reads what arrives until the server closes (or 5 s pass).
    std::string ReadToEnd() {
        // Starts from an empty string, so bytes that ReadReply left in buffer_ are not part of the
        // result. The 5 s apply to each wait for data, not to the whole call.
        std::string out;
        while (Fill(out)) {
        }
        return out;
    }
    // Reads one reply with a Content-Length body; the head includes its blank line.
    std::pair<std::string, std::string> ReadReply() {
        // Works on buffer_, which outlives the call, because one recv may bring more than one
        // reply. With two replies waiting, the first call removes its head and body and the second
        // finds its own head without reading the socket.
        std::string head;
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(buffer_)) return {};
        }
        head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        std::smatch m;
        // A head without Content-Length keeps length at 0 and returns an empty body at once. The
        // interim 100 Continue reply relies on this.
        size_t length = 0;
        if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) {
            length = std::stoul(m[1]);
        }
        // If the connection ends early, the body returned is the shorter part that did arrive, so
        // a comparison with the expected text fails instead of hanging.
        while (buffer_.size() < length) {
            if (!Fill(buffer_)) break;
        }
        std::string body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return {head, body};
    }

  private:
    // Appends one chunk of up to 4096 bytes to out. False covers a 5 s silence, an orderly close
    // and a socket error alike, and out is then unchanged.
    bool Fill(std::string& out) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        out.append(chunk, size_t(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// The Date header changes from run to run, so its whole line including the CRLF is taken out
// before a head is compared byte for byte.
std::string WithoutDate(std::string head) {
    return std::regex_replace(head, std::regex("Date: [^\r]*\r\n"), "");
}

// Owns one server, one client and the router they meet at. Members are destroyed in reverse order,
// so the server is gone before the router its handler refers to.
class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        // The short prefix also keeps the socket path well inside the small limit of sun_path.
        char dir[] = "/tmp/kelpos-http-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/s.sock";
        router_.Handle("/hello", [](const ServerRequest&, ServerReply& reply) {
            reply.SetHeader("Content-Type", "text/plain");
            reply.body = "hi";
        });
        // Answers 201 rather than 200 so that a test can tell a status set by the handler from the
        // default one, and returns method and target in headers so that the body stays free for
        // the echo.
        router_.Handle("/echo", [](const ServerRequest& request, ServerReply& reply) {
            reply.status = 201;
            reply.SetHeader("X-Method", request.method);
            reply.SetHeader("X-Target", request.target);
            reply.body = request.body;
        });
        router_.Handle("/throw", [](const ServerRequest&, ServerReply&) {
            throw std::runtime_error("handler failed");
        });
    }
    void TearDown() override {
        // Destroys the server first, so that the directory is removed only when nothing is
        // listening in it any more.
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    // quick: routes marked quick run on the event loop.
    void Serve(ServerOptions options = {}, bool quick = false) {
        // The client takes the socket path, not a host, and gives up after 5 s so that a stuck
        // server fails the test. It connects when a request is made, which is why it can be built
        // before the server listens.
        ClientOptions client;
        client.total = 5s;
        client.unix_socket = path_;
        client_ = std::make_unique<HttpClient>(client);
        server_ = std::make_unique<HttpServer>(options);
        // Listen and Start return an error object that is true on failure, so ASSERT_FALSE here
        // means success.
        ASSERT_FALSE(server_->Listen(path_, 0700));
        // Stays empty unless quick is set; the routes' own quick marks then have no say in where a
        // handler runs.
        Quick on_loop;
        if (quick) on_loop = [this](const ServerRequest& q) { return router_.IsQuick(q); };
        ASSERT_FALSE(server_->Start(
            [this](const ServerRequest& q, ServerReply& r) { router_.Serve(q, r); }, on_loop));
    }

    Expected<Reply> Get(const std::string& target, std::string method = "GET",
                        std::string body = "") {
        // The host name in the URL is a mere placeholder, as the client connects to its configured
        // socket.
        return client_->Do(Request{method, "http://unix" + target, {}, body, nullptr});
    }

    // Waits until the server has let go of every connection.
    bool Drained() {
        // The server notices a client's close on its own thread some time later, so the count is
        // polled for up to 5 s. The final read decides, not the way the loop ended.
        auto until = Clock::now() + 5s;
        while (server_->Connections() != 0 && Clock::now() < until) std::this_thread::yield();
        return server_->Connections() == 0;
    }

    std::string dir_, path_;
    Router router_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpServerTest, RoutesExactPathsAndAnswersOthersNotFound) {
    Serve();
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // Matching uses the decoded path without the query: /hell%6F becomes /hello because %6F is the
    // letter o, and ?x=1 is ignored. A trailing slash makes a different path, and there is no
    // prefix matching.
    const Case cases[] = {
        {"/hello", 200, "hi"},
        {"/hello?x=1", 200, "hi"},
        {"/hell%6F", 200, "hi"},
        {"/hello/", 404, "404 page not found\n"},
        {"/", 404, "404 page not found\n"},
        {"/nothing/here", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        auto reply = Get(c.target);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, c.status) << c.target;
        EXPECT_EQ(reply->body, c.body) << c.target;
    }
}

TEST_F(HttpServerTest, NotFoundBytes) {
    Serve();
    Raw raw(path_);
    ASSERT_TRUE(raw.Send("GET /missing HTTP/1.1\r\nHost: unix\r\n\r\n"));
    auto [head, body] = raw.ReadReply();
    // Pins header order and spelling as well as values. The length of 19 is the 18 characters of
    // the message plus its newline.
    EXPECT_EQ(WithoutDate(head),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n");
    EXPECT_EQ(body, "404 page not found\n");
}

TEST_F(HttpServerTest, HandlerSeesTheRequestAndSetsTheReply) {
    Serve();
    auto reply =
        client_->Do(Request{"PUT", "http://unix/echo?a=b", {{"X-One", "1"}}, "payload", nullptr});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body, "payload");
    auto header = [&](std::string_view name) {
        for (auto& [k, v] : reply->headers) {
            if (k == name) return v;
        }
        return std::string("<none>");
    };
    EXPECT_EQ(header("X-Method"), "PUT");
    EXPECT_EQ(header("X-Target"), "/echo?a=b");
    EXPECT_EQ(header("Content-Type"), "text/plain; charset=utf-8");  // a body without a type

    // Request lookup, in contrast, ignores case, and a missing header reads as an empty string.
    ServerRequest request;
    request.headers = {{"x-ONE", "1"}};
    EXPECT_EQ(request.Header("X-One"), "1");
    EXPECT_EQ(request.Header("X-Two"), "");
}

TEST_F(HttpServerTest, KeepsTheConnectionForTheNextRequest) {
    Serve();
    Raw raw(path_);
    for (int i = 0; i < 2; ++i) {
        // The body is "ab" plus one digit, three bytes as announced. A wrong count would shift the
        // start of the second request on the same connection.
        ASSERT_TRUE(raw.Send("POST /echo HTTP/1.1\r\nHost: unix\r\nContent-Length: 3\r\n\r\nab" +
                             std::to_string(i)));
        auto [head, body] = raw.ReadReply();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 201 Created\r\n")) << head;
        EXPECT_EQ(head.find("Connection: close"), std::string::npos);
        EXPECT_EQ(body, "ab" + std::to_string(i));
    }
    // two requests in one write, then one asking to close
    ASSERT_TRUE(
        raw.Send("GET /hello HTTP/1.1\r\nHost: unix\r\n\r\nGET /hello HTTP/1.1\r\nHost: unix\r\n"
                 "Connection: close\r\n\r\n"));
    // Both replies may already sit in the buffer here. They come in request order, and only the
    // second, whose request asked for it, announces the close.
    EXPECT_EQ(raw.ReadReply().second, "hi");
    auto [head, body] = raw.ReadReply();
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, "hi");
    EXPECT_EQ(raw.ReadToEnd(), "");  // closed by the server
}

TEST_F(HttpServerTest, RefusesOversizedRequests) {
    ServerOptions options;
    options.max_header_bytes = 1024;
    options.max_body_bytes = 1024;
    Serve(options);
    // Exactly 1024 bytes must pass, which makes the limit inclusive; the first case below is one
    // byte over it.
    const std::string fits(1024, 'a');
    auto reply = Get("/echo", "POST", fits);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, fits);

    struct Case {
        std::string name;
        std::string request;
        std::string status_line;
    };
    // The two Content-Length cases send no body at all, so the refusal has to come from the
    // announced size alone. The chunked case announces no total: hex 400 is 1024 bytes, and the
    // one-byte chunk after it brings the sum to 1025. An oversized header gets its own status,
    // 431.
    const Case cases[] = {
        {"body one byte too long", "POST /echo HTTP/1.1\r\nContent-Length: 1025\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"announced body of 5 MiB", "POST /echo HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"chunked body beyond the limit",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
             std::string(1024, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"header block too long",
         "GET /hello HTTP/1.1\r\nX-Big: " + std::string(2000, 'h') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& c : cases) {
        Raw raw(path_);
        raw.Send(c.request);  // the server may close before all of it is sent
        std::string got = raw.ReadToEnd();
        EXPECT_TRUE(got.starts_with(c.status_line)) << c.name << ": " << got;
        EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
    }
    // A fresh request shows that the refusals closed only their own connections.
    EXPECT_TRUE(Get("/hello"));
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
    Serve();
    // Each entry breaks one rule, among them two Content-Length values that disagree, a chunk size
    // that is not hex and a target without a leading slash. The binary entry passes its length, 3
    // bytes plus 4 for the line ends, because a plain C string would stop at its leading zero
    // byte.
    const std::string cases[] = {
        "garbage\r\n\r\n",
        "GET /hello HTTP/1.1\r\nNo colon here\r\n\r\n",
        "GET /hello HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "GET /hello HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET /hello HTTP/7.5\r\n\r\n",
        "GET hello HTTP/1.1\r\n\r\n",
        std::string("\x00\xff\xfe\r\n\r\n", 7),
        "GET /he\x01llo HTTP/1.1\r\n\r\n",
    };
    for (const auto& request : cases) {
        Raw raw(path_);
        ASSERT_TRUE(raw.ok());
        raw.Send(request);
        std::string got = raw.ReadToEnd();
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request << " → " << got;
        // The body is the bare status text without a newline, unlike the 404 body.
        EXPECT_TRUE(got.ends_with("\r\n\r\n400 Bad Request")) << got;
    }
    EXPECT_TRUE(Get("/hello"));
}

TEST_F(HttpServerTest, AThrowingHandlerGets500) {
    Serve();
    auto reply = Get("/throw");
    ASSERT_TRUE(reply) << reply.error().message();
    // The exception becomes a reply instead of ending the handler thread or the process, and the
    // next request is served as usual.
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(Get("/hello")->status, 200);
}

TEST_F(HttpServerTest, ConfirmsAnExpectedBody) {
    Serve();
    Raw raw(path_);
    // Holds the body back, as a client sending Expect does. The server has to answer from the
    // header alone, or both sides would wait for each other.
    raw.Send("POST /echo HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    auto [interim, none] = raw.ReadReply();
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    raw.Send("ok");
    EXPECT_EQ(raw.ReadReply().second, "ok");
}

TEST_F(HttpServerTest, SilentAndSlowClientsAreCutOffAtTheReadTimeout) {
    ServerOptions options;
    options.read_timeout = 200ms;
    Serve(options);
    const std::string cases[] = {
        "",                                                      // connects and says nothing
        "GET /hello HTTP/1.1\r\nHost: u",                        // stops inside the header
        "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",  // stops inside the body
    };
    for (const auto& request : cases) {
        Raw raw(path_);
        raw.Send(request);
        auto start = Clock::now();
        // A timed-out connection is closed without any reply, unlike a malformed request, which
        // gets a 400.
        EXPECT_EQ(raw.ReadToEnd(), "") << request;
        auto waited = Clock::now() - start;
        // The lower bound is under 200 ms because the clock starts after the connect and send,
        // when the server's timer may already be running. The upper bound stays below the 5 s at
        // which Raw itself stops waiting, so passing it proves that the server closed.
        EXPECT_GE(waited, 150ms);
        EXPECT_LT(waited, 3s);
    }
    // an idle keep-alive connection is let go in the same time
    Raw raw(path_);
    raw.Send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(raw.ReadReply().second, "hi");
    EXPECT_EQ(raw.ReadToEnd(), "");
    // The client end of raw is still open here, so the count can reach zero only by the server's
    // own doing.
    EXPECT_TRUE(Drained());
}

TEST_F(HttpServerTest, SurvivesThousandsOfDroppedConnections) {
    Serve();
    for (int i = 0; i < 3000; ++i) {
        Raw raw(path_);
        ASSERT_TRUE(raw.ok()) << i;
        // The remainder picks the stage at which the client vanishes: 0 says nothing, 1 stops
        // inside the request line, 2 sends 2 of 100 announced body bytes. Raw's destructor drops
        // the connection at the end of each pass.
        if (i % 3 == 1) raw.Send("GET /hel");
        if (i % 3 == 2) raw.Send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nxx");
    }
    EXPECT_TRUE(Drained());
    // the last dropped clients may still wait in the backlog, or fill every slot, for a moment
    auto reply = Get("/hello");
    for (auto until = Clock::now() + 5s;
         (!reply || reply->status != 200) && Clock::now() < until;) {
        reply = Get("/hello");
    }
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "hi");
}

TEST_F(HttpServerTest, AtTheBoundTheLongestIdleConnectionMakesRoomElse503) {
    ServerOptions options;
    options.max_connections = 2;
    Serve(options);
    // Connected in this order, so a has been idle longest and is the one to go when a third client
    // arrives.
    Raw a(path_), b(path_);
    auto until = Clock::now() + 5s;
    while (server_->Connections() < 2 && Clock::now() < until) std::this_thread::yield();
    // Both slots must be taken before c connects, or c would simply get a free one and nobody
    // would be closed.
    ASSERT_EQ(server_->Connections(), 2u);
    Raw c(path_);
    c.Send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.ReadReply().second, "hi");
    EXPECT_EQ(a.ReadToEnd(), "");  // the oldest idle one went

    // Two connections inside a request: nobody to close, the next one gets the guard's 503.
    b.Send("GET /hel");
    c.Send("GET /hel");
    // Nothing visible tells when the server has read the two partial requests, so it gets some
    // time. Until it has read them, b and c still count as idle and one of them could be closed
    // for d.
    std::this_thread::sleep_for(200ms);
    Raw d(path_);
    std::string busy = d.ReadToEnd();
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
    EXPECT_NE(busy.find("\r\nX-Connection-Guard: connections\r\n"), std::string::npos) << busy;
    // Built with lower-case names to show that the guard's mark is recognised whatever the case.
    // An ordinary 200 reply must not match, as the last check of this test shows.
    EXPECT_TRUE(IsConnectionGuardReply(Reply{503, {{"x-connection-guard", "connections"}}, ""}));
    b.Close();
    c.Close();
    // Both slots must be free again before the next request, which could otherwise meet the same
    // 503.
    ASSERT_TRUE(Drained());
    auto reply = Get("/hello");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(IsConnectionGuardReply(*reply));
}

TEST_F(HttpServerTest, ThousandIdleConnectionsAndBusyHandlersDoNotHoldUpAQuickRoute) {
    // m guards inside and release. Handlers count themselves in and then block until the test sets
    // release.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool release = false;
    router_.Handle("/slow", [&](const ServerRequest&, ServerReply& reply) {
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        reply.body = "done";
    });
    // The last argument marks the route as quick, and Serve below passes true so that the server
    // asks the router about it.
    router_.Handle(
        "/quick", [](const ServerRequest&, ServerReply& reply) { reply.body = "ok"; }, true);
    // max_connections keeps its default, which has to leave room for the 1000 idle and 5 slow
    // connections plus the client's own.
    ServerOptions options;
    options.handler_threads = 2;
    Serve(options, true);

    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<Raw>(path_));
        ASSERT_TRUE(idle.back()->ok()) << i;
    }
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 5; ++i) {  // more than the pool has threads
        slow.push_back(std::make_unique<Raw>(path_));
        slow.back()->Send("GET /slow HTTP/1.1\r\n\r\n");
    }
    {
        // With two handler threads, exactly two requests can be inside; the other three wait in
        // the queue. From here on no pool thread is free, so a reply from /quick can come only
        // from the event loop.
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside == 2; }));
    }
    auto until = Clock::now() + 5s;
    while (server_->Connections() < 1005 && Clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(server_->Connections(), 1005u);
    for (int i = 0; i < 3; ++i) {
        auto reply = Get("/quick");
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->body, "ok");
    }
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Once released, the two threads also work through the three queued requests, so all five get
    // their reply.
    for (auto& r : slow) EXPECT_EQ(r->ReadReply().second, "done");
    EXPECT_EQ(inside, 5);
}

// Requests whose handlers answer later hold no handler thread while they wait: many more than
// the pool has threads are all taken in at once, each gets its own reply whenever it is sent.
TEST_F(HttpServerTest, LaterRepliesHoldNoHandlerThread) {
    std::mutex m;
    std::condition_variable cv;
    // Holds each request's body next to its reply handle, so that every answer can be matched to
    // the client that asked.
    std::vector<std::pair<std::string, LaterReply>> waiting;
    router_.Handle("/later", [&](const ServerRequest& request, ServerReply& reply) {
        // Once Later() has been called, what the handler leaves in reply is ignored; the clients
        // see the text sent through the handle.
        reply.body = "not this";
        std::lock_guard lock(m);
        waiting.emplace_back(request.body, reply.Later());
        cv.notify_all();
    });
    router_.Handle("/at-once", [](const ServerRequest&, ServerReply& reply) {
        // Sends through the handle while the handler is still running, the earliest moment a later
        // reply can be sent.
        ServerReply now;
        now.body = "sent inside";
        reply.Later().Send(std::move(now));
    });
    // The handle is destroyed without a send. The client gets a 500 instead of waiting for ever.
    router_.Handle("/dropped", [](const ServerRequest&, ServerReply& reply) { reply.Later(); });
    ServerOptions options;
    options.handler_threads = 2;
    // Kept short because Stop, at the end, waits this long for a reply that has not been sent.
    options.write_timeout = 300ms;
    Serve(options);

    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<Raw>(path_));
        const std::string body = "r" + std::to_string(i);
        clients.back()->Send("POST /later HTTP/1.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    {
        std::unique_lock lock(m);
        // Ten requests have been taken in by two threads, which is possible only if each handler
        // gave its thread back after storing its handle.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return waiting.size() == 10; }));
    }
    // the pool is free for others meanwhile
    auto inside = Get("/at-once");
    ASSERT_TRUE(inside) << inside.error().message();
    EXPECT_EQ(inside->body, "sent inside");
    auto dropped = Get("/dropped");
    ASSERT_TRUE(dropped) << dropped.error().message();
    EXPECT_EQ(dropped->status, 500);

    // Reads waiting without the mutex: all ten entries are in, and the next /later request is made
    // only after the join. The reply is passed as a copy, so it can be sent twice; the second send
    // must have no effect.
    std::thread sender([&] {  // from another thread, last first, twice
        for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
            ServerReply reply;
            reply.status = 202;
            reply.body = "for " + it->first;
            it->second.Send(reply);
            it->second.Send(reply);
        }
    });
    sender.join();
    for (int i = 0; i < 10; ++i) {
        auto [head, body] = clients[size_t(i)]->ReadReply();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 202 Accepted\r\n")) << head;
        EXPECT_EQ(body, "for r" + std::to_string(i));
    }
    // the connections stay open for the next request, and a reply sent after the server has
    // stopped goes nowhere
    clients[0]->Send("POST /later HTTP/1.1\r\nContent-Length: 4\r\n\r\nlate");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return waiting.size() == 11; }));
    }
    server_->Stop();  // waits for the late reply as long as a write may take
    // The handle is still usable after the server has stopped, and sending through it must do no
    // harm.
    waiting.back().second.Send(ServerReply{});
    EXPECT_EQ(clients[0]->ReadToEnd(), "");
}

TEST_F(HttpServerTest, StopClosesEverythingAndWaitsForRunningHandlers) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    router_.Handle("/slow", [&](const ServerRequest&, ServerReply& reply) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        reply.body = "done";
    });
    Serve();
    Raw idle(path_);
    Raw busy(path_);
    busy.Send("GET /slow HTTP/1.1\r\n\r\n");
    {
        std::unique_lock lock(m);
        // Stop must meet a handler that is already running, so the test waits for it to enter
        // first.
        cv.wait(lock, [&] { return entered; });
    }
    // Stop returns only after the running handler has, and that handler waits for release. Called
    // on this thread, it would never get to the lines that set release.
    std::thread stopper([&] { server_->Stop(); });
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    stopper.join();

    EXPECT_EQ(server_->Connections(), 0u);
    EXPECT_EQ(idle.ReadToEnd(), "");
    std::string last = busy.ReadToEnd();
    // A handler that was running when Stop came still gets its reply out in full before the
    // connection closes, while the idle connection gets nothing.
    EXPECT_TRUE(last.ends_with("\r\n\r\ndone")) << last;
    // Stop removes the socket file too, so new clients fail at connect instead of finding a dead
    // socket.
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(Raw(path_).ok());
    server_->Stop();  // again: nothing left to do
}

TEST_F(HttpServerTest, ListenReplacesAStaleFileAndSetsTheMode) {
    // Leaves an ordinary file at the path. bind refuses a path that exists, so Listen has to
    // remove it first.
    ASSERT_EQ(::close(::creat(path_.c_str(), 0644)), 0);
    HttpServer server;
    ASSERT_FALSE(server.Listen(path_, 0700));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and leaves the permissions, which must be exactly those
    // asked for.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    server.Stop();
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(HttpServerTest, ListenFailures) {
    HttpServer server;
    auto missing = server.Listen(dir_ + "/no/such/dir/s.sock", 0700);
    EXPECT_EQ(missing.message(),
              "listen unix " + dir_ + "/no/such/dir/s.sock: bind: no such file or directory");
    // 120 characters plus the directory exceed the 108 bytes of sun_path on Linux. The path has to
    // be refused, not cut short, and the message names it in full.
    const std::string too_long = dir_ + "/" + std::string(120, 'x');
    EXPECT_EQ(server.Listen(too_long, 0700).message(),
              "listen unix " + too_long + ": bind: invalid argument");
    // After failed Listen calls there is no socket to serve, so Start reports an error.
    EXPECT_TRUE(server.Start([](const ServerRequest&, ServerReply&) {}));
}

}  // namespace
}  // namespace kelposmgr::transport
