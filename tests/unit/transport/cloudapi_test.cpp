/*
 * Calls the cloud API functions against a simulator shared by the suite and checks both ends of
 * each exchange: the reply as the client decoded it and the request as the simulator recorded it.
 * Before a test the fixture clears the scripted answers and the records, then builds a client that
 * accepts the simulator's CA and a config that points at its devices URL. A test scripts an answer
 * for a route, makes the call and reads the records back. The simulator outlives the single test,
 * so counting requests depends on that clearing.
 */
#include "transport/cloudapi.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

#include "support/cloudsim.hpp"
#include "transport/managerhttp.hpp"

namespace kelposmgr::cloudapi {
namespace {

using namespace std::chrono_literals;
using transport::Headers;

class CloudApiTest : public ::testing::Test {
  protected:
    // A null result is not checked here; SetUp fails each test with the reason left in why_.
    static void SetUpTestSuite() { sim_ = testing::CloudSim::Shared(&why_); }
    void SetUp() override {
        ASSERT_NE(sim_, nullptr) << why_;
        // Answers and records live in the simulator, so leftovers of an earlier test would change
        // the replies and counts seen by this one.
        ASSERT_TRUE(sim_->Control("DELETE", "/answers"));
        ASSERT_TRUE(sim_->Control("DELETE", "/records"));
        config::Settings settings;
        // Without this CA the client would refuse the simulator's certificate and no call would
        // get a reply.
        settings.certificate = sim_->Info("ca");
        client_ = std::make_unique<transport::HttpClient>(
            managerhttp::ActionsCloudClientOptions(settings));
        config_.Api_Endpoint_Devices = sim_->Info("devices");
        config_.Api_Project_Id = "proj-1";
        config_.Api_Key_Devices = "key-1";
        config_.Api_Resource_Org_Id = "org-1";
        config_.Api_Device_Static_UUID = "static-1";
        config_.Api_Device_UUID = "uuid-1";
        report_.Api_Project_Action = "new-device";
        report_.Api_Device_UUID = "uuid-1";
    }

    // Every recorded request as (method path, headers without Host and Content-Length).
    std::vector<std::pair<std::string, Headers>> Recorded() {
        std::vector<std::pair<std::string, Headers>> out;
        auto text = sim_->Control("GET", "/requests");
        EXPECT_TRUE(text);
        // A failed control call is already a test failure; the "[]" keeps the parse from throwing,
        // and the caller then sees no records.
        const auto records = boost::json::parse(text.value_or("[]"));
        for (const auto& value : records.as_array()) {
            const auto& record = value.as_object();
            Headers headers;
            for (const auto& pair : record.at("headers").as_array()) {
                std::string name(pair.as_array()[0].as_string());
                // These two depend on the simulator's address and the body, so the tests could not
                // compare against fixed header lists with them in.
                if (name == "Host" || name == "Content-Length") continue;
                headers.emplace_back(name, std::string(pair.as_array()[1].as_string()));
            }
            out.emplace_back(std::string(record.at("method").as_string()) + " " +
                                 std::string(record.at("path").as_string()),
                             headers);
        }
        return out;
    }

    // Scripts the simulator's reply for one route. A failing ASSERT leaves only this helper, so
    // the test carries on, already marked as failed.
    void Answer(const std::string& route, const std::string& answer) {
        ASSERT_TRUE(sim_->Control("POST", "/answers/" + route, answer));
    }

    static inline testing::CloudSim* sim_ = nullptr;
    static inline std::string why_;
    std::unique_ptr<transport::HttpClient> client_;
    kelpos::APIKelpOSConfig config_;
    tavrikdevice::APIActionDevice report_;
};

TEST_F(CloudApiTest, FetchesTheEndpointDocument) {
    EXPECT_EQ(EndpointsURL("https://x/endpoints/"), "https://x/endpoints/stable.json");
    auto reply = FetchEndpoints(*client_, sim_->Info("endpoints"));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->decode_error);
    EXPECT_EQ(reply->endpoints.Endpoint_Devices, sim_->Info("devices"));
    auto recorded = Recorded();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].first, "GET /endpoints/stable.json");
    // The fetch takes no config, so none of the device headers may appear here.
    EXPECT_EQ(recorded[0].second, (Headers{{"Content-Type", "application/json"}}));

    Answer("discovery", R"({"status":404})");
    reply = FetchEndpoints(*client_, sim_->Info("endpoints"));
    ASSERT_TRUE(reply);
    // An HTTP error status still arrives as a reply, not as an Error, and decode_error stays
    // clear.
    EXPECT_EQ(reply->status, 404);
    EXPECT_FALSE(reply->decode_error);
}

