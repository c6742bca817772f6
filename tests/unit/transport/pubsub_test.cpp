/*
 * Checks the pubsub transport in three layers: channel names as plain functions, construction of a
 * PubSub from keys and settings, and whole clients against a simulated service. The simulator
 * tests script coming replies with Answer, drive a PubSub or PubnubClient, and then read either
 * the Listener's handoffs or the simulator's own record of publications and requests. The
 * simulator and its scripted answers outlive a single test, so SetUp clears the answers and
 * channel names are derived from the test's name. Long publish pauses run on a FakeClock, while
 * poll rates, back-off and CPU use are measured in real time.
 */
#include "transport/pubsub.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "common/jitter.hpp"
#include "config/sandbox.hpp"
#include "records/tavrikdevice.hpp"
#include "support/cloudsim.hpp"
#include "support/fake_clock.hpp"

namespace kelposmgr::pubsub {
namespace {

using namespace std::chrono_literals;
using tavrikdevice::APIActionDeviceJob;

// ---------------------------------------------------------------- channels

TEST(ChannelId, IsTheSaltedSha1InLowerCaseHex) {
    // The digest is a fixed literal, so a change to the salt, to the order of the two parts or to
    // the letter case fails here.
    const std::string id = GenerateChannelID("org1", "proj1");
    EXPECT_EQ(id, "8697bb1226507c4088acfa7ef6d3dd9928192f97");
    EXPECT_EQ(PubSub::GenerateChannelID("org1", "proj1"), id);
    EXPECT_EQ(*GetChannelName(id, kProjectChannel, "_events"),
              "cv_iot_channel_project_8697bb1226507c4088acfa7ef6d3dd9928192f97_events");
    // SHA-1 gives 20 bytes and so 40 hex digits, whatever the input, empty or non-ASCII parts
    // included. The "org1"/"dev-9" pair shares its first part with id, so it shows that the second
    // part counts too.
    const std::pair<std::string, std::string> others[] = {
        {"", ""}, {"org1", "dev-9"}, {"ü", "a b"}};
    for (const auto& [a, b] : others) {
        const std::string other = GenerateChannelID(a, b);
        EXPECT_EQ(other.size(), 40u);
        EXPECT_EQ(other.find_first_not_of("0123456789abcdef"), std::string::npos) << other;
        EXPECT_NE(other, id);
    }
}

// Folds a name or its error into one string, so that two results can be compared with one
// EXPECT_EQ and a mismatch prints readably. The "error: " prefix keeps a failure from comparing
// equal to a name with the same text.
std::string Text(const Expected<std::string>& name) {
    return name ? *name : "error: " + name.error().message();
}

// Type 1 builds project names and takes just the four known suffixes. Type 2 builds device names
// and lets an unknown suffix such as "_anything" through. Types 0 and 3 lie on either side of the
// valid range and get a different error, even with a suffix that type 1 accepts.
TEST(ChannelName, SuffixRules) {
    const std::string id = "abc";
    struct Case {
        int type;
        std::string suffix;
        std::string name;  // empty: the error
        std::string error;
    } cases[] = {
        {1, "_events", "cv_iot_channel_project_abc_events", ""},
        {1, "_status", "cv_iot_channel_project_abc_status", ""},
        {1, "_actions", "cv_iot_channel_project_abc_actions", ""},
        {1, "_logs", "cv_iot_channel_project_abc_logs", ""},
        {1, "_other", "", "Failed Subscription type or channel suffix not supported"},
        {1, "", "", "Failed Subscription type or channel suffix not supported"},
        {2, "_events", "cv_iot_channel_device_abc_events", ""},
        {2, "_anything", "cv_iot_channel_device_abc_anything", ""},
        {0, "_events", "", "Failed Subscription type not supported"},
        {3, "_status", "", "Failed Subscription type not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + c.suffix);
        auto name = GetChannelName(id, c.type, c.suffix);
        // The static member must agree with the free function in its errors as well as in its
        // names.
        EXPECT_EQ(Text(PubSub::NewChannelName(id, c.type, c.suffix)), Text(name));
        if (c.name.empty()) {
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error().message(), c.error);
        } else {
            EXPECT_EQ(name.value_or(""), c.name);
        }
    }
}

// The identifier comes from the configuration: organisation and project for type 1, organisation
// and device UUID for type 2. Suffixes are stricter here than in GetChannelName: a device may not
// subscribe to "_events", although GetChannelName would build that name.
TEST(ChannelName, SubscriberChannelOfTheConfiguration) {
    kelpos::APIKelpOSConfig config;
    config.Api_Resource_Org_Id = "org1";
    config.Api_Project_Id = "proj1";
    config.Api_Device_UUID = "dev-1";
    const std::string project = GenerateChannelID("org1", "proj1");
    const std::string device = GenerateChannelID("org1", "dev-1");
    struct Case {
        int type;
        std::string suffix;
        std::string name;
        std::string error;
    } cases[] = {
        {1, "_events", "cv_iot_channel_project_" + project + "_events", ""},
        {1, "_logs", "cv_iot_channel_project_" + project + "_logs", ""},
        {2, "_status", "cv_iot_channel_device_" + device + "_status", ""},
        {2, "_actions", "cv_iot_channel_device_" + device + "_actions", ""},
        {2, "_events", "", "Failed Subscription type or channel suffix not supported"},
        {1, "_nope", "", "Failed Subscription type or channel suffix not supported"},
        {7, "_events", "", "Failed Subscription type not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + c.suffix);
        auto name = PubSub::NewSubscriberChannel(config, c.type, c.suffix);
        if (c.name.empty()) {
            // Has to be an ASSERT, because the next line reads error(), which is meaningful only
            // when there is no name.
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error().message(), c.error);
        } else {
            EXPECT_EQ(name.value_or(""), c.name);
        }
    }
}

// ---------------------------------------------------------------- construction

config::Settings LocalSettings() {
    // Construction needs an origin of the right form but nothing listening there, since the tests
    // that use these settings neither subscribe nor publish.
    config::Settings settings;
    settings.pubsub_origin = "127.0.0.1:9";
    return settings;
}

// The first row is wrong in both ways, with an unknown driver and no identifier, and gets the UUID
// error. That fixes the order of the two checks.
TEST(NewPubSub, ChecksTheIdentifierFirstThenTheDriver) {
    struct Case {
        std::string driver, uuid, error;
    } cases[] = {
        {"nats", "", "Error: unspecified UUID"},
        {"pubnub", "", "Error: unspecified UUID"},
        {"nats", "device-1", "Error: unknown PubSub Driver"},
        {"", "device-1", "Error: unknown PubSub Driver"},
    };
    for (const auto& c : cases) {
        auto made = NewPubSub(c.driver, "pub", "sub", "", c.uuid, 40, LocalSettings());
        ASSERT_FALSE(made) << c.driver << "/" << c.uuid;
        EXPECT_EQ(made.error().message(), c.error);
        // the overload that reads the settings file checks the same things first
        EXPECT_EQ(NewPubSub(c.driver, "pub", "sub", "", c.uuid, 40).error().message(), c.error);
    }
}

// DupPubSub takes its settings from its argument and not from the object it is called on: own is
// default-constructed and has no keys, yet the duplicate carries main's keys, identifier, timeout
// and origin.
TEST(NewPubSub, DupMakesAnIndependentClientWithTheOthersSettings) {
    auto main = NewPubSub("pubnub", "pub-a", "sub-a", "sec", "device-m2m", 50, LocalSettings());
    ASSERT_TRUE(main);
    PubSub own;
    auto dup = own.DupPubSub(**main);
    ASSERT_TRUE(dup);
    const PubSub& d = **dup;
    EXPECT_EQ(d.driver().id, "pubnub");
    // Two different client objects are required here; equal pointers would mean that the duplicate
    // shares main's client.
    EXPECT_NE(d.driver().pn, (*main)->driver().pn);
    EXPECT_EQ(d.pub_key(), "pub-a");
    EXPECT_EQ(d.sub_key(), "sub-a");
    EXPECT_EQ(d.sec_key(), "sec");
    EXPECT_EQ(d.uuid(), "device-m2m");
    EXPECT_EQ(d.dialTimeout(), 50);
    const PubnubConfig& pn = d.driver().pn->config();
    EXPECT_EQ(pn.origin, "127.0.0.1:9");
    // The plain integer given as dial timeout counts seconds, so 50 becomes a connect_timeout of
    // 50s.
    EXPECT_EQ(pn.connect_timeout, 50s);
    EXPECT_EQ(pn.uuid, "device-m2m");

    // own still has no identifier of its own, so using it as the source fails with the same error
    // that NewPubSub gives.
    EXPECT_EQ(own.DupPubSub(own).error().message(), "Error: unspecified UUID");
}

// A default-constructed PubSub has no driver. Its operations return without effect, and the
// publishing ones return an empty Error, which callers read as success.
TEST(NewPubSub, WithoutDriverEveryOperationDoesNothing) {
    PubSub none;
    Listener listener;
    none.AddListener(&listener);
    none.Subscribe("ch", true);
    EXPECT_FALSE(none.Publish("ch", APIActionDeviceJob{}, true));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(none.AsyncPublishProjectResponse("id", "_status", APIActionDeviceJob{}, "", true));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    none.Unsubscribe("ch");
    none.RemoveListener(&listener);
    // A zero wait looks at the handoff once without blocking, and finds that the Subscribe above
    // offered no status.
    EXPECT_FALSE(Handoff<Status>::SelectFor({&listener.status}, 0ms));
}

// These cases use the NewPubSub overload without a Settings argument, which reads
// /etc/kelpos/manager.conf, so they need the file that the sandbox's Write provides.
class PubSubSettingsFile : public testing::SandboxTest {};

TEST_F(PubSubSettingsFile, OriginAndCertificateComeFromTheSettings) {
    Write("/etc/kelpos/manager.conf", "pubsub_origin = 127.0.0.1:8444\ncertificate = /x/ca.pem\n");
    auto made = NewPubSub("pubnub", "pub", "sub", "", "device-1", 40);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ((*made)->driver().pn->config().origin, "127.0.0.1:8444");
    EXPECT_EQ((*made)->driver().pn->config().ca_file, "/x/ca.pem");

    // The file is read again on each construction, so the rewritten value counts at once. The
    // slash in "a/b" makes it no host[:port], and the error names the file, the key and the value.
    Write("/etc/kelpos/manager.conf", "pubsub_origin = a/b\n");
    made = NewPubSub("pubnub", "pub", "sub", "", "device-1", 40);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              "/etc/kelpos/manager.conf: pubsub_origin 'a/b' is not a host[:port]");
}

// ---------------------------------------------------------------- against the simulator

class PubSubSim : public ::testing::Test {
  protected:
    // A fatal failure in SetUp also keeps the test body from running, so the tests can use sim_
    // without checking it for null.
    void SetUp() override {
        std::string error;
        sim_ = testing::CloudSim::Shared(&error);
        ASSERT_NE(sim_, nullptr) << error;
        // The simulator is shared, so an answer that an earlier test left unused would otherwise
        // be given to this test's first request.
        ASSERT_TRUE(sim_->Control("DELETE", "/answers"));
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // For example "test-ManyThreadsPublishAtOnce": with the test's name in the channel,
        // publications of other tests on the same simulator are not counted by mistake.
        channel_ = std::string("test-") + info->name();
    }

