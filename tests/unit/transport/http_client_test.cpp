#include "transport/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/cloudsim.hpp"
#include "transport/http_server.hpp"

namespace kelposmgr::transport {
namespace {

using namespace std::chrono_literals;

// Leaves the cancel pointer null, so such a request cannot be cancelled unless the test sets the
// pointer itself.
Request Make(std::string method, std::string url, Headers headers = {}, std::string body = "") {
    return Request{std::move(method), std::move(url), std::move(headers), std::move(body), nullptr};
}

// A TCP port on loopback where nothing listens.
int RefusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind pick a free one; getsockname then reads it back. Closing
    // the socket without ever listening leaves a port that refuses connections.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname reads this as the size of the buffer, so it must be set before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A local server that records requests and can hold a reply back until the test ends.
class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/kelpos-client-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        socket_ = dir_ + "/s.sock";
        // Answers 500 on purpose: the tests show that an error status still comes back as a normal
        // reply with headers and body.
        router_.Handle("/record", [this](const ServerRequest& request, ServerReply& reply) {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
            reply.status = 500;
            reply.SetHeader("X-Reply", "yes");
            reply.body = "failed";
        });
        // Twice the 1024 byte limit that the "reply too large" case sets.
        router_.Handle("/big", [](const ServerRequest&, ServerReply& reply) {
            reply.body = std::string(2048, 'b');
        });
        router_.Handle("/hold", [this](const ServerRequest&, ServerReply&) {
            std::unique_lock lock(mutex_);
            // The predicate covers both a wake-up without cause and a release that came before the
            // wait began.
            released_.wait(lock, [this] { return release_; });
        });
        // Listen and Start return an Error that tests true when something went wrong, hence
        // ASSERT_FALSE.
        ASSERT_FALSE(server_.Listen(socket_, 0700));
        ASSERT_FALSE(
            server_.Start([this](const ServerRequest& q, ServerReply& r) { router_.Serve(q, r); }));
    }
    void TearDown() override {
        {
            // Changed under the lock so that a handler between testing release_ and going to sleep
            // cannot miss the notification.
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        // Stop waits for running handlers, so it would block on one still held at /hold if the
        // release did not come first.
        server_.Stop();
        std::filesystem::remove_all(dir_);
    }

    ClientOptions Local() const {
        ClientOptions options;
        options.total = 5s;
        options.unix_socket = socket_;
        return options;
    }

    std::string dir_, socket_;
    Router router_;
    // Declared before the mutex and the vector its handlers use, so those are destroyed first. The
    // Stop in TearDown has ended the handlers by then.
    HttpServer server_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::vector<ServerRequest> seen_;
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReturnsAnyReply) {
    HttpClient client(Local());
    struct Case {
        std::string method;
        std::string body;
        Headers headers;
        Headers sent;  // what arrives beside Host and Content-Length
    };
    // X-B before X-A shows that the given order is kept and not sorted, and X-Empty that a header
    // with an empty value is still sent.
    const Case cases[] = {
        {"GET", "", {}, {}},
        {"POST", "data", {{"X-B", "2"}, {"X-A", "1"}}, {{"X-B", "2"}, {"X-A", "1"}}},
        {"PUT",
         "{}",
         {{"Content-Type", "application/json"}, {"X-Empty", ""}},
         {{"Content-Type", "application/json"}, {"X-Empty", ""}}},
        {"DELETE", "", {}, {}},
    };
    for (const auto& c : cases) {
        auto reply = client.Do(Make(c.method, "http://unix/record?q=1", c.headers, c.body));
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, 500);
        EXPECT_EQ(reply->body, "failed");
        EXPECT_NE(std::ranges::find(reply->headers, Headers::value_type("X-Reply", "yes")),
                  reply->headers.end());

        // Held only to the end of this round; keeping it across the next Do would block the
        // /record handler, which takes the same mutex.
        std::lock_guard lock(mutex_);
        ASSERT_FALSE(seen_.empty());
        // The requests run one after another, so the last entry is the one just answered.
        const auto& got = seen_.back();
        EXPECT_EQ(got.method, c.method);
        // The request line carries path and query, without scheme and host.
        EXPECT_EQ(got.target, "/record?q=1");
        EXPECT_EQ(got.body, c.body);
        Headers sent;
        for (const auto& h : got.headers) {
            if (h.first != "Host" && h.first != "Content-Length") sent.push_back(h);
        }
        EXPECT_EQ(sent, c.sent) << c.method;
    }
}