TEST_F(CloudApiTest, DeviceRequestsHitTheirURLsWithTheDeviceHeaders) {
    // Headers compare in order and by exact spelling, so a missing, extra or moved header fails
    // the case. The key goes out under two names.
    const Headers device_headers = {
        {"X-Api-Key", "key-1"},         {"Api_key_devices", "key-1"},
        {"Api_device_org_id", "org-1"}, {"Api_device_static_uuid", "static-1"},
        {"Api_device_uuid", "uuid-1"},  {"Content-Type", "application/json"}};
    struct Case {
        std::string route;
        int status;  // answered by the simulator
        std::function<Expected<AccountReply>()> call;
    };
    tavrikapps::APIAppDevice app;
    app.Api_Project_App_Name = "web";
    // NotifyAppDeleted yields a bare status. Wrapping it in a reply with an empty account lets one
    // table hold all the calls.
    auto deleted = [&]() -> Expected<AccountReply> {
        auto status = NotifyAppDeleted(*client_, config_, app);
        if (!status) return Fail(status.error());
        return AccountReply{*status, {}, {}};
    };
    // Both 200 and 201 must lead to a decoded account, so the two account routes are tried with
    // each.
    const Case cases[] = {
        {"new", 200, [&] { return RegisterDevice(*client_, config_, report_); }},
        {"new", 201, [&] { return RegisterDevice(*client_, config_, report_); }},
        {"newdevice", 200, [&] { return SendStatusReport(*client_, config_, report_); }},
        {"newdevice", 201, [&] { return SendStatusReport(*client_, config_, report_); }},
        {"deleteapp", 201, deleted},
    };
    for (const auto& c : cases) {
        // Cleared for each case, since the check below expects exactly one record.
        ASSERT_TRUE(sim_->Control("DELETE", "/records"));
        Answer(c.route, R"({"status":)" + std::to_string(c.status) + "}");
        auto reply = c.call();
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, c.status) << c.route;
        EXPECT_FALSE(reply->decode_error) << c.route << ": " << reply->decode_error.message();
        // For deleteapp the account is the empty one made by the lambda above, so there is nothing
        // to compare.
        if (c.route != "deleteapp") {
            // StatusCode is read from the decoded account while reply->status is the HTTP status;
            // the two must agree.
            EXPECT_EQ(reply->account.StatusCode, c.status);
            EXPECT_EQ(reply->account.Account.Api_Key_Publish_Events, sim_->Info("pub_key"));
            EXPECT_EQ(reply->account.Account.DeviceAuthAccess.Tavrik_Scope, "device");
            EXPECT_EQ(reply->account.Account.DeviceAuthAccess.Api_Endpoints.Endpoint_Devices,
                      sim_->Info("devices"));
        }
        auto recorded = Recorded();
        ASSERT_EQ(recorded.size(), 1u);
        // The path joins the devices URL, the project id and the route: "new" with "proj-1" gives
        // /devices/project/v01/proj-1/new.
        EXPECT_EQ(recorded[0].first, "POST /devices/project/v01/proj-1/" + c.route);
        EXPECT_EQ(recorded[0].second, device_headers) << c.route;
    }
}

TEST_F(CloudApiTest, RefusalsAreStatusesNotErrors) {
    // 202 stands among the refusals although it is a 2xx status: the test expects the plain status
    // back and looks at no account.
    for (int status : {202, 400, 404, 500}) {
        Answer("newdevice", R"({"status":)" + std::to_string(status) + "}");
        auto reply = SendStatusReport(*client_, config_, report_);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->status, status);
        EXPECT_FALSE(reply->decode_error);  // error bodies are not interpreted
    }
}

