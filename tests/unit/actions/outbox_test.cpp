#include "actions/outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "actions/reporting.hpp"
#include "actions_fixture.hpp"
#include "common/files.hpp"

namespace kelposmgr::manageractions::testing {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;

OutboxResult Result(std::string key, bool report, bool publish) {
    OutboxResult result;
    result.Key = std::move(key);
    result.Label = "deploy-app";
    result.Report = report;
    result.Job.Api_Project_Action = "deploy-app";
    result.Publish = publish;
    return result;
}

// What the senders were asked to send, and what they answer.
struct Recorder {
    std::vector<std::string> sent;
    Delivery report = Delivery::Delivered;
    Delivery publish = Delivery::Delivered;
    Outbox::Senders Senders() {
        return {[this](const OutboxResult& r) {
                    sent.push_back("report " + r.Key);
                    return report;
                },
                [this](const OutboxResult& r) {
                    sent.push_back("publish " + r.Key);
                    return publish;
                }};
    }
};

class OutboxTest : public ActionsTest {
  protected:
    std::string Printed(const std::function<void()>& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(OutboxTest, SendsOldestFirstStopsAtAFailureAndOwesOnlyWhatFailed) {
    Outbox outbox(paths::kOutboxDir);
    outbox.Keep(Result("deploy-app/1", true, true));
    outbox.Keep(Result("deploy-app/2", false, true));
    Recorder cloud;
    cloud.publish = Delivery::Undelivered;
    EXPECT_FALSE(outbox.Deliver(cloud.Senders()));
    EXPECT_EQ(cloud.sent, (std::vector<std::string>{"report deploy-app/1", "publish deploy-app/1"}));

    // after a restart only the publication of the first is owed, and the order holds
    Outbox again(paths::kOutboxDir);
    cloud.sent.clear();
    cloud.publish = Delivery::Delivered;
    const std::string printed = Printed([&] { EXPECT_TRUE(again.Deliver(cloud.Senders())); });
    EXPECT_EQ(cloud.sent, (std::vector<std::string>{"publish deploy-app/1", "publish deploy-app/2"}));
    EXPECT_THAT(printed, HasSubstr("Info: Outbox: delivered the result of 'deploy-app/1'\n"));
    cloud.sent.clear();
    EXPECT_TRUE(again.Deliver(cloud.Senders()));
    EXPECT_TRUE(cloud.sent.empty());
}

TEST_F(OutboxTest, ARefusedResultIsNotSentAgainAndABrokenEntryDoesNotBlockTheRest) {
    Outbox outbox(paths::kOutboxDir);
    outbox.Keep(Result("deploy-app/1", true, false));
    files::MakeDirs(paths::kOutboxDir, 0700);
    Write(std::string(paths::kOutboxDir) + "/00000000000000000002.json", "{torn");
    outbox.Keep(Result("deploy-app/3", false, true));
    Recorder cloud;
    cloud.report = Delivery::Refused;
    const std::string printed = Printed([&] { EXPECT_TRUE(outbox.Deliver(cloud.Senders())); });
    EXPECT_EQ(cloud.sent, (std::vector<std::string>{"report deploy-app/1", "publish deploy-app/3"}));
    EXPECT_THAT(printed, HasSubstr("Error: Outbox: dropped 00000000000000000002.json: "));
    EXPECT_TRUE(files::ListNames(paths::kOutboxDir)->empty());
}

TEST_F(OutboxTest, TheBoundDropsTheOldestWithOneLine) {
    Outbox outbox(paths::kOutboxDir, 2);
    outbox.Keep(Result("deploy-app/1", false, true));
    outbox.Keep(Result("deploy-app/2", false, true));
    const std::string printed = Printed([&] { outbox.Keep(Result("deploy-app/3", false, true)); });
    EXPECT_EQ(printed,
              "Info: Outbox: kept the result of 'deploy-app/3' until the cloud answers\n"
              "Error: Outbox: full, dropped the result of 'deploy-app/1'\n");
    Recorder cloud;
    EXPECT_TRUE(outbox.Deliver(cloud.Senders()));
    EXPECT_EQ(cloud.sent, (std::vector<std::string>{"publish deploy-app/2", "publish deploy-app/3"}));
}

TEST_F(OutboxTest, TheSenderRetriesOnItsOwnAndAtOnceWhenNudged) {
    Outbox outbox(paths::kOutboxDir);
    std::mutex mutex;
    std::condition_variable changed;
    int attempts = 0;
    Delivery answer = Delivery::Undelivered;
    Outbox::Senders senders{[&](const OutboxResult&) { return Delivery::Delivered; },
                            [&](const OutboxResult&) {
                                std::lock_guard lock(mutex);
                                ++attempts;
                                changed.notify_all();
                                return answer;
                            }};
    outbox.Keep(Result("deploy-app/1", false, true));
    std::thread sender([&] { outbox.Run(senders, std::chrono::milliseconds(300)); });
    auto wait_for = [&](int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return attempts >= n; });
    };
    EXPECT_TRUE(wait_for(3));  // what was kept before the start goes on the capped back-off
    {
        std::lock_guard lock(mutex);
        answer = Delivery::Delivered;
    }
    outbox.Nudge();
    const bool emptied = [&] {
        for (int i = 0; i < 500; ++i) {
            if (files::ListNames(paths::kOutboxDir)->empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }();
    EXPECT_TRUE(emptied);
    outbox.Stop();
    sender.join();
}

// Against the simulator: what an outage takes is delivered once the cloud answers again.
class OutboxCloudTest : public SimulatorActionsTest {};

TEST_F(OutboxCloudTest, AJobResultOfAnOutageIsDeliveredOncePerChannelAfterIt) {
    Start();
    ASSERT_TRUE(sim_->Control("DELETE", "/records"));
    ASSERT_TRUE(sim_->Control("POST", "/servers/api/stop"));
    ASSERT_TRUE(sim_->Control("POST", "/servers/pubnub/stop"));
    const std::string printed =
        Printed([&] { manuallyScheduleFeedback(*action_, Job("ping", 42), ""); });
    EXPECT_THAT(printed,
                HasSubstr("Info: Outbox: kept the result of 'ping/42' until the cloud answers\n"));
    // an automatic status report is not kept: the next one renews it
    (void)Printed([&] { manuallyScheduleFeedback(*action_, std::nullopt, ""); });
    // an action's result: its publication is what carries it
    APIActionDeviceJob result = StartResult(Job("deploy-app", 43));
    result.Api_Project_Action_Status = "SUCCESS";
    const int64_t built = clock::Now();
    (void)Printed([&] { deviceUpdatePubSub(*action_, Job("deploy-app", 43), result); });
    EXPECT_EQ(files::ListNames(paths::kOutboxDir)->size(), 2u);

    ASSERT_TRUE(sim_->Control("POST", "/servers/api/start"));
    ASSERT_TRUE(sim_->Control("POST", "/servers/pubnub/start"));
    EXPECT_TRUE(action_->outbox().Deliver(OutboxSenders(*action_)));
    EXPECT_TRUE(action_->outbox().Deliver(OutboxSenders(*action_)));

    const auto reports = Records("/requests?route=newdevice");
    ASSERT_EQ(reports.size(), 1u);
    const auto& jobs = reports[0].at("json").at("API_DEVICE_ACTION_JOBS").as_object();
    ASSERT_TRUE(jobs.contains("ping/42"));
    EXPECT_EQ(jobs.at("ping/42").at("API_PROJECT_ACTION_START_TIMESTAMP").as_int64(), 1700000000);
    const auto publications = Records("/publications?suffix=_status");
    ASSERT_EQ(publications.size(), 2u);
    EXPECT_TRUE(publications[0].at("message").at("API_DEVICE_ACTION_JOBS").as_object().contains(
        "ping/42"));
    const auto& deploy =
        publications[1].at("message").at("API_DEVICE_ACTION_JOBS").at("deploy-app/43");
    EXPECT_EQ(deploy.at("API_PROJECT_ACTION_STATUS").as_string(), "SUCCESS");
    EXPECT_EQ(deploy.at("API_PROJECT_ACTION_TIMESTAMP").as_int64(), built);
}

}  // namespace
}  // namespace kelposmgr::manageractions::testing