TEST_F(HttpClientTest, ServesManyThreadsAtOnce) {
    // One client is shared by all the threads, so Do has to cope with concurrent calls on the same
    // object.
    HttpClient client(Local());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto reply = client.Do(Make("POST", "http://unix/record", {}, "x"));
                if (reply && reply->status == 500) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads times 20 requests; a single failed or mixed-up status lowers the sum.
    EXPECT_EQ(ok, 160);
}

TEST_F(HttpClientTest, Failures) {
    const int port = RefusedPort();
    std::atomic<bool> cancelled{true};
    struct Case {
        std::string name;
        ClientOptions options;
        Request request;
        ErrorKind kind;
        std::string message;
        int errnum = 0;
    };
    auto options = [&](auto change) {
        ClientOptions o = Local();
        change(o);
        return o;
    };
    Request cancel = Make("GET", "http://unix/hold");
    cancel.cancel = &cancelled;
    const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/x";
    const Case cases[] = {
        {"refused port", options([](ClientOptions& o) { o.unix_socket.clear(); }),
         Make("POST", refused), ErrorKind::Dial, "Post \"" + refused + "\": ", ECONNREFUSED},
        {"missing socket", options([&](ClientOptions& o) { o.unix_socket = dir_ + "/none"; }),
         Make("GET", "http://unix/x"), ErrorKind::Dial, "Get \"http://unix/x\": ", ENOENT},
        {"reply too large", options([](ClientOptions& o) { o.max_reply_body = 1024; }),
         Make("GET", "http://unix/big"), ErrorKind::Generic,
         "Get \"http://unix/big\": reply body larger than 1024 bytes"},
        {"no reply header in time", options([](ClientOptions& o) {
             o.total = 0ms;
             o.reply_header = 200ms;
         }),
         Make("GET", "http://unix/hold"), ErrorKind::Timeout,
         "Get \"http://unix/hold\": timeout awaiting response headers"},
        {"whole request too slow", options([](ClientOptions& o) { o.total = 200ms; }),
         Make("GET", "http://unix/hold"), ErrorKind::Timeout, "Get \"http://unix/hold\": "},
        {"cancelled", Local(), cancel, ErrorKind::Generic,
         "Get \"http://unix/hold\": request canceled"},
        {"unreadable CA bundle",
         options([&](ClientOptions& o) { o.extra_ca_file = dir_ + "/none.pem"; }),
         Make("GET", "http://unix/record"), ErrorKind::Generic,
         "Get \"http://unix/record\": read CA bundle: "},
        {"line break in a header", Local(),
         Make("GET", "http://unix/record", {{"X-Bad", "a\r\nX-Injected: 1"}}), ErrorKind::Generic,
         "Get \"http://unix/record\": invalid header field \"X-Bad\""},
        {"not http", Local(), Make("GET", "file:///etc/hostname"), ErrorKind::Generic,
         "Get \"file:///etc/hostname\": "},
    };
    for (const auto& c : cases) {
        HttpClient client(c.options);
        auto start = std::chrono::steady_clock::now();
        auto reply = client.Do(c.request);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
        EXPECT_EQ(reply.error().kind(), c.kind) << c.name << ": " << reply.error().message();
        EXPECT_TRUE(reply.error().message().starts_with(c.message))
            << c.name << ": " << reply.error().message();
        // a unix socket has no address family to name; a TCP port has
        EXPECT_EQ(reply.error().message().ends_with(" (tried over IPv4 only)"),
                  c.options.unix_socket.empty())
            << c.name << ": " << reply.error().message();
        if (c.errnum != 0) {
            EXPECT_EQ(reply.error().errnum(), c.errnum) << c.name;
        }
    }
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(seen_.empty());  // refused before sending
}

TEST(HttpClientProxy, FailuresNameTheFamiliesAndNeverThePassword) {
    const std::string refused = std::to_string(RefusedPort());
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:s3cret@127.0.0.1:" + refused, "(tried over IPv4 only)"},
        {"http://user:s3%63ret@[::1]:" + refused, "(tried over IPv6 only)"},
        {"http://user:s3cret@no-such-proxy.invalid:3128", "Could not resolve proxy"},
        // not what the settings let through, but libcurl's complaint quotes the URL
        {"http://user:s3cret@bad host:3128", ""},
        {"gopher://user:s3cret@127.0.0.1:" + refused, ""},
    };
    for (const auto& [proxy, says] : cases) {
        ClientOptions options;
        options.total = 5s;
        options.proxy = proxy;
        HttpClient client(options);
        auto reply = client.Do(Make("GET", "https://127.0.0.1:1/x"));
        ASSERT_FALSE(reply) << proxy;
        const std::string& message = reply.error().message();
        EXPECT_TRUE(message.starts_with("Get \"https://127.0.0.1:1/x\": ")) << message;
        EXPECT_NE(message.find(says), std::string::npos) << message;
        EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        EXPECT_EQ(message.find("s3%63ret"), std::string::npos) << message;
    }
}