    static config::Settings Settings() {
        config::Settings settings;
        settings.pubsub_origin = sim_->Info("pubnub_origin");
        settings.certificate = sim_->Info("ca");
        return settings;
    }

    // Uses EXPECT and a null return because GoogleTest's fatal assertions work only in functions
    // that return void. The dial timeout is 5 s.
    static std::unique_ptr<PubSub> Make(const std::string& uuid) {
        auto made = NewPubSub("pubnub", sim_->Info("pub_key"), sim_->Info("sub_key"), "", uuid, 5,
                              Settings());
        EXPECT_TRUE(made);
        return made ? std::move(*made) : nullptr;
    }

    // Scripts the reply to a coming request on the route. Replies are used up in the order they
    // were posted, one request each, except that "times":null keeps one in force until DELETE
    // /answers. The ASSERT leaves only this helper, so the calling test goes on after a failure.
    static void Answer(const std::string& route, const std::string& answer) {
        auto set = sim_->Control("POST", "/answers/" + route, answer);
        ASSERT_TRUE(set) << set.error().message();
    }

    // The publications recorded on a channel, oldest first.
    static boost::json::array Publications(const std::string& channel) {
        // A control request that fails gives an empty array, the same as a channel without
        // publications. Attempts that the simulator answered with an error are in the record too,
        // which the retry test relies on when it counts them.
        boost::json::array found;
        auto text = sim_->Control("GET", "/publications");
        if (!text) return found;
        const boost::json::value all = boost::json::parse(*text);
        for (const auto& p : all.as_array()) {
            if (p.as_object().at("channel").as_string() == channel) found.push_back(p);
        }
        return found;
    }

