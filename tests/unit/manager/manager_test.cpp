/*
 * Checks which jobs address a device, when a status report is due, how long failed registrations
 * wait and when a service counts as stalled. The rules are tested by calling them with chosen
 * instants and counters, while the Registration tests run a real client against a shared simulator
 * on a fake clock, which records waits instead of spending them. Random draws come from a source
 * swapped through jitter::Replace; the swap outlives the statement that made it, so a test that
 * sets one has to put the default back before what it refers to is gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/jitter.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "config/run.hpp"
#include "transport/http_server.hpp"
#include "manager/client.hpp"
#include "manager/daemon.hpp"
#include "manager/intake.hpp"
#include "manager/status.hpp"
#include "support/cloudsim.hpp"
#include "support/fake_clock.hpp"
#include "support/fakes.hpp"

namespace kelposmgr::client {
namespace {

using namespace std::chrono_literals;
using tavrikdevice::APIActionDeviceJob;
using ::testing::ElementsAre;

// ---------------------------------------------------------------- addressing

TEST(Addressing, SelectorsInTheirOrder) {
    kelpos::APIKelpOSConfig device;
    device.Api_Device_Public_UUID = "pub-1";
    device.Api_Project_Device_Tags = {{"room", "lab"}, {"floor", "2"}};
    struct Case {
        std::string uuid;
        tavrikdevice::StringMap tags;
        std::vector<std::string> uuids;
        bool addressed;
    };
    // The wildcards are "*" and "ALL", matched by exact case. One matching tag is enough: with
    // room "hall" and floor "2" the room differs, yet the floor addresses the device. A selector
    // that matches nothing excludes the device, but a job without selectors reaches it.
    const Case cases[] = {
        {"*", {}, {}, true},
        {"ALL", {}, {}, true},
        {"all", {}, {}, false},  // not a wildcard, and a selector
        {"pub-1", {}, {}, true},
        {"pub-2", {}, {}, false},
        {"PUB-1", {}, {}, false},
        {"pub-2", {{"room", "lab"}}, {}, true},  // a matching tag wins over another UUID
        {"", {{"room", "hall"}, {"floor", "2"}}, {}, true},
        {"", {{"room", "Lab"}}, {}, false},
        {"", {{"room", "hall"}}, {"pub-9", "*"}, true},
        {"", {}, {"pub-9", "pub-1"}, true},
        {"", {}, {"pub-9"}, false},
        {"", {}, {}, true},  // no selector: every device of the project
    };
    for (const Case& c : cases) {
        APIActionDeviceJob job;
        job.Api_Device_Public_UUID = c.uuid;
        job.Api_Project_Device_Tags = c.tags;
        job.Api_Device_Public_UUIDS = c.uuids;
        // Set in every case, including the last one, which must still count as having no selector.
        job.Api_Device_UUIDS = {"uuid-9"};  // takes no part
        job.Api_Device_UUID = "uuid-9";
        EXPECT_EQ(IsAddressed(job, device), c.addressed)
            << c.uuid << " " << c.tags.size() << " " << c.uuids.size();
    }
}

// ---------------------------------------------------------------- envelopes

std::string Envelope(std::string payload) {
    // Takes the payload as ready JSON text and wraps it the way a message from the events channel
    // arrives, so DecodeJobs is tested from the envelope inwards.
    pubsub::Message message;
    message.Payload.text = std::move(payload);
    message.Channel = message.ActualChannel = message.SubscribedChannel = "cv_events";
    message.Publisher = "cloud";
    return json::Marshal(message).value();
}

TEST(Envelopes, ListOrSingleJob) {
    auto list =
        DecodeJobs(Envelope(R"([{"API_PROJECT_ACTION":"ping","API_PROJECT_ACTION_ID":1},)"
                            R"({"API_PROJECT_ACTION":"reboot"},{"API_PROJECT_ACTION":"status"}])"));
    // Stop here on an error, since the lines below read the list through the result.
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].Api_Project_Action_Id, 1);

    auto single = DecodeJobs(Envelope(
        R"({"API_PROJECT_ACTION":"deploy-app https://x/a.tgz","API_DEVICE_UUIDS":["u"]})"));
    ASSERT_TRUE(single) << single.error().message();
    ASSERT_EQ(single->size(), 1u);
    // The action keeps its argument: the decoder does not split the command from the URL.
    EXPECT_EQ(single->front().Api_Project_Action, "deploy-app https://x/a.tgz");
    EXPECT_THAT(single->front().Api_Device_UUIDS, ElementsAre("u"));

    // decodes, but without an action there is no job
    for (const char* empty : {R"({"API_DEVICE_UUID":"u"})", "null", "[]"}) {
        auto none = DecodeJobs(Envelope(empty));
        ASSERT_TRUE(none) << empty;
        EXPECT_TRUE(none->empty()) << empty;
    }
    // Each is valid JSON of the wrong type: a string, a number, and an action that is not a
    // string. They are errors, not empty lists.
    for (const char* bad : {R"("text")", "42", R"({"API_PROJECT_ACTION":7})"}) {
        EXPECT_FALSE(DecodeJobs(Envelope(bad))) << bad;
    }
}

// ---------------------------------------------------------------- change detection

class StatusDecisionTest : public ::testing::Test {
  protected:
    // Builds a state in which nothing is due: both reports went out at 1000 s, the look is taken 6
    // s later, and what was remembered equals what is seen. Each test then changes just what it is
    // about.
    void SetUp() override {
        settings_.System_Dns_Servers = {"1.1.1.1"};
        memory_.last_full = memory_.last_ping = clock::Instant(1000s);
        // Set to empty maps on purpose, because an absent value means that nothing has been
        // remembered yet and would itself count as a change.
        memory_.errors = tavrikapps::StringMap{};
        memory_.apps = tavrikapps::AppDeviceMap{};
        memory_.settings = settings_;
        look_.now = clock::Instant(1006s);
        look_.stored_status = look_.current_status = "ONLINE";
        // A pointer to the fixture's settings, while the memory holds a copy. Copies of look_
        // still share these settings, so a test that wants a difference changes the memory's copy.
        look_.settings = &settings_;
    }
    tavrikdevice::APISystemSettings settings_;
    StatusMemory memory_;
    StatusLook look_;
};

TEST_F(StatusDecisionTest, NothingChangedNothingDue) {
    EXPECT_EQ(DecideStatus(memory_, look_, 0).Reason(), "");
}

TEST_F(StatusDecisionTest, FirstPassIsAlwaysFull) {
    StatusMemory fresh;
    // The last reports are 5 s old and the ping period is 60 s, so no period has run out: the full
    // report comes from the memory still being empty.
    fresh.last_full = fresh.last_ping = look_.now - 5s;
    auto decision = DecideStatus(fresh, look_, 60);
    EXPECT_TRUE(decision.changed);
    EXPECT_EQ(decision.Reason(), "full");
}

TEST_F(StatusDecisionTest, EachDifferenceIsAChange) {
    // Each entry makes a single difference to a state that is otherwise unchanged, so every one
    // has to cause a full report by itself.
    std::vector<std::function<void(StatusMemory&, StatusLook&)>> changes = {
        [](auto&, auto& l) { l.retry = true; },
        [](auto&, auto& l) { l.stored_status = "ERRORS"; },
        [](auto&, auto& l) { l.errors["web.service"] = "failed"; },
        [](auto& m, auto&) { m.errors.reset(); },  // absent differs from empty
        [](auto&, auto& l) { l.apps["web"].Api_Project_App_Status = "ACTIVE"; },
        [](auto& m, auto&) { m.settings->System_Dns_Servers = {"9.9.9.9"}; },
        [](auto&, auto& l) { l.settings = nullptr; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        // Work on copies, so the changes do not add up from one entry to the next.
        StatusMemory memory = memory_;
        StatusLook look = look_;
        changes[i](memory, look);
        auto decision = DecideStatus(memory, look, 0);
        EXPECT_TRUE(decision.changed) << i;
        EXPECT_EQ(decision.Reason(), "full") << i;
    }
}

// Elapsed times in seconds with fractions, on both sides of each boundary.
TEST_F(StatusDecisionTest, PingPeriodAndFullPeriod) {
    using ms = std::chrono::milliseconds;
    struct Case {
        double ttl;
        ms since_ping;
        ms since_full;
        std::string reason;
    };
    // Both periods must be exceeded, not just reached: with a period of 60 s, 60000 ms gives
    // nothing and 60001 ms a short report. The full period is 10800 s, or three hours. A ping
    // period of zero, below zero, or of 10800 s and more switches short reports off. Fractions
    // count, so 60.5 s is still quiet at 60500 ms and due at 60501 ms.
    const Case cases[] = {
        {60, 60000ms, 60000ms, ""},  // not more than the period
        {60, 60001ms, 60001ms, "short"},
        {60, 59999ms, 60001ms, ""},
        {60, 61000ms, 61000ms, "short"},
        {60.5, 60500ms, 100ms, ""},
        {60.5, 60501ms, 100ms, "short"},
        {60, 66000ms, 10800000ms, "short"},
        {60, 66000ms, 10800001ms, "full"},  // both due: one job, full
        {0, 10799999ms, 10800000ms, ""},
        {0, 10800001ms, 10800001ms, "full"},
        {0, 100000000ms, 100ms, ""},  // no ping period
        {-5, 100000000ms, 100ms, ""},
        {10800, 100000000ms, 100ms, ""},  // at the bound: none
        {10799.5, 10799500ms, 100ms, ""},
        {10799.5, 10799501ms, 100ms, "short"},
    };
    for (const Case& c : cases) {
        StatusMemory memory = memory_;
        // Both instants are placed back from the fixed time of the look, so the elapsed times are
        // exact to the millisecond.
        memory.last_ping = look_.now - c.since_ping;
        memory.last_full = look_.now - c.since_full;
        EXPECT_EQ(DecideStatus(memory, look_, c.ttl).Reason(), c.reason)
            << c.ttl << " " << c.since_ping.count() << " " << c.since_full.count();
    }
}

// ---------------------------------------------------------------- registration back-off

TEST(BackoffSeries, DoublingAndIndependent) {
    Backoff backoff;
    std::vector<std::pair<int64_t, bool>> transport, status;
    for (int i = 0; i < 6; ++i) {
        auto t = backoff.Transport();
        transport.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(t.wait).count(),
                               t.last);
        // The two series are drawn in turn, so a counter shared between them would show up as
        // skipped steps. The status series ends after four steps and the transport series after
        // six, each with its last step flagged.
        if (i < 4) {
            auto s = backoff.Status();
            status.emplace_back(std::chrono::duration_cast<std::chrono::minutes>(s.wait).count(),
                                s.last);
        }
    }
    EXPECT_EQ(
        transport,
        (std::vector<std::pair<int64_t, bool>>{
            {30, false}, {60, false}, {120, false}, {240, false}, {480, false}, {960, true}}));
    EXPECT_EQ(status, (std::vector<std::pair<int64_t, bool>>{
                          {5, false}, {10, false}, {20, false}, {40, true}}));
}

// ---------------------------------------------------------------- jitter

// Every random wait of the places where a fleet moves together, at the ends of the random range
// and between: never outside its bounds, and never the same wait for every device.
TEST(Jitter, EveryPlaceStaysInItsBoundsAndSpreads) {
    using D = clock::Duration;
    // The wait is a function and not a value, because it is worked out anew for each draw.
    struct Case {
        std::string place;
        std::function<D()> wait;
        D low, high;
    };
    std::vector<Case> cases;
    // The pause after a lost subscription lies between half a second and the current step, so the
    // longest step, five minutes, spreads the devices the most.
    for (D step : {D(1s), D(2s), D(4s), D(8s), D(16s), D(32s), D(5min)}) {
        cases.push_back({"re-subscribe after " + std::to_string(step.count()) + " ms",
                         [step] { return pubsub::RetryPause(step); }, 500ms, step});
    }
    for (int failures = 1; failures <= 6; ++failures) {
        // Doubles with each failure: the third gives 30 s times 4, or 120 s, and with up to a
        // tenth added the pause lies between 120 s and 132 s.
        const D wait = Backoff::kFirstTransportDelay * (1 << (failures - 1));
        cases.push_back({"transport failure " + std::to_string(failures),
                         [failures] {
                             // A new Backoff for each draw, stepped to the wanted failure; a
                             // shared one would move on between draws and change the bounds.
                             Backoff backoff;
                             Backoff::Step step{};
                             for (int i = 0; i < failures; ++i) step = backoff.Transport();
                             return step.pause;
                         },
                         wait, wait + wait / 10});
    }
    for (int replies = 1; replies <= 4; ++replies) {
        const D wait = Backoff::kFirstStatusDelay * (1 << (replies - 1));
        cases.push_back({"bad reply " + std::to_string(replies),
                         [replies] {
                             Backoff backoff;
                             Backoff::Step step{};
                             for (int i = 0; i < replies; ++i) step = backoff.Status();
                             return step.pause;
                         },
                         wait, wait + wait / 10});
    }
    cases.push_back({"the retry marker's first report",
                     [] {
                         StatusMemory memory;
                         const clock::Instant seen(1000s);
                         // With a draw of zero the report is due at once and the wait is nothing.
                         // Otherwise the first sight of the marker only fixes the due time, and
                         // the wait is the distance to it.
                         if (RetryDue(memory, true, seen, kRetrySpread)) return D(0);
                         return std::chrono::duration_cast<D>(*memory.retry_due - seen);
                     },
                     0ms, kRetrySpread});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        std::vector<D> waits;
        // The order matters below: the first and last draws are the ends of the range, and the
        // entries at index 2 and 3 are the draws 0.25 and 0.5.
        for (double draw : {0.0, 1e-9, 0.25, 0.5, 0.999999, 1.0}) {
            jitter::Replace([draw] { return draw; });
            waits.push_back(c.wait());
            EXPECT_GE(waits.back(), c.low) << draw;
            EXPECT_LE(waits.back(), c.high) << draw;
        }
        // The ends must lie nearly the whole range apart; the missing hundredth leaves room for
        // rounding. A wait that ignored the draw would give a difference of zero.
        EXPECT_GE(waits.back() - waits.front(), (c.high - c.low) * 99 / 100);
        EXPECT_LT(waits[2], waits[3]);
    }
    // Puts the default random source back for the tests that follow.
    jitter::Replace(nullptr);
    EXPECT_GE(kRetrySpread, 1min);
}

// The retry marker asks for one report per spread, at the point drawn when it was first seen;
// gone and back, it draws again. Spread 0: every pass.
TEST(RetryMarker, OneReportPerSpreadAtItsOwnPoint) {
    const double draws[] = {0.5, 0.25};
    size_t next = 0;
    // An index past the end repeats the last draw instead of reading beyond the array, while next
    // goes on counting, so an unwanted extra draw shows up in the check at the end.
    jitter::Replace([&] { return draws[std::min(next++, std::size(draws) - 1)]; });
    StatusMemory memory;
    std::vector<int64_t> due;  // seconds of the passes that report
    for (int64_t at = 5; at <= 400; at += 6) {
        // The marker is there up to the pass at 197, gone from 203 to 299, and back at 305.
        const bool marker = at < 200 || at > 300;
        if (RetryDue(memory, marker, clock::Instant(std::chrono::seconds(at)), 60s)) {
            due.push_back(at);
        }
    }
    jitter::Replace(nullptr);
    // seen at 5: due at 35, 95, 155; seen again at 305: due at 320 (the pass at 323), 380
    EXPECT_EQ(due, (std::vector<int64_t>{35, 95, 155, 323, 383}));
    EXPECT_EQ(next, 2u);  // one draw per outage
    StatusMemory every;
    for (int64_t at = 5; at <= 30; at += 6) {
        // With no spread the marker asks for a report at the first sight too, and at each pass
        // after it.
        EXPECT_TRUE(RetryDue(every, true, clock::Instant(std::chrono::seconds(at)), 0s));
    }
}

// Registration against the simulator, with the replaceable clock: no real waits.
class Registration : public ::testing::Test {
  protected:
    // One simulator serves the whole suite; why_ keeps the reason if it could not be had, for the
    // message in SetUp.
    static void SetUpTestSuite() { sim_ = testing::CloudSim::Shared(&why_); }
    void SetUp() override {
        // Comes before the check of the simulator, so a run outside the sandbox is skipped and
        // does not fail.
        if (!testing::InSandbox()) GTEST_SKIP() << "needs scripts/sandbox";
        ASSERT_NE(sim_, nullptr) << why_;
        ASSERT_EQ(testing::ResetSandbox(), "");
        // The simulator is shared, so answers and records left by an earlier test have to go
        // first.
        ASSERT_TRUE(sim_->Control("DELETE", "/answers"));
        ASSERT_TRUE(sim_->Control("DELETE", "/records"));
        std::filesystem::create_directories("/run/kelpos-manager/manager");
        std::filesystem::create_directories("/data/tavrik/boot");
        // Written before the client is made, so that it can find the simulator's endpoints,
        // certificate and origin.
        ASSERT_FALSE(files::WriteFile("/etc/kelpos/manager.conf",
                                      "endpoints = " + sim_->Info("endpoints") +
                                          "\ncertificate = " + sim_->Info("ca") +
                                          "\npubsub_origin = " + sim_->Info("pubnub_origin") + "\n",
                                      0644));
        kelpos::APIKelpOSConfig config;
        config.Api_Device_UUID = "uuid-1";
        config.Api_Resource_Org_Id = "org-1";
        config.Api_Project_Id = "proj-1";
        config.Api_Device_M2M_UUID = "m2m-1";
        config_ = std::make_shared<config::SharedConfig>(config);
        jitter::Replace([] { return 0.0; });  // the waits as printed; tests draw otherwise
        auto made = NewClient(config_, manager_config_, true, "device");
        ASSERT_TRUE(made) << made.error().message();
        client_ = std::move(*made);
    }
    void TearDown() override {
        // Teardown also runs after a skipped or failed setup, so there may be no simulator. A test
        // may have stopped the API server, and the next one expects it running.
        if (sim_) sim_->Control("POST", "/servers/api/start");
        // Wait for background tasks before the random source is put back and the members they may
        // use are destroyed.
        tasks::WaitAll();
        jitter::Replace(nullptr);
    }

    // Lists each wait since the fixture was built, cut to whole seconds. A second SetupDevice in
    // the same test adds to the list and does not start a new one.
    std::vector<int64_t> SleptSeconds() {
        std::vector<int64_t> seconds;
        for (auto d : clock_.Sleeps()) {
            seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        }
        return seconds;
    }

    static inline testing::CloudSim* sim_ = nullptr;
    static inline std::string why_;
    // Declared before the client and so destroyed after it: the client does not outlive the clock
    // or its configuration.
    testing::FakeClock clock_;
    ManagerConfig manager_config_;
    std::shared_ptr<config::SharedConfig> config_;
    std::unique_ptr<Client> client_;
};

TEST_F(Registration, BadRepliesWaitFiveTenTwentyAndFortyMinutes) {
    // With "times" null the answer stays in force for each attempt, so the whole series of bad
    // replies runs through.
    ASSERT_TRUE(sim_->Control("POST", "/answers/discovery", R"({"status":404,"times":null})"));
    ::testing::internal::CaptureStdout();
    Error err = client_->SetupDevice("stable", "v1", "ONLINE");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.message(), "failed to fetch Device Endpoints: Not Found - 404\n");
    // The fourth wait is slept as well: the flag on the last step ends the series after its 40
    // minutes, not before.
    EXPECT_EQ(SleptSeconds(), (std::vector<int64_t>{300, 600, 1200, 2400}));
    EXPECT_THAT(printed, ::testing::HasSubstr(
                             "Error: fetch-endpoints: will retry in 40.000000 minutes\n"
                             "Error: fetch-endpoints:'failed to fetch Device Endpoints: Not Found "
                             "- 404\n', operation will be re-scheduled later\n"
                             "Error: setup-device: failed to fetch Device Endpoints: Not Found - "
                             "404\n\n"));
}

// The printed delay is the least of the wait; the draw adds up to a tenth of it.
TEST_F(Registration, EachWaitIsItsPrintedDelayAndUpToATenthMore) {
    // The highest draw adds the full tenth: 300 s becomes 330 s, while the printed delay stays at
    // 5 minutes.
    jitter::Replace([] { return 1.0; });
    ASSERT_TRUE(sim_->Control("POST", "/answers/discovery", R"({"status":404,"times":null})"));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(client_->SetupDevice("stable", "v1", "ONLINE"));
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(SleptSeconds(), (std::vector<int64_t>{330, 660, 1320, 2640}));
    EXPECT_THAT(printed,
                ::testing::HasSubstr("Error: fetch-endpoints: will retry in 5.000000 minutes\n"));

    // Drop the 404 and stop the server, so the next attempts fail on the connection and follow the
    // transport series instead.
    ASSERT_TRUE(sim_->Control("DELETE", "/answers"));
    ASSERT_TRUE(sim_->Control("POST", "/servers/api/stop"));
    jitter::Replace([] { return 0.5; });
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(client_->SetupDevice("stable", "v1", "ONLINE"));
    printed = ::testing::internal::GetCapturedStdout();
    const auto sleeps = clock_.Sleeps();
    // Skips the four waits of the first part. Half a tenth is added to each delay: 30 s becomes
    // 31.5 s and 960 s becomes 1008 s. Whole seconds would lose the half, so the durations are
    // compared directly.
    EXPECT_EQ(std::vector<clock::Duration>(sleeps.begin() + 4, sleeps.end()),
              (std::vector<clock::Duration>{31500ms, 63s, 126s, 252s, 504s, 1008s}));
    EXPECT_THAT(printed,
                ::testing::HasSubstr("Error: fetch-endpoints: will retry in 30.000000 seconds\n"));
    EXPECT_THAT(printed,
                ::testing::HasSubstr("Error: fetch-endpoints: will retry in 960.000000 seconds\n"));
}

TEST_F(Registration, TransportFailuresWaitFromThirtySecondsOnAndRegistrationRetriesToo) {
    ASSERT_TRUE(sim_->Control("POST", "/servers/api/stop"));
    ::testing::internal::CaptureStdout();
    Error err = client_->SetupDevice("stable", "v1", "ONLINE");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(err);
    EXPECT_EQ(SleptSeconds(), (std::vector<int64_t>{30, 60, 120, 240, 480, 960}));
    EXPECT_THAT(printed, ::testing::HasSubstr("Error: fetch-endpoints: will retry in "
                                              "960.000000 seconds\n"));
    EXPECT_THAT(printed, ::testing::HasSubstr("', operation will be re-scheduled later\n"));

    // the endpoint found, the registration answered 500 then 202, then 201
    ASSERT_TRUE(sim_->Control("POST", "/servers/api/start"));
    // Each answer is given once, in the order posted: two bad replies and then the good one.
    ASSERT_TRUE(sim_->Control("POST", "/answers/new", R"({"status":500})"));
    ASSERT_TRUE(sim_->Control("POST", "/answers/new", R"({"status":202})"));
    ASSERT_TRUE(sim_->Control("POST", "/answers/new", R"({"status":201})"));
    ::testing::internal::CaptureStdout();
    err = client_->SetupDevice("stable", "v1", "ONLINE");
    const std::string second = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.message() << second;
    // The first six waits are from the stopped server. The registration then starts at five
    // minutes, not where the transport series ended. The 202 costs a wait as the 500 does, so only
    // 201 is taken as registered.
    EXPECT_EQ(SleptSeconds(), (std::vector<int64_t>{30, 60, 120, 240, 480, 960, 300, 600}));
    EXPECT_THAT(second, ::testing::HasSubstr(
                            "Error: register-device: failed to Register Device code: Accepted - "
                            "202\n\nError: register-device: will retry in 10.000000 minutes\n"));
    // The key has to reach both the client's own record and the shared configuration that others
    // read.
    EXPECT_EQ(client_->AccountDevice.Api_Key_Subscribe_Events, sim_->Info("sub_key"));
    EXPECT_EQ(config_->Get()->Api_Key_Subscribe_Events, sim_->Info("sub_key"));
}

// ---------------------------------------------------------------- status loop and wall clock

// A fake clock that ends the loop (its state file gone) once the monotonic time passes `end`.
// after_sleep: run after each wait with the monotonic time.
// A stand-in actions socket that records each status ping: when (monotonic seconds) and its
// read-info ("full" or "short").
struct PingRecorder {
    using List = std::vector<std::pair<double, std::string>>;
    // Sets up the route before listening, and listens before serving, so no ping can arrive
    // without a handler. A failure to listen is returned and nothing is started.
    Error Start() {
        std::filesystem::create_directories(
            std::filesystem::path(paths::kActionsSocket).parent_path());
        router.Handle("/actions/v1.0/actions", [this](const transport::ServerRequest& request,
                                                      transport::ServerReply& reply) {
            APIActionDeviceJob job;
            EXPECT_FALSE(json::Unmarshal(request.body, job));
            // Requests are handled away from the test's own thread, so the list is written and
            // read under the mutex.
            std::lock_guard lock(mutex);
            // Stamped with the replaced monotonic clock, so a ping carries the exact time of its
            // pass.
            pings.emplace_back(clock::SecondsBetween(clock::Instant(), clock::Monotonic()),
                               job.Api_Device_Read_Info);
            reply.body = "{}";
        });
        if (Error err = server.Listen(paths::kActionsSocket, 0700)) return err;
        return server.Start([this](const auto& q, auto& r) { router.Serve(q, r); });
    }
    // Returns a copy made under the lock, so the caller can compare it while the server is still
    // running.
    List Pings() {
        std::lock_guard lock(mutex);
        return pings;
    }

    std::mutex mutex;
    List pings;
    transport::Router router;
    // Declared last and so destroyed first, before the router, list and mutex its handler uses.
    transport::HttpServer server;
};

// A fake clock that ends the status loop from within its own waits. Once a wait takes the
// monotonic time past the end, the state file is removed, and the loop stops at its next read of
// that file. The function given as after_sleep runs after each wait, so a test can change files
// between two passes.
class EndingClock : public testing::FakeClock {
  public:
    explicit EndingClock(clock::Duration end,
                         std::function<void(clock::Instant)> after_sleep = nullptr)
        : end_(end), after_sleep_(std::move(after_sleep)) {}
    void Sleep(clock::Duration d) override {
        // Advance the time first, so that both the function and the end check see the time after
        // the wait.
        FakeClock::Sleep(d);
        if (after_sleep_) after_sleep_(Monotonic());
        if (Monotonic() > clock::Instant(end_)) std::filesystem::remove(paths::kStateFile);
    }

  private:
    clock::Duration end_;
    std::function<void(clock::Instant)> after_sleep_;
};

// The ping period keeps its pace whatever the wall clock does: stepped back a day, forward ten
// years, back again. On the wall clock a step back held every ping for as long as the step, and
// a step forward sent a full report at once.
TEST_F(Registration, StatusLoopKeepsItsPaceAcrossWallClockSteps) {
    // Drops the fixture's clock, so that the one built below takes over.
    clock::Replace(nullptr);
    EndingClock fake(std::chrono::seconds(600));
    constexpr int64_t kDay = 86400, kTenYears = 3652 * kDay;
    // The four steps add up to zero, so the wall clock ends where it would have been. The
    // monotonic time is not touched by them.
    fake.StepAt(100s, -kDay);
    fake.StepAt(250s, kTenYears);
    fake.StepAt(400s, -kTenYears);
    fake.StepAt(500s, kDay);

    testing::ScriptProgram("systemctl", {"is-system-running"}, "running\n", 0);
    // The counters and the state file must be there before the loop starts, because a missing
    // state file is what ends it.
    ASSERT_FALSE(run::CreateCounters());
    ASSERT_FALSE(run::SaveDeviceStatusRaw(paths::kStateFile, "ONLINE"));
    PingRecorder recorder;
    ASSERT_FALSE(recorder.Start());

    client_->AccountDevice.DevicePingTTL = 60;
    ::testing::internal::CaptureStdout();
    Error err = client_->HandleDeviceStatus(paths::kStateFile, std::chrono::hours(3));
    ::testing::internal::GetCapturedStdout();
    recorder.server.Stop();
    // The loop has no other way out in this test: the missing state file is the expected end.
    EXPECT_THAT(err.message(), ::testing::HasSubstr("no such file"));

    // the first pass after 5 s is full; then a short one at the first pass past 60 s, every 66 s
    std::vector<std::pair<double, std::string>> want = {{5, "full"}};
    // Passes come at 5, 11 and so on. At 65 s exactly 60 s have gone by, which is not more than
    // the period, so the ping waits for the pass at 71. Nine short pings fit, the last at 599.
    for (double at = 71; at <= 600; at += 66) want.emplace_back(at, "short");
    EXPECT_EQ(recorder.Pings(), want);
}

// The status loop under the retry marker, on the fake clock: its 6-second passes go on, the
// marker's full pings come once a minute at the drawn point, and a new outage draws again.
TEST_F(Registration, StatusLoopSpreadsTheRetryMarkersReports) {
    clock::Replace(nullptr);
    const double draws[] = {0.5, 0.25};
    size_t next = 0;
    jitter::Replace([&] { return draws[std::min(next++, std::size(draws) - 1)]; });
    EndingClock fake(400s, [](clock::Instant now) {
        // Times the marker for the passes: present up to 197, gone from 203 to 299, back at 305.
        const bool marker = now <= clock::Instant(200s) || now > clock::Instant(300s);
        if (marker) {
            (void)files::WriteFile(paths::kStatusFailedMarker, "", 0666);
        } else {
            std::filesystem::remove(paths::kStatusFailedMarker);
        }
    });

    testing::ScriptProgram("systemctl", {"is-system-running"}, "running\n", 0);
    ASSERT_FALSE(run::CreateCounters());
    ASSERT_FALSE(run::SaveDeviceStatusRaw(paths::kStateFile, "ONLINE"));
    PingRecorder recorder;
    ASSERT_FALSE(recorder.Start());

    ::testing::internal::CaptureStdout();
    Error err = client_->HandleDeviceStatus(paths::kStateFile, std::chrono::hours(3));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    recorder.server.Stop();
    // The function above puts the marker back at its last call, so it has to be cleared here for
    // later tests.
    std::filesystem::remove(paths::kStatusFailedMarker);
    // The source refers to local variables of this test, which are gone by the time the fixture's
    // teardown resets it.
    jitter::Replace(nullptr);
    EXPECT_THAT(err.message(), ::testing::HasSubstr("no such file"));

    // passes every 6 s from 5 s on; the first is full whatever the marker; the marker, seen at
    // 5 s, reports at 35, 95 and 155; seen again at 305, at 323 (drawn 320) and 383
    size_t passes = 0;
    // Moving on by one character after each match keeps find from returning the same one again.
    for (size_t at = 0; (at = printed.find("Status: checking Device", at)) != std::string::npos;
         ++at) {
        ++passes;
    }
    // From 5 to 401 in steps of 6 makes 67. The state file is already gone at 401, but that pass
    // prints its line before it fails.
    EXPECT_EQ(passes, 67u);  // 5, 11, ... 401
    std::vector<std::pair<double, std::string>> want;
    for (double at : {5, 35, 95, 155, 323, 383}) want.emplace_back(at, "full");
    EXPECT_EQ(recorder.Pings(), want);
    EXPECT_EQ(next, 2u);
}

}  // namespace
}  // namespace kelposmgr::client

namespace kelposmgr::daemon {
namespace {

TEST(WatchdogRule, AStillCounterFailsAfterOneWholeInterval) {
    // The first check of a service has nothing to compare with, so it passes even at zero. In the
    // row of sixes the second check finds the counter still once and passes, the third finds it
    // still twice and fails, and the move to 7 clears the failure.
    WatchdogRule rule;
    // checks every half interval: a working loop moves between any two of them
    std::vector<uint64_t> status = {0, 1, 3, 4, 6, 6, 6, 7};
    std::vector<std::string> failures;
    for (uint64_t value : status) {
        Error err = rule.Check("devicestatus", value);
        failures.push_back(err.message());
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"", "", "", "", "", "",
                                                  "failed watchdog service 'devicestatus'", ""}));
    // however long it ran before: noticed at the second still check, not when a count catches up
    WatchdogRule long_run;
    // The loop ends with a check at 9998, so the next check is the first still one and the one
    // after it fails.
    for (uint64_t v = 0; v < 10000; v += 2) ASSERT_FALSE(long_run.Check("deviceactions", v));
    EXPECT_FALSE(long_run.Check("deviceactions", 9998));
    EXPECT_TRUE(long_run.Check("deviceactions", 9998));
    // services are judged apart
    WatchdogRule apart;
    // The equal numbers are chosen on purpose: if the two services shared a count, the third 5 in
    // a row would fail.
    EXPECT_FALSE(apart.Check("a", 5));
    EXPECT_FALSE(apart.Check("b", 5));
    EXPECT_FALSE(apart.Check("a", 5));
    EXPECT_FALSE(apart.Check("b", 6));
}

// Counts that differ only above bit 31 or 32 have moved: a narrower copy would see them still.
TEST(WatchdogRule, CountsPast32BitsMove) {
    WatchdogRule rule;
    // The last three values have the same low 32 bits, all zero, so a copy cut to 32 bits would
    // stand still twice and fail at the third.
    for (uint64_t value : {uint64_t{2147483647}, uint64_t{2147483648}, uint64_t{4294967296},
                           uint64_t{8589934592}, uint64_t{12884901888}}) {
        EXPECT_FALSE(rule.Check("devicestatus", value)) << value;
    }
    EXPECT_FALSE(rule.Check("devicestatus", 12884901888));
    EXPECT_TRUE(rule.Check("devicestatus", 12884901888));
}

TEST(WatchdogInterval, FromTheEnvironment) {
    // A null pointer stands for an unset variable, which is not the same as an empty one.
    struct Case {
        const char* usec;
        const char* pid;
        std::string result;  // milliseconds, or the error
    };
    // Microseconds are cut to whole milliseconds, so 1500 gives 1. An unset time, or a process id
    // other than the caller's 42, gives the same keep-alive error, while an unset id is accepted.
    // An empty time is a number that cannot be parsed; "0" and "-5" parse and are then refused for
    // their range.
    const Case cases[] = {
        {"60000000", nullptr, "60000"},
        {"6000000", "42", "6000"},
        {"1500", nullptr, "1"},
        {nullptr, nullptr, "systemd service Watchdog Keep Alive"},
        {"6000000", "43", "systemd service Watchdog Keep Alive"},
        {"0", nullptr, "error WATCHDOG_USEC must be a positive number"},
        {"-5", nullptr, "error WATCHDOG_USEC must be a positive number"},
        {"6s", nullptr,
         "error converting WATCHDOG_USEC: strconv.Atoi: parsing \"6s\": invalid syntax"},
        {"", nullptr, "error converting WATCHDOG_USEC: strconv.Atoi: parsing \"\": invalid syntax"},
        {"99999999999999999999", nullptr,
         "error converting WATCHDOG_USEC: strconv.Atoi: parsing \"99999999999999999999\": value "
         "out of range"},
        {"6000000", "x",
         "error converting WATCHDOG_PID: strconv.Atoi: parsing \"x\": invalid syntax"},
    };
    for (const Case& c : cases) {
        auto interval = WatchdogInterval(c.usec, c.pid, 42);
        // Folds both outcomes into one string, so each case needs a single expected value: the
        // milliseconds or the error's message.
        EXPECT_EQ(interval ? std::to_string(interval->count()) : interval.error().message(),
                  c.result)
            << (c.usec ? c.usec : "(unset)");
    }
}

}  // namespace
}  // namespace kelposmgr::daemon