TEST(HttpClientTls, VerifiesTheServerAgainstTheExtraBundle) {
    std::string why;
    auto* sim = testing::CloudSim::Shared(&why);
    ASSERT_NE(sim, nullptr) << why;
    const std::string url = sim->Info("endpoints") + "stable.json";

    ClientOptions trusting;
    trusting.total = 5s;
    trusting.extra_ca_file = sim->Info("ca");
    auto reply = HttpClient(trusting).Do(Make("GET", url));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);

    // The same request without the extra bundle: only the system's certificates count, and they do
    // not cover the simulator's CA.
    ClientOptions system_only;
    system_only.total = 5s;
    auto refused = HttpClient(system_only).Do(Make("GET", url));
    ASSERT_FALSE(refused);
    // Dial would mean that no connection came about; here the connection stands and the
    // certificate check fails.
    EXPECT_NE(refused.error().kind(), ErrorKind::Dial);
    EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
        << refused.error().message();
}

// A TLS server on loopback with the simulator's certificate, as slow as a cellular link at boot:
// it waits before answering the handshake, and again before the reply once it has read the
// request. One connection at a time.
class SlowTlsServer {
  public:
    SlowTlsServer(const std::string& ca_file, std::chrono::milliseconds handshake,
                  std::chrono::milliseconds header)
        : handshake_(handshake), header_(header) {
        ::signal(SIGPIPE, SIG_IGN);  // a reply to a client that gave up
        const std::string dir = std::filesystem::path(ca_file).parent_path();
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~SlowTlsServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/slow"; }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            std::this_thread::sleep_for(handshake_);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, conn);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, size_t(n));
                }
                std::this_thread::sleep_for(header_);
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                SSL_write(ssl, reply.data(), int(reply.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(conn);
        }
    }

    const std::chrono::milliseconds handshake_, header_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each limit counts from the start of its own step: the manager's 50 s, 40 s and 30 s scaled
// down to 2 s, 1.2 s and 0.8 s. A handshake within its limit leaves the reply header its whole
// limit, counted from when the request was sent.
TEST(HttpClientTls, EachLimitFromTheStartOfItsStep) {
    std::string why;
    auto* sim = testing::CloudSim::Shared(&why);
    ASSERT_NE(sim, nullptr) << why;
    struct Case {
        std::chrono::milliseconds handshake, header;
        std::string error;  // empty: the reply arrives
        ErrorKind kind = ErrorKind::Generic;
    };
    const Case cases[] = {
        {1000ms, 0ms, ""},   // beyond the reply header's limit from the start
        {500ms, 600ms, ""},  // each inside its own limit, together beyond either
        {0ms, 1100ms, "timeout awaiting response headers", ErrorKind::Timeout},
        {1600ms, 0ms, "TLS handshake timeout", ErrorKind::Timeout},
    };
    for (const Case& c : cases) {
        SlowTlsServer server(sim->Info("ca"), c.handshake, c.header);
        ClientOptions options;
        options.connect = 2000ms;
        options.tls_handshake = 1200ms;
        options.reply_header = 800ms;
        options.transfer = 5s;
        options.fresh_connection = true;
        options.extra_ca_file = sim->Info("ca");
        const auto start = std::chrono::steady_clock::now();
        auto reply = HttpClient(options).Do(Make("GET", server.Url()));
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string name = std::to_string(c.handshake.count()) + "+" +
                                 std::to_string(c.header.count()) + " ms";
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << name << ": " << reply.error().message();
            EXPECT_EQ(reply->status, 200) << name;
            EXPECT_EQ(reply->body, "ok") << name;
        } else {
            ASSERT_FALSE(reply) << name;
            EXPECT_EQ(reply.error().message(), "Get \"" + server.Url() + "\": " + c.error) << name;
            EXPECT_EQ(reply.error().kind(), c.kind) << name;
            EXPECT_LT(took, c.handshake + c.header) << name;  // given up before the server answered
        }
    }
}