    // Blocks until a status is offered or the wait runs out, which gives nullopt. Tests that call
    // value() on the result then fail through the exception. SelectFor also tells which handoff
    // fired, but with just one in the list that index is dropped.
    static std::optional<Status> NextStatus(Listener& l, std::chrono::milliseconds wait = 10s) {
        auto got = Handoff<Status>::SelectFor({&l.status}, wait);
        if (!got) return std::nullopt;
        return std::move(got->second);
    }
    static std::optional<Message> NextMessage(Listener& l, std::chrono::milliseconds wait = 10s) {
        auto got = Handoff<Message>::SelectFor({&l.message}, wait);
        if (!got) return std::nullopt;
        return std::move(got->second);
    }

    // PublishedMessageReachesSubscriber compares the marshalled form of this job byte for byte, so
    // a field set here has to be added to its expected text.
    static APIActionDeviceJob Job(const std::string& action) {
        APIActionDeviceJob job;
        job.Api_Project_Action = action;
        job.Api_Device_Public_UUID = "*";
        return job;
    }

    // Static because the static helpers use it. SetUp assigns it again before each test, and the
    // fixture does not delete it.
    static testing::CloudSim* sim_;
    std::string channel_;
};

testing::CloudSim* PubSubSim::sim_ = nullptr;

// User plus system time of the whole process, so work on a client's background threads counts as
// well as the test's own. For example, 1 s and 250000 µs make 1.25.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(PubSubSim, PublishedMessageReachesSubscriber) {
    // names and identifiers that need escaping in URLs
    const std::string channel = channel_ + "/ä b?&=%#";
    // Declared before the client and therefore destroyed after it, so a failed ASSERT that returns
    // early does not leave the client with a listener that is already gone.
    Listener listener;
    auto subscriber = Make("device-sub");
    auto publisher = Make("device one&two");
    subscriber->AddListener(&listener);
    subscriber->Subscribe(channel, false);
    // Waiting for Connected before publishing avoids a race: a message sent before the
    // subscription stands could be missed.
    auto status = NextStatus(listener);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->category, Category::Connected);
    EXPECT_EQ(status->channels, std::vector<std::string>{channel});

    ASSERT_FALSE(publisher->Publish(channel, Job("ping"), false));
    auto message = NextMessage(listener);
    ASSERT_TRUE(message);
    auto published = Publications(channel);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().at("uuid").as_string(), "device one&two");
    // The record holds the timetoken as a decimal string, whereas the listener gets a number, so
    // it is converted to 64 bits before the two are compared.
    const int64_t tt = std::stoll(std::string(published.back().at("timetoken").as_string()));
    EXPECT_EQ(message->Timetoken, tt);

    // the form the intake decodes as a job envelope
    EXPECT_EQ(
        *json::Marshal(*message),
        R"({"Message":{"API_PROJECT_ACTION":"ping","API_DEVICE_PUBLIC_UUID":"*",)"
        R"("API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},"API_PROJECT_ACTION_PROGRESS":{}},)"
        R"("UserMetadata":null,"SubscribedChannel":"test-PublishedMessageReachesSubscriber/ä b?\u0026=%#",)"
        R"("ActualChannel":"test-PublishedMessageReachesSubscriber/ä b?\u0026=%#",)"
        R"("Channel":"test-PublishedMessageReachesSubscriber/ä b?\u0026=%#",)"
        R"("Subscription":"test-PublishedMessageReachesSubscriber/ä b?\u0026=%#",)"
        R"("Publisher":"device one\u0026two","Timetoken":)" +
            std::to_string(tt) + "}");
    // The payload is kept as raw JSON text, so it decodes on its own without the envelope around
    // it.
    APIActionDeviceJob job;
    ASSERT_FALSE(json::Unmarshal(message->Payload.text, job));
    EXPECT_EQ(job.Api_Project_Action, "ping");

    subscriber->Unsubscribe(channel);
    subscriber->RemoveListener(&listener);
}