TEST_F(CloudApiTest, CredentialsGoOnlyToHttpsLocations) {
    config_.Api_Endpoint_Devices = "http://127.0.0.1:1/devices";
    auto reply = SendStatusReport(*client_, config_, report_);
    ASSERT_FALSE(reply);
    // The text shows that the scheme stopped the request; a failed connection to port 1 would read
    // differently. It quotes the full URL, not just the configured base.
    EXPECT_EQ(reply.error().message(),
              "refusing a cloud location that is not https: "
              "'http://127.0.0.1:1/devices/project/v01/proj-1/newdevice'");
    EXPECT_FALSE(FetchEndpoints(*client_, "http://127.0.0.1:1/endpoints/"));
}

// Whatever the network sends ends in a status, a decoding error or a transport error, within
// the client's time-outs.
TEST_F(CloudApiTest, BadRepliesEndInTheErrorPaths) {
    // The first two outcomes are replies with a status, the last two are errors without a reply.
    enum class Outcome { Decoded, DecodeError, TransportError, Timeout };
    struct Case {
        std::string answer;
        Outcome outcome;
        bool header_limit = false;  // the manager's kind of client: reply header time-out
    };
    // The two oversized answers lie on either side of the client's body limit: a size of 100000 is
    // still decoded, 2000000 fails the transfer. The trickling answer keeps sending data, so a
    // limit on the whole request has to end it.
    const Case cases[] = {
        {R"({"body":"nonjson"})", Outcome::DecodeError},
        {R"({"body":"garbage"})", Outcome::DecodeError},
        {R"({"body":"wrongshape"})", Outcome::DecodeError},
        {R"({"body":"empty"})", Outcome::DecodeError},
        {R"({"json":[1,2,3]})", Outcome::DecodeError},
        {R"({"body":"oversized","size":100000})", Outcome::Decoded},
        {R"({"body":"oversized","size":2000000})", Outcome::TransportError},
        {R"({"mode":"truncate"})", Outcome::TransportError},
        {R"({"mode":"close"})", Outcome::TransportError},
        {R"({"mode":"hang"})", Outcome::Timeout},
        {R"({"mode":"hang"})", Outcome::Timeout, true},
        {R"({"mode":"trickle","chunk":4,"delay":0.1})", Outcome::Timeout},
    };
    for (const auto& c : cases) {
        config::Settings settings;
        settings.certificate = sim_->Info("ca");
        // The two kinds of client differ in their time-outs, so each case builds its own client
        // instead of using client_.
        auto options = c.header_limit ? managerhttp::ManagerCloudClientOptions(settings)
                                      : managerhttp::ActionsCloudClientOptions(settings);
        if (c.header_limit) {
            // Only the limit that the case is about is shortened, so that a hanging server ends
            // the call quickly.
            options.reply_header = 300ms;
        } else {
            options.total = 600ms;
        }
        transport::HttpClient client(options);
        Answer("newdevice", c.answer);
        auto start = std::chrono::steady_clock::now();
        auto reply = SendStatusReport(client, config_, report_);
        // Well above the 300 and 600 ms limits to allow for a slow machine, yet low enough to
        // expose a limit that does not work.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.answer;
        switch (c.outcome) {
            case Outcome::Decoded:
                ASSERT_TRUE(reply) << c.answer << ": " << reply.error().message();
                EXPECT_FALSE(reply->decode_error) << c.answer;
                EXPECT_EQ(reply->account.Account.DeviceAuthAccess.Tavrik_Scope, "device");
                break;
            case Outcome::DecodeError:
                ASSERT_TRUE(reply) << c.answer << ": " << reply.error().message();
                EXPECT_EQ(reply->status, 200);
                // The HTTP exchange itself succeeded, so the status is kept beside the decoding
                // error, and the account's key stays empty.
                EXPECT_TRUE(reply->decode_error) << c.answer;
                EXPECT_EQ(reply->account.Account.Api_Key_Publish_Events, "") << c.answer;
                break;
            case Outcome::TransportError:
                ASSERT_FALSE(reply) << c.answer;
                // The server was reached before the transfer broke, so this must not be taken for
                // an unreachable network.
                EXPECT_FALSE(managerhttp::IsNetworkErrorUnreachable(reply.error()))
                    << c.answer << ": " << reply.error().message();
                break;
            case Outcome::Timeout:
                ASSERT_FALSE(reply) << c.answer;
                EXPECT_EQ(reply.error().kind(), ErrorKind::Timeout)
                    << c.answer << ": " << reply.error().message();
                break;
        }
    }
}

}  // namespace
}  // namespace kelposmgr::cloudapi