TEST(HttpClientTls, SinkTakesTheBodyInPiecesWithinTheBound) {
    std::string why;
    auto* sim = testing::CloudSim::Shared(&why);
    ASSERT_NE(sim, nullptr) << why;
    std::string data;
    // A repeating alphabet makes lost or reordered pieces show up as different content in most
    // positions.
    for (int i = 0; i < 300000; ++i) data += char('a' + i % 26);
    // "YWJj..." is data in base64: 3 bytes to 4 characters, 300000 a multiple of 3
    std::string encoded;
    for (size_t i = 0; i < data.size(); i += 3) {
        // Going through uint8_t keeps a signed char from spreading its sign bit over the other
        // bytes. "abc" becomes 0x616263, whose four 6-bit groups 24, 22, 9 and 35 select "YWJj".
        const unsigned v = unsigned(uint8_t(data[i])) << 16 | unsigned(uint8_t(data[i + 1])) << 8 |
                           uint8_t(data[i + 2]);
        constexpr std::string_view kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int shift : {18, 12, 6, 0}) encoded += kAlphabet[(v >> shift) & 63];
    }
    auto put = sim->Control("PUT", "/files/big.bin", R"({"base64":")" + encoded + R"("})");
    ASSERT_TRUE(put) << put.error().message();
    // Keeps scheme, host and port of the devices URL by cutting it at "/devices", then appends the
    // path of the uploaded file.
    const std::string url =
        sim->Info("devices").substr(0, sim->Info("devices").find("/devices")) + "/files/big.bin";

    struct Case {
        const char* name;
        size_t bound;
        bool fail_sink;
        const char* error;  // empty: the whole body reaches the sink
    };
    // The bound is inclusive: 300000 bytes pass with a bound of 300000 and fail with 299999.
    const Case cases[] = {
        {"whole", data.size(), false, ""},
        {"beyond the bound", data.size() - 1, false, "reply body larger than 299999 bytes"},
        {"sink refuses", data.size(), true, "disk full"},
    };
    for (const auto& c : cases) {
        ClientOptions options;
        options.total = 5s;
        options.extra_ca_file = sim->Info("ca");
        options.max_reply_body = c.bound;
        std::string got;
        int pieces = 0;
        // An Error returned by the sink ends the transfer, and its text becomes the end of the
        // client's message; an empty Error asks for more.
        auto reply = HttpClient(options).Do(Make("GET", url), [&](std::string_view piece) {
            ++pieces;
            got.append(piece);
            return c.fail_sink ? Error("disk full") : Error();
        });
        if (*c.error == 0) {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
            EXPECT_EQ(reply->status, 200);
            // The sink took the body, so the reply does not hold a second copy.
            EXPECT_EQ(reply->body, "");
            // A plain comparison, because EXPECT_EQ would print both 300000 character strings on
            // failure.
            EXPECT_TRUE(got == data) << c.name;
            // More than one call shows that the body is handed over while it arrives and not
            // collected first.
            EXPECT_GT(pieces, 1) << c.name;
        } else {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error().message(), "Get \"" + url + "\": " + c.error) << c.name;
        }
    }
}

TEST(HttpClientTls, ExtraBundleAddsItsCertificatesAndNothingElse) {
    std::string why;
    auto* sim = testing::CloudSim::Shared(&why);
    ASSERT_NE(sim, nullptr) << why;
    const std::string url = sim->Info("endpoints") + "stable.json";
    std::ifstream in(sim->Info("ca"));
    const std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unreadable file would give an empty string, and the first case would then fail for a
    // misleading reason.
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);

    char dir[] = "/tmp/kelpos-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    struct Case {
        std::string name;
        std::string bundle;
        bool trusted;
    };
    // A readable bundle without certificates is no error and merely adds nothing, unlike the
    // missing file in Failures, which ends in "read CA bundle".
    const Case cases[] = {
        {"the simulator's CA amid other text", "# local CA\n" + ca + "\ntrailing words\n", true},
        {"no certificate at all", "nothing to see here\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const std::string path = std::string(dir) + "/bundle.pem";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the client reads it. Truncating removes the previous case's text.
        std::ofstream(path, std::ios::trunc) << c.bundle;
        ClientOptions options;
        options.total = 5s;
        options.extra_ca_file = path;
        auto reply = HttpClient(options).Do(Make("GET", url));
        if (c.trusted) {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
            EXPECT_EQ(reply->status, 200) << c.name;
        } else {
            // the system store alone: the server is reached and its certificate refused
            ASSERT_FALSE(reply) << c.name;
            EXPECT_NE(reply.error().kind(), ErrorKind::Dial) << c.name;
            EXPECT_NE(reply.error().message().find("certificate"), std::string::npos)
                << c.name << ": " << reply.error().message();
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelposmgr::transport