TEST_F(PubSubSim, StatusFollowsTheOriginGoingAwayAndComingBack) {
    Listener listener;
    auto subscriber = Make("device-status");
    subscriber->AddListener(&listener);
    subscriber->Subscribe(channel_, false);
    ASSERT_EQ(NextStatus(listener).value().category, Category::Connected);

    ASSERT_TRUE(sim_->Control("POST", "/servers/pubnub/stop"));
    // Kept and checked only after the server has been started again. An ASSERT at this point would
    // leave the test with the shared server stopped, and the tests after it would fail as well.
    auto down = NextStatus(listener);
    // published while the device cannot hear it
    auto published = sim_->Control(
        "POST", "/publish",
        R"({"channel":")" + channel_ + R"(","message":{"API_PROJECT_ACTION":"reboot"}})");
    ASSERT_TRUE(sim_->Control("POST", "/servers/pubnub/start"));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->category, Category::Disconnected);
    EXPECT_FALSE(down->error.empty());
    ASSERT_TRUE(published);

    // The message sent during the outage still arrives after Reconnected, so the client has to
    // resume from its last position and not from the present moment.
    auto up = NextStatus(listener);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->category, Category::Reconnected);
    auto missed = NextMessage(listener);
    ASSERT_TRUE(missed);
    EXPECT_EQ(missed->Payload.text, R"({"API_PROJECT_ACTION":"reboot"})");
    EXPECT_EQ(missed->Publisher, "cloudsim");

    subscriber->Unsubscribe(channel_);
    subscriber->RemoveListener(&listener);
}

// A retry happens at most once, and the error returned is that of the last attempt. In the last
// row the first try gets 503, one 5 s pause follows, the second try gets 500, and that 500 is what
// the caller sees.
TEST_F(PubSubSim, RejectedPublishIsRetriedOnceAfterFiveSeconds) {
    struct Case {
        int rejections;  // publishes answered 503, then 500
        bool retry;
        std::string error;  // empty: success
        size_t pauses;
        size_t attempts;
    } cases[] = {
        {0, true, "", 0, 1},
        {1, false, "publish failed with status 503: Service Unavailable", 0, 1},
        {1, true, "", 1, 2},
        {2, true, "publish failed with status 500: Internal Server Error", 1, 2},
    };
    auto pubsub = Make("device-retry");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rejections) + (c.retry ? " with retry" : ""));
        // Records the pause and spares the test the real 5 s. A new clock for each case starts
        // with an empty list of sleeps.
        testing::FakeClock clock;
        if (c.rejections > 0) Answer("publish", R"({"status":503})");
        if (c.rejections > 1) Answer("publish", R"({"status":500})");
        // The cases share one channel and its record keeps growing, so attempts are counted as a
        // difference.
        const size_t before = Publications(channel_).size();
        Error err = pubsub->Publish(channel_, Job("ping"), c.retry);
        EXPECT_EQ(err.message(), c.error);
        // In clock::Duration the name before :: is looked up among namespaces and types, so the
        // local variable called clock does not hide it. With no pauses the expected vector is
        // empty.
        EXPECT_EQ(clock.Sleeps(), std::vector<clock::Duration>(c.pauses, 5s));
        EXPECT_EQ(Publications(channel_).size() - before, c.attempts);
    }
}

