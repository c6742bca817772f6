/*
 * Checks the helpers around the HTTP transport: the JSON envelope of replies, header spelling, the
 * classing of network errors, client options, and the requests that DoHTTP and DoSimpleHTTP put on
 * the wire. The first groups call plain functions and compare results. The DoHttpTest cases send
 * to a cloud simulator shared by the whole suite and then ask it what it received, so its records
 * have to be cleared before each request that is inspected. The last test serves on the fixed
 * actions socket path and runs only inside the sandbox.
 */
#include "transport/managerhttp.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "common/paths.hpp"
#include "records/tavrikapi.hpp"
#include "records/tavrikapps.hpp"
#include "support/cloudsim.hpp"

namespace kelposmgr::managerhttp {
namespace {

using namespace std::chrono_literals;
using transport::Headers;

TEST(ManagerHttpEnvelope, ExactBytes) {
    struct Case {
        int code;
        std::optional<std::string> message;  // none: APIReturnJsonError
        std::string body;
    };
    const Case cases[] = {
        {400, std::nullopt, R"({"statuscode":400,"body":{"error":"Bad Request"}})"},
        {404, std::nullopt, R"({"statuscode":404,"body":{"error":"Not Found"}})"},
        {500, std::nullopt, R"({"statuscode":500,"body":{"error":"Internal Server Error"}})"},
        {503, std::nullopt, R"({"statuscode":503,"body":{"error":"Service Unavailable"}})"},
        {599, std::nullopt, R"({"statuscode":599,"body":{}})"},
        {200, "OK", R"({"statuscode":200,"body":{"message":"OK"}})"},
        {200, "", R"({"statuscode":200,"body":{}})"},
        {201, "<a&b>", R"({"statuscode":201,"body":{"message":"\u003ca\u0026b\u003e"}})"},
    };
    for (const auto& c : cases) {
        transport::ServerReply reply;
        // Set beforehand in another spelling: the helper has to replace this header, not add a
        // second Content-Type next to it.
        reply.SetHeader("content-type", "text/html");
        if (c.message) {
            APIReturnJsonMessage(reply, c.code, *c.message);
        } else {
            APIReturnJsonError(reply, c.code);
        }
        EXPECT_EQ(reply.status, c.code);
        // The envelope ends with a newline, which is part of the expected bytes.
        EXPECT_EQ(reply.body, c.body + "\n");
        EXPECT_EQ(reply.headers, (Headers{{"Content-Type", "application/json"}}));
    }
}

TEST(ManagerHttpHeaders, CanonicalNames) {
    // A letter is raised at the start and after each hyphen, and all others are lowered. An
    // underscore does not begin a new word, so API_KEY_DEVICES becomes Api_key_devices. In 1x-2y a
    // digit holds the first place of each part, so nothing is raised.
    const std::pair<std::string, std::string> cases[] = {
        {"x-api-key", "X-Api-Key"},
        {"API_KEY_DEVICES", "Api_key_devices"},
        {"API_DEVICE_ORG_ID", "Api_device_org_id"},
        {"Content-Type", "Content-Type"},
        {"content-TYPE", "Content-Type"},
        {"a--b-", "A--B-"},
        {"1x-2y", "1x-2y"},
        {"bad name", "bad name"},  // not a header name: left alone
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

TEST(ManagerHttpErrors, Unreachable) {
    // A default Error means no failure and so is not unreachable. A refused dial counts, and so do
    // plain errors with the system codes 101 and 100; a timeout or a reset does not, since the
    // other side may have been reached.
    const std::pair<Error, bool> cases[] = {
        {Error(), false},
        {Error("dial", ErrorKind::Dial, ECONNREFUSED), true},
        {Error("unreachable", ErrorKind::Generic, 101), true},
        {Error("down", ErrorKind::Generic, 100), true},
        {Error("slow", ErrorKind::Timeout), false},
        {Error("other", ErrorKind::Generic, ECONNRESET), false},
    };
    for (const auto& [err, unreachable] : cases) {
        EXPECT_EQ(IsNetworkErrorUnreachable(err), unreachable) << err.message();
    }
}

TEST(ManagerHttpClients, Options) {
    config::Settings settings;
    settings.certificate = "/etc/kelpos/ca.pem";
    auto actions = ActionsCloudClientOptions(settings);
    EXPECT_EQ(actions.total, 30s);
    EXPECT_EQ(actions.connect, 0s);
    EXPECT_EQ(actions.extra_ca_file, "/etc/kelpos/ca.pem");
    EXPECT_EQ(actions.unix_socket, "");
    EXPECT_FALSE(actions.fresh_connection);  // a report sent twice is harmless

    // With no total limit, the stages are bounded one by one: 50 s to connect, 40 s for the TLS
    // handshake, 30 s for the reply header and 5 min for the transfer.
    auto manager = ManagerCloudClientOptions(settings);
    EXPECT_EQ(manager.connect, 50s);
    EXPECT_EQ(manager.tls_handshake, 40s);
    EXPECT_EQ(manager.reply_header, 30s);
    EXPECT_EQ(manager.total, 0s);  // no limit on the whole request
    EXPECT_EQ(manager.transfer, 5min);
    EXPECT_TRUE(manager.fresh_connection);
    EXPECT_EQ(manager.extra_ca_file, "/etc/kelpos/ca.pem");

    // Both local clients share the same limits and differ in their socket. They take no settings,
    // so the configured certificate does not reach them.
    for (auto [local, socket] : {std::pair{ActionsSocketClientOptions(), paths::kActionsSocket},
                                 std::pair{JournalSocketClientOptions(), paths::kJournalSocket}}) {
        EXPECT_EQ(local.unix_socket, socket);
        EXPECT_EQ(local.tls_handshake, 10s);
        EXPECT_EQ(local.total, 10s);
        EXPECT_EQ(local.extra_ca_file, "");
    }
}

// Requests against the cloud simulator, which records every request as received.
class DoHttpTest : public ::testing::Test {
  protected:
    // Runs once for the suite. A simulator that cannot start leaves sim_ null and the reason in
    // why_, which SetUp then reports in every test.
    static void SetUpTestSuite() { sim_ = testing::CloudSim::Shared(&why_); }
    void SetUp() override {
        ASSERT_NE(sim_, nullptr) << why_;
        // Prepared answers and recorded requests live in the shared simulator and would otherwise
        // carry over from one test to the next.
        ASSERT_TRUE(sim_->Control("DELETE", "/answers"));
        ASSERT_TRUE(sim_->Control("DELETE", "/records"));
        transport::ClientOptions options;
        options.total = 5s;
        // The simulator's certificate is signed by its own authority, which the client must be
        // told to trust for the TLS connection to succeed.
        options.extra_ca_file = sim_->Info("ca");
        client_ = std::make_unique<transport::HttpClient>(options);
        url_ = sim_->Info("devices") + "/project/v01/P1/newdevice";
    }

    // The one recorded request: its headers without Host and Content-Length, and its body.
    std::pair<Headers, std::string> Recorded(std::string* length = nullptr) {
        auto text = sim_->Control("GET", "/requests");
        EXPECT_TRUE(text);
        auto records = boost::json::parse(text.value_or("[]")).as_array();
        // EXPECT is used because ASSERT cannot return from a function with a result. The next line
        // then leaves early on an empty list, where back() would be undefined.
        EXPECT_EQ(records.size(), 1u);
        if (records.empty()) return {};
        const auto& record = records.back().as_object();
        // Keeps the headers in the order received, repeats included, so comparing the lists checks
        // order and duplicates as well. Host and Content-Length are left out because they vary
        // with the port and the body.
        Headers headers;
        for (const auto& pair : record.at("headers").as_array()) {
            std::string name(pair.as_array()[0].as_string());
            std::string value(pair.as_array()[1].as_string());
            if (name == "Content-Length" && length) *length = value;
            if (name != "Host" && name != "Content-Length") headers.emplace_back(name, value);
        }
        return {headers, std::string(record.at("body").as_string())};
    }

    static inline testing::CloudSim* sim_ = nullptr;
    static inline std::string why_;
    std::unique_ptr<transport::HttpClient> client_;
    std::string url_;
};

TEST_F(DoHttpTest, SendsExactlyTheSpecifiedHeaders) {
    // An extra header with an empty value is still sent, whereas an empty key or organisation
    // leaves its headers out altogether.
    const HeaderMap extra = {{"API_DEVICE_UUID", "dev-1"}, {"API_DEVICE_STATIC_UUID", ""}};
    struct Case {
        std::string key, org;
        Headers sent;
    };
    // The key goes out under two names, then the organisation, then the extra headers sorted by
    // name, and Content-Type last. That is why Api_device_static_uuid comes before Api_device_uuid
    // although extra lists them the other way round.
    const Case cases[] = {
        {"k1",
         "org1",
         {{"X-Api-Key", "k1"},
          {"Api_key_devices", "k1"},
          {"Api_device_org_id", "org1"},
          {"Api_device_static_uuid", ""},
          {"Api_device_uuid", "dev-1"},
          {"Content-Type", "application/json"}}},
        {"k1",
         "",
         {{"X-Api-Key", "k1"},
          {"Api_key_devices", "k1"},
          {"Api_device_static_uuid", ""},
          {"Api_device_uuid", "dev-1"},
          {"Content-Type", "application/json"}}},
        {"",
         "",
         {{"Api_device_static_uuid", ""},
          {"Api_device_uuid", "dev-1"},
          {"Content-Type", "application/json"}}},
    };
    for (const auto& c : cases) {
        // Each pass makes one request, and Recorded expects to find exactly one.
        ASSERT_TRUE(sim_->Control("DELETE", "/records"));
        tavrikapps::APIAppDevice body;
        body.Api_Project_App_Name = "<a&b>";
        auto reply = DoHTTP(*client_, "POST", url_, c.key, c.org, extra, body);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, 200);
        auto [headers, sent] = Recorded();
        EXPECT_EQ(headers, c.sent) << c.key << "/" << c.org;
        EXPECT_EQ(sent, R"({"API_PROJECT_APP_NAME":"\u003ca\u0026b\u003e"})");
    }
}

TEST_F(DoHttpTest, AnAbsentBodySendsAnEmptyBody) {
    auto reply = DoHTTP(*client_, "POST", url_, "", "");
    ASSERT_TRUE(reply) << reply.error().message();
    std::string length;
    auto [headers, body] = Recorded(&length);
    EXPECT_EQ(body, "");
    // The length is sent as an explicit 0 rather than left out, and the content type is still
    // announced.
    EXPECT_EQ(length, "0");
    EXPECT_EQ(headers, (Headers{{"Content-Type", "application/json"}}));
}

TEST_F(DoHttpTest, SimpleRequestCarriesOnlyTheContentType) {
    auto reply = DoSimpleHTTP(*client_, "GET", sim_->Info("endpoints") + "stable.json");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    auto [headers, body] = Recorded();
    EXPECT_EQ(headers, (Headers{{"Content-Type", "application/json"}}));
    EXPECT_EQ(body, "");
}

TEST_F(DoHttpTest, AnErrorStatusIsAReplyAndARefusedPortIsUnreachable) {
    // Makes the simulator answer the next request with a 500. The result still holds a reply: only
    // a failure to get any answer is an error, so callers have to check the status themselves.
    ASSERT_TRUE(sim_->Control("POST", "/answers/newdevice", R"({"status":500})"));
    auto reply = DoHTTP(*client_, "POST", url_, "k", "o");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);

    // Finds a port with no listener: binding to port 0 lets the kernel choose a free one,
    // getsockname tells which, and closing the socket releases it, so a connection there is
    // refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    const std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    auto failed = DoSimpleHTTP(*client_, "GET", refused);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(IsNetworkErrorUnreachable(failed.error())) << failed.error().message();
}

TEST_F(DoHttpTest, BadInputIsRefusedBeforeSending) {
    tavrikapi::APIAccountDevice nan;
    // JSON has no way to write NaN, so turning this body into text fails and no request is made.
    // The error text ends in a newline that belongs to the message.
    nan.Account.DevicePingTTL = std::nan("");
    auto marshal = DoHTTP(*client_, "POST", url_, "", "", {}, nan);
    ASSERT_FALSE(marshal);
    EXPECT_TRUE(marshal.error().message().starts_with("failed to marshal json: "));
    EXPECT_TRUE(marshal.error().message().ends_with("\n"));

    struct Case {
        std::string method, url, key;
        HeaderMap headers;
        std::string error;
    };
    // Compared as prefixes, since the parse error goes on with a detail that is not pinned here.
    // The key with a line break would start a header line of its own if it were sent, and the
    // message names it by its canonical header.
    const Case cases[] = {
        {"POST", "not a url", "", {}, "parse \"not a url\": "},
        {"POST",
         "ftp://host/x",
         "",
         {},
         "Post \"ftp://host/x\": unsupported protocol scheme \"ftp\""},
        {"BAD METHOD", url_, "", {}, "net/http: invalid method \"BAD METHOD\""},
        {"POST",
         url_,
         "k\r\nX-Injected: 1",
         {},
         "net/http: invalid header field value for \"X-Api-Key\""},
        {"POST", url_, "", {{"bad name", "v"}}, "net/http: invalid header field name \"bad name\""},
    };
    for (const auto& c : cases) {
        auto reply = DoHTTP(*client_, c.method, c.url, c.key, "", c.headers);
        ASSERT_FALSE(reply) << c.url;
        EXPECT_TRUE(reply.error().message().starts_with(c.error)) << reply.error().message();
    }
    // Several cases use the simulator's real URL, so an empty record shows that they were stopped
    // before anything was sent.
    auto text = sim_->Control("GET", "/requests");
    EXPECT_EQ(text.value_or(""), "[]");
}

// The local client always dials the actions socket, whatever host the URL names. Needs the
// sandbox: it serves on the real socket path.
TEST(ManagerHttpClients, ActionsClientDialsTheFixedSocket) {
    // Both the marker file and a tmpfs mount are required, so that the test does not take over the
    // socket of a manager running on the host.
    struct statfs fs {};
    if (!std::filesystem::exists("/run/kelpos-sandbox") ||
        ::statfs("/run/kelpos-manager", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
        GTEST_SKIP() << "needs scripts/sandbox";
    }
    std::filesystem::create_directories("/run/kelpos-manager/actions");
    transport::Router router;
    // Filled on a handler thread and read here only after Stop, which waits for running handlers,
    // so no lock is needed.
    std::vector<std::string> paths;
    router.Handle("/actions/v1.0/health",
                  [&](const transport::ServerRequest& request, transport::ServerReply& reply) {
                      paths.push_back(request.path);
                      APIReturnJsonMessage(reply, 200, "OK");
                  });
    transport::HttpServer server;
    ASSERT_FALSE(server.Listen(paths::kActionsSocket, 0700));
    ASSERT_FALSE(server.Start(
        [&](const transport::ServerRequest& q, transport::ServerReply& r) { router.Serve(q, r); }));
    transport::HttpClient client(ActionsSocketClientOptions());
    // One URL has an empty port, the other names a foreign host and port. Both must end at the
    // same socket, with only the path used for routing.
    for (const char* url : {"http://unix:/actions/v1.0/health",
                            "http://elsewhere.example:8080/actions/v1.0/health"}) {
        auto reply = DoSimpleHTTP(client, "GET", url);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "{\"statuscode\":200,\"body\":{\"message\":\"OK\"}}\n");
    }
    server.Stop();
    EXPECT_EQ(paths.size(), 2u);
    // Stop has removed the socket file, so the dial itself fails. For callers a local service that
    // is down thus looks the same as an unreachable network.
    auto down = DoSimpleHTTP(client, "GET", "http://unix:/actions/v1.0/health");
    ASSERT_FALSE(down);
    EXPECT_TRUE(IsNetworkErrorUnreachable(down.error())) << down.error().message();
}

}  // namespace
}  // namespace kelposmgr::managerhttp
