/*
 * Checks that URLs and error messages keep their shape while keys are replaced by an ellipsis. The
 * first test feeds fixed URLs straight to RedactUrl. The second makes real requests fail against a
 * local port, gathers the error texts in one vector, then searches each for the keys that went in.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/handoff.hpp"
#include "config/settings.hpp"
#include "records/kelpos.hpp"
#include "records/tavrikdevice.hpp"
#include "transport/cloudapi.hpp"
#include "transport/http_client.hpp"
#include "transport/pubsub.hpp"

namespace kelposmgr::transport {
namespace {

using namespace std::chrono_literals;

TEST(RedactUrl, HidesKeysAndSignatures) {
    // Path keys are masked by their position after publish, subscribe or sub-key, query values by
    // exact parameter name. So auth=tok loses its value, while a bare auth without "=" and the
    // longer name authx stay as they are. A path that ends at publish has nothing to mask.
    const std::pair<const char*, const char*> cases[] = {
        {"https://ps.pndsn.com/publish/pub-c-1/sub-c-2/0/ch/0?uuid=dev",
         "https://ps.pndsn.com/publish/\u2026/\u2026/0/ch/0?uuid=dev"},
        {"https://ps.pndsn.com/v2/subscribe/sub-c-2/a,b/0?uuid=d&tt=0&auth=tok&signature=s%3D",
         "https://ps.pndsn.com/v2/subscribe/\u2026/a,b/0?uuid=d&tt=0&auth=\u2026&signature=\u2026"},
        {"https://ps.pndsn.com/v2/presence/sub-key/sub-c-2/channel/a/leave?uuid=d",
         "https://ps.pndsn.com/v2/presence/sub-key/\u2026/channel/a/leave?uuid=d"},
        {"https://api.example/project/v01/p1/newdevice",
         "https://api.example/project/v01/p1/newdevice"},
        {"https://x/publish", "https://x/publish"},
        {"https://x/a?auth&authx=1", "https://x/a?auth&authx=1"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RedactUrl(in), out) << in;
}

// Failures reach the journal as printed errors: none of them may carry a key.
TEST(RedactUrl, FailedPublishSubscribeAndCloudCallsCarryNoKey) {
    const std::string pub = "pub-c-secret-publish", sub = "sub-c-secret-subscribe";
    config::Settings settings;
    settings.pubsub_origin = "127.0.0.1:1";  // refused at once
    auto made = pubsub::NewPubSub("pubnub", pub, sub, "", "device-1", 2, settings);
    ASSERT_TRUE(made);
    auto& pubsub = **made;
    tavrikdevice::APIActionDeviceJob job;
    job.Api_Project_Action = "ping";

    // The order of the pushes matters: publish lands at index 0 and subscribe at index 1, and the
    // last two expectations rely on it.
    std::vector<std::string> errors;
    errors.push_back(pubsub.Publish("channel-1", job, false).message());
    pubsub::Listener listener;
    pubsub.AddListener(&listener);
    pubsub.Subscribe("channel-1", true);
    // Publish returns its error directly, but a subscribe failure arrives through the listener, so
    // the wait is bounded to ten seconds.
    auto status = Handoff<pubsub::Status>::SelectFor({&listener.status}, 10s);
    ASSERT_TRUE(status);
    errors.push_back(status->second.error);
    pubsub.Unsubscribe("channel-1");

    kelpos::APIKelpOSConfig config;
    config.Api_Endpoint_Devices = "https://127.0.0.1:1/api";
    config.Api_Project_Id = "p1";
    config.Api_Key_Devices = "device-key-secret";
    config.Api_Device_UUID = "uuid-secret";
    HttpClient client(ClientOptions{});
    auto reply = cloudapi::SendStatusReport(client, config, {});
    ASSERT_FALSE(reply);
    errors.push_back(reply.error().message());
    // Here the keys sit in the endpoint path itself, in publish order, so the error's URL would
    // show them unless masked.
    config.Api_Endpoint_Devices = "http://127.0.0.1:1/publish/" + pub + "/" + sub;
    reply = cloudapi::SendStatusReport(client, config, {});
    ASSERT_FALSE(reply);
    errors.push_back(reply.error().message());

    for (const auto& error : errors) {
        SCOPED_TRACE(error);
        // An empty message would pass the searches below without proving anything.
        EXPECT_FALSE(error.empty());
        for (const auto& secret : {pub, sub, std::string("device-key-secret")}) {
            EXPECT_EQ(error.find(secret), std::string::npos);
        }
    }
    EXPECT_TRUE(errors[0].starts_with("Post \"https://127.0.0.1:1/publish/\u2026/\u2026/0/"))
        << errors[0];
    EXPECT_NE(errors[1].find("/v2/subscribe/\u2026/"), std::string::npos) << errors[1];
}

}  // namespace
}  // namespace kelposmgr::transport