TEST_F(PubSubSim, MessageSizeIsCountedAsTheServiceCountsIt) {
    auto pubsub = Make("device-size");
    // raw UTF-8, blanks and JSON's own characters count as URL-encoded: "%7B%22m%22%3A..."
    EXPECT_EQ(pubsub::MessageSize("ch-1", R"({"m":"é ✓"})"), 4u + 40u);
    APIActionDeviceJob job = Job("ping");
    job.Api_Project_Action_Message = "é ✓ 🚀 {\"x\": [1]}";
    const size_t base = pubsub::MessageSize(channel_, *json::Marshal(job));
    // An 'a' needs no escaping and adds exactly 1, so padding by the difference lands on the limit
    // itself. The subtraction is unsigned and relies on base being below the limit.
    job.Api_Project_Action_Message += std::string(pubsub::kMaxMessageSize - base, 'a');
    ASSERT_EQ(pubsub::MessageSize(channel_, *json::Marshal(job)), pubsub::kMaxMessageSize);

    // Present so that a pause before a retry would show up in Sleeps at the end.
    testing::FakeClock clock;
    const size_t before = Publications(channel_).size();
    EXPECT_FALSE(pubsub->Publish(channel_, job, true));  // the simulator takes it
    job.Api_Project_Action_Message += "a";
    EXPECT_EQ(pubsub->Publish(channel_, job, true).message(),
              "Message Too Large: 32769 bytes, at most 32768");
    EXPECT_EQ(Publications(channel_).size() - before, 1u);  // the second was never sent
    EXPECT_TRUE(clock.Sleeps().empty());                    // nor retried
}

// The printed name is the label argument and not the job's action, which is "status" throughout.
// Success with an empty label prints nothing, while a failure is printed even then. A line break
// inside the service's reply comes out as '?', so the outcome stays on one line.
TEST_F(PubSubSim, AsyncPublishProjectResponsePrintsItsOutcome) {
    auto pubsub = Make("device-async");
    const std::string id = GenerateChannelID("org1", channel_);
    struct Case {
        std::string answer;  // of the publish; empty: accepted
        std::string label;
        std::string printed;
    } cases[] = {
        {"", "ping", "Pubsub: publish() 'ping' succeeded\n"},
        {"", "", ""},
        {R"({"status":403})", "status",
         "PubSub Error: failed publish() 'status': publish failed with status 403: Forbidden\n"},
        {R"({"status":400,"json":[0,"Bad\nthing",1]})", "",
         "PubSub Error: failed publish() '': publish failed with status 400: Bad?thing\n"},
        {R"({"status":200,"body":"garbage"})", "x",
         "PubSub Error: failed publish() 'x': publish failed: unexpected reply "
         "'???garbage??{\"statuscode\":'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        if (!c.answer.empty()) Answer("publish", c.answer);
        ::testing::internal::CaptureStdout();
        const Error err =
            pubsub->AsyncPublishProjectResponse(id, "_status", Job("status"), c.label, false);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        // the failure is returned too, and a 4xx says that sending it again cannot help
        EXPECT_EQ(static_cast<bool>(err), !c.answer.empty());
        // Derived from the scripted answer: 403 and 400 count as refused, whereas an unreadable
        // reply with status 200 is a failure of another kind.
        const bool refused = c.answer.find("\"status\":4") != std::string::npos;
        EXPECT_EQ(err.kind() == ErrorKind::Refused, refused);
    }
    ::testing::internal::CaptureStdout();
    // The suffix is checked while the channel name is built, and that error is only returned;
    // nothing is printed although a label was given.
    Error err = pubsub->AsyncPublishProjectResponse(id, "_bogus", Job("status"), "ping", true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err.message(), "Failed Subscription type or channel suffix not supported");
}

// One PubSub is shared by 12 threads with 4 publishes each, so 48 publications must be recorded,
// none lost or doubled.
TEST_F(PubSubSim, ManyThreadsPublishAtOnce) {
    auto pubsub = Make("device-many");
    const size_t before = Publications(channel_).size();
    constexpr int kThreads = 12, kEach = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before these locals go
        // away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // t * kEach + i gives every publish its own number from 0 to 47; thread 2 in its
                // last round sends "ping 11".
                if (pubsub->Publish(channel_, Job("ping " + std::to_string(t * kEach + i)),
                                    false)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Publications(channel_).size() - before, size_t(kThreads * kEach));
}

// Whatever is wrong with a subscribe reply, be it status, size, syntax, shape, timetoken or a
// connection that breaks off, the listener gets Disconnected with a reason, and the client stays
// usable for the next Subscribe.
TEST_F(PubSubSim, BadRepliesEndInDisconnected) {
    struct Case {
        std::string answer;  // the first subscribe call's answer
        std::string error;   // part of the reason
    } cases[] = {
        {R"({"body":"garbage"})", "not JSON"},
        {R"({"body":"nonjson","status":503})", "status 503"},
        {R"({"body":"wrongshape"})", "unexpected shape"},
        {R"({"body":"empty"})", "not JSON"},
        {R"({"json":[1,"Sent","1"]})", "unexpected shape"},
        {R"({"json":{"t":{"t":"12x","r":1},"m":[]}})", "no valid timetoken"},
        {R"({"json":{"t":{"r":1},"m":[]}})", "no valid timetoken"},
        {R"({"status":403})", "status 403: Forbidden"},
        {R"({"mode":"truncate"})", ""},
        {R"({"mode":"close"})", ""},
        {R"({"body":"oversized","size":5000000})", "larger than"},
        {R"({"mode":"hang"})", ""},
        {R"({"mode":"trickle","delay":0.5,"chunk":2})", ""},
    };
    PubnubConfig config;
    config.origin = sim_->Info("pubnub_origin");
    config.ca_file = sim_->Info("ca");
    config.subscribe_key = sim_->Info("sub_key");
    config.uuid = "device-bad";
    // Short enough that the reply that hangs ends well within the 10 s that NextStatus waits.
    config.subscribe_timeout = 2s;
    Listener listener;
    PubnubClient client(config);
    client.AddListener(&listener);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Posted before Subscribe, so that the very first call meets it.
        Answer("subscribe", c.answer);
        client.Subscribe({channel_}, false);
        auto status = NextStatus(listener);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->category, Category::Disconnected);
        // Matched as a substring, so the rows hold only the telling part of the reason and not its
        // full wording.
        EXPECT_NE(status->error.find(c.error), std::string::npos) << status->error;
        // Ends this round before the next answer is posted; otherwise a retry from this case could
        // use up the answer meant for the next one.
        client.Unsubscribe({channel_});
    }
    // and the next answer is a good one again
    client.Subscribe({channel_}, false);
    EXPECT_EQ(NextStatus(listener).value().category, Category::Connected);
    client.Unsubscribe({channel_});
    client.RemoveListener(&listener);
}

TEST_F(PubSubSim, AliveWhilePollingOrRetryingAndNotWhenTheReaderStops) {
    PubnubConfig config;
    config.origin = sim_->Info("pubnub_origin");
    config.ca_file = sim_->Info("ca");
    config.publish_key = sim_->Info("pub_key");
    config.subscribe_key = sim_->Info("sub_key");
    config.uuid = "device-alive";
    config.subscribe_timeout = 6s;  // the simulator holds a poll 5 s
    config.delivery_timeout = 1s;
    Listener listener;
    PubnubClient client(config);
    client.AddListener(&listener);
    EXPECT_FALSE(client.Alive());  // nothing subscribed: no poll
    client.Subscribe({channel_}, false);
    EXPECT_EQ(NextStatus(listener).value().category, Category::Connected);
    EXPECT_TRUE(client.Alive());
    // an origin that fails for longer than a poll's bound: retried on schedule, alive
    Answer("subscribe", R"({"status":503,"times":null})");
    // A poll already held by the simulator can last up to 5 s before the next request meets the
    // scripted answer, which the 10 s of NextStatus cover.
    EXPECT_EQ(NextStatus(listener).value().category, Category::Disconnected);
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(client.Alive());
    // A 503 is an outage and not a refusal, so the refusal time stays at zero. Further down, a 403
    // starts it.
    EXPECT_EQ(client.Refused(), std::chrono::steady_clock::duration{});
    ASSERT_TRUE(sim_->Control("DELETE", "/answers"));
    EXPECT_EQ(NextStatus(listener).value().category, Category::Reconnected);
    // a message its reader does not take holds the poll: past the bounds it is not alive
    ASSERT_FALSE(client.Publish(channel_, R"({"API_PROJECT_ACTION":"ping"})"));
    // The listener has not taken the message, and 1.5 s is longer than the delivery_timeout of 1
    // s.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(client.Alive());
    ASSERT_TRUE(NextMessage(listener));
    // Taking the message lets the held delivery finish; the short pause gives the client time to
    // get back to polling.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(client.Alive());
    // refusals are counted from the first one
    Answer("subscribe", R"({"status":403,"times":null})");
    EXPECT_EQ(NextStatus(listener).value().category, Category::Disconnected);
    std::this_thread::sleep_for(1500ms);
    // 1.5 s after the first 403 the count has passed 1 s. The client still counts as alive because
    // it goes on retrying.
    EXPECT_GT(client.Refused(), 1s);
    EXPECT_TRUE(client.Alive());
    ASSERT_TRUE(sim_->Control("DELETE", "/answers"));
    client.Unsubscribe({channel_});
    EXPECT_FALSE(client.Alive());
    client.RemoveListener(&listener);
}

TEST_F(PubSubSim, AnOriginThatAnswersEmptyAtOnceIsNotPolledInALoop) {
    Answer("subscribe", R"({"times":null,"json":{"t":{"t":"5","r":1},"m":[]}})");
    // Empties the request record, so that the count below covers only this test's polls.
    ASSERT_TRUE(sim_->Control("DELETE", "/records"));
    Listener listener;
    auto subscriber = Make("device-spin");
    subscriber->AddListener(&listener);
    subscriber->Subscribe(channel_, false);
    EXPECT_EQ(NextStatus(listener).value().category, Category::Connected);
    std::this_thread::sleep_for(2500ms);  // real time: the rate of polls is what is measured
    // Unsubscribing before the record is read stops the count from growing while it is fetched.
    subscriber->Unsubscribe(channel_);
    auto requests = sim_->Control("GET", "/requests?route=subscribe");
    ASSERT_TRUE(requests);
    // the handshake and about one poll a second
    EXPECT_LE(boost::json::parse(*requests).as_array().size(), 5u);
    subscriber->RemoveListener(&listener);
}

// The re-subscribe back-off with full jitter, in real time: drawn halfway, each pause lies
// halfway between half a second and its step (1, 2, 4 s).
TEST_F(PubSubSim, RetriesOfAFailingOriginWaitTheirJitteredPauses) {
    // Stays in force beyond this scope until Replace(nullptr) below, so later tests depend on that
    // reset.
    jitter::Replace([] { return 0.5; });
    Answer("subscribe", R"({"status":503,"times":null})");
    ASSERT_TRUE(sim_->Control("DELETE", "/records"));
    Listener listener;
    auto subscriber = Make("device-backoff");
    subscriber->AddListener(&listener);
    subscriber->Subscribe(channel_, false);
    EXPECT_EQ(NextStatus(listener).value().category, Category::Disconnected);
    std::vector<double> times;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Four requests are needed for three gaps. The pauses add up to about 4.25 s, so the 15 s
    // deadline only ends a run in which the retries stop coming.
    while (times.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        auto requests = sim_->Control("GET", "/requests?route=subscribe");
        ASSERT_TRUE(requests);
        // Every reply holds the full record again, so the list is rebuilt on each pass and not
        // appended to.
        times.clear();
        const boost::json::value recorded = boost::json::parse(*requests);
        for (const auto& r : recorded.as_array()) {
            if (r.at("path").as_string().find(channel_) == std::string::npos) continue;
            times.push_back(r.at("time").to_number<double>());
        }
    }
    subscriber->Unsubscribe(channel_);
    subscriber->RemoveListener(&listener);
    // Jitter and answers are put back before the checks that follow, as a failing ASSERT there
    // would return at once.
    jitter::Replace(nullptr);
    ASSERT_TRUE(sim_->Control("DELETE", "/answers"));
    ASSERT_GE(times.size(), 4u);
    // With a draw of 0.5 a pause is 0.5 + 0.5 * (step - 0.5), which gives 0.75 for step 1, 1.25
    // for step 2 and 2.25 for step 4. The upper bounds are the full steps, so a pause without
    // jitter fails.
    const double least[] = {0.75, 1.25, 2.25}, unjittered[] = {1, 2, 4};
    for (size_t i = 0; i < 3; ++i) {
        const double gap = times[i + 1] - times[i];
        // The 0.02 s leave room for small timing differences between the pause and the recorded
        // request times.
        EXPECT_GE(gap, least[i] - 0.02) << i;
        EXPECT_LT(gap, unjittered[i]) << i;
    }
}

TEST_F(PubSubSim, EnvelopesOfTheWrongShapeAreSkipped) {
    // Five envelopes come before the good one: a bare number, a channel that is no string, no
    // channel at all, one with "e" of 1, and a presence event whose data is a string. The first
    // message to arrive must be the sixth, which shows that the others were skipped without ending
    // the subscription.
    Answer("subscribe", R"({"json":{"t":{"t":"1","r":1},"m":[42,{"c":7},{"d":1},)"
                        R"({"c":")" +
                            channel_ +
                            R"(","d":{"x":1},"e":1},)"
                            R"({"c":")" +
                            channel_ +
                            R"(-pnpres","d":"join"},)"
                            R"({"c":")" +
                            channel_ +
                            R"(","d":{"x":"ok"},"i":"p","p":{"t":"17"},)"
                            R"("u":{"m":[1]}}]}})");
    Listener listener;
    auto subscriber = Make("device-shapes");
    subscriber->AddListener(&listener);
    subscriber->Subscribe(channel_, true);
    EXPECT_EQ(NextStatus(listener).value().category, Category::Connected);
    auto message = NextMessage(listener);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Payload.text, R"({"x":"ok"})");
    EXPECT_EQ(message->UserMetadata.text, R"({"m":[1]})");
    EXPECT_EQ(message->Publisher, "p");
    // Taken from the envelope's own "p" object, "17", and not from the "1" that the reply as a
    // whole carries.
    EXPECT_EQ(message->Timetoken, 17);
    subscriber->Unsubscribe(channel_);
    subscriber->RemoveListener(&listener);
}

// With presence on, the subscriber's own join comes before the messages. Unread presence must not
// block delivery, unlike an unread message, which holds up everything behind it.
TEST_F(PubSubSim, PresenceNobodyReadsDoesNotHoldUpMessages) {
    Listener listener;
    auto subscriber = Make("device-presence");
    auto publisher = Make("device-pub");
    subscriber->AddListener(&listener);
    subscriber->Subscribe(channel_, true);
    Status status;
    Message message;
    std::vector<std::string> got;
    // a reader like the intake's: status and messages only
    ASSERT_EQ(SelectFor(10s, Case{&listener.status, &status}, Case{&listener.message, &message}),
              0u);
    EXPECT_EQ(status.category, Category::Connected);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_FALSE(publisher->Publish(channel_, Job("ping " + std::to_string(i)), false));
    }
    while (got.size() < 3) {
        auto index =
            SelectFor(10s, Case{&listener.status, &status}, Case{&listener.message, &message});
        // Index 1 is the message case. A timeout or a further status ends the test here, so the
        // loop cannot run on without progress.
        ASSERT_EQ(index, 1u);
        APIActionDeviceJob job;
        ASSERT_FALSE(json::Unmarshal(message.Payload.text, job));
        got.push_back(job.Api_Project_Action);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ping 1", "ping 2", "ping 3"}));
    // the join that came first is still there for a reader that wants it
    auto join = Handoff<Presence>::SelectFor({&listener.presence}, 5s);
    ASSERT_TRUE(join);
    EXPECT_EQ(join->second.Event, "join");
    EXPECT_EQ(join->second.UUID, "device-presence");
    EXPECT_EQ(join->second.Channel, channel_);
    subscriber->Unsubscribe(channel_);
    subscriber->RemoveListener(&listener);
}

TEST_F(PubSubSim, RemovingAListenerAbandonsItsPendingDeliveryAndUnsubscribeIsPrompt) {
    Listener deaf, reader;  // deaf never reads its messages
    auto subscriber = Make("device-stop");
    auto publisher = Make("device-pub");
    // Messages are offered to listeners in the order they were added, so deaf has to be added
    // first to stand in reader's way.
    subscriber->AddListener(&deaf);
    subscriber->AddListener(&reader);
    subscriber->Subscribe(channel_, false);
    ASSERT_EQ(NextStatus(deaf).value().category, Category::Connected);
    ASSERT_EQ(NextStatus(reader).value().category, Category::Connected);
    ASSERT_FALSE(publisher->Publish(channel_, Job("ping"), false));
    // delivery goes to deaf first and waits there ...
    EXPECT_FALSE(NextMessage(reader, 300ms));
    // ... until deaf is removed
    subscriber->RemoveListener(&deaf);
    auto message = NextMessage(reader);
    ASSERT_TRUE(message);
    // The removed listener's message is given up and does not stay behind in its handoff.
    EXPECT_FALSE(NextMessage(deaf, 0ms));

    auto start = std::chrono::steady_clock::now();
    // The simulator holds an idle poll for 5 s, so finishing in under 2 s means that the poll is
    // cut short and not waited out.
    subscriber->Unsubscribe(channel_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    auto leaves = sim_->Control("GET", "/requests?route=leave");
    ASSERT_TRUE(leaves);
    EXPECT_NE(leaves->find("uuid=device-stop"), std::string::npos);
    subscriber->RemoveListener(&reader);
}

TEST_F(PubSubSim, IdleSubscriptionUsesNoCpu) {
    Listener listener;
    auto subscriber = Make("device-idle");
    subscriber->AddListener(&listener);
    subscriber->Subscribe(channel_, true);
    ASSERT_EQ(NextStatus(listener).value().category, Category::Connected);
    // Taken after Connected, so the cost of setting up the connection is not counted.
    const double before = CpuSeconds();
    // Long enough for the simulator's 5 s hold to run out, so the sample includes renewing the
    // poll as well as waiting in it.
    std::this_thread::sleep_for(10s);  // real time: the point is what the poll costs meanwhile
    // 0.2 s out of 10 s is 2% of one core; a busy loop would use close to the full 10 s.
    EXPECT_LT(CpuSeconds() - before, 0.2);
    EXPECT_FALSE(NextStatus(listener, 0ms));  // no outage was seen
    subscriber->Unsubscribe(channel_);
    subscriber->RemoveListener(&listener);
}

}  // namespace
}  // namespace kelposmgr::pubsub
