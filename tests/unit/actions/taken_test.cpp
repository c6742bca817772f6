#include "actions/taken.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "actions/startup.hpp"
#include "actions_fixture.hpp"
#include "common/files.hpp"

namespace kelposmgr::manageractions::testing {
namespace {

class TakenJobsTest : public ActionsTest {};

std::vector<int64_t> Ids(const std::vector<TakenJob>& records) {
    std::vector<int64_t> ids;
    for (const auto& r : records) ids.push_back(r.Job.Api_Project_Action_Id);
    return ids;
}

TEST_F(TakenJobsTest, RecordsTheCloudsJobsUntilDoneAndDropsWhatCannotBeRead) {
    const std::string dir = paths::kTakenJobsDir;
    kelposmgr::testing::FakeClock clock(1000);
    TakenJobs taken(dir);
    taken.Take(Job("ping"));  // no identifier: nothing open in the cloud
    taken.Take(Job("deploy-app", 7));
    clock.Sleep(std::chrono::seconds(1));
    taken.Take(Job("reboot", 3));
    EXPECT_EQ(Mode(dir + "/7.json"), 0600u);
    // the state a kill or a cut save leaves besides the records
    Write(dir + "/9.json", "{\"version\":1,\"taken\":5,\"jo");
    Write(dir + "/4.json", "{\"version\":2,\"taken\":5,\"job\":{\"API_PROJECT_ACTION_ID\":4}}");
    Write(dir + "/7.json.tmp.AbCdEf", "{");

    ::testing::internal::CaptureStdout();
    const auto records = taken.List();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Ids(records), (std::vector<int64_t>{7, 3}));  // in the order taken
    EXPECT_EQ(records[0].Taken, 1000);
    EXPECT_EQ(records[0].Job.Api_Project_Action, "deploy-app");
    EXPECT_NE(printed.find("Error: dropped the taken job " + dir + "/9.json: "), std::string::npos);
    EXPECT_NE(printed.find("Error: dropped the taken job " + dir + "/4.json: unknown version 2\n"),
              std::string::npos);
    EXPECT_TRUE(files::IsMissing(dir + "/9.json"));

    taken.Done(7);
    taken.Done(7);  // twice, or never taken: no error
    taken.Done(0);
    EXPECT_EQ(Ids(taken.List()), (std::vector<int64_t>{3}));
}

TEST_F(TakenJobsTest, TheWorkerRecordsAJobAsItTakesItOutOfItsFile) {
    auto action = MakeAction();
    ASSERT_TRUE(action);
    ASSERT_EQ(action->PrepareScheduleJobs(Job("deploy-app", 12)), 200);
    auto [job, code] = action->DequeueJob(paths::kPendingApiJobs);
    ASSERT_EQ(code, 200);
    const auto records = action->taken().List();
    ASSERT_EQ(Ids(records), (std::vector<int64_t>{12}));
    EXPECT_EQ(records[0].Job.Api_Project_Action, "deploy-app");
}

TEST(InterruptedResult, FailedInterruptedUnlessTheJobIsKnownToHaveEnded) {
    const int64_t boot = 5000;
    struct Case {
        const char* action;
        const char* extra;
        int64_t taken;
        int64_t updating;
        std::optional<std::pair<std::string, std::string>> expected;  // progress, message
    };
    const Case cases[] = {
        {"deploy-app", "", 6000, 0,
         std::pair{"FAILED", "Action 'deploy-app' interrupted: the agent restarted"}},
        // the deployment carried on from the download unit is the cloud's "deploy-app"
        {"local-deploy-app", "", 6000, 0,
         std::pair{"FAILED", "Action 'deploy-app' interrupted: the agent restarted"}},
        {"feedback-device", "deploy-app", 6000, 0,
         std::pair{"FAILED", "Action 'deploy-app' interrupted: the agent restarted"}},
        // a reboot the device has done since
        {"reboot", "", 4000, 0,
         std::pair{"SUCCESS", "Action 'reboot' done: the device restarted"}},
        {"reboot", "", 6000, 0,
         std::pair{"FAILED", "Action 'reboot' interrupted: the agent restarted"}},
        // the update under way is the start-up notification's to report
        {"update-manager", "", 6000, 21, std::nullopt},
        {"update-manager", "", 6000, 22,
         std::pair{"FAILED", "Action 'update-manager' interrupted: the agent restarted"}},
    };
    for (const auto& c : cases) {
        TakenJob record;
        record.Taken = c.taken;
        record.Job.Api_Project_Action = c.action;
        record.Job.Api_Project_Action_Extra = c.extra;
        record.Job.Api_Project_Action_Id = 21;
        const auto result = InterruptedResult(record, boot, c.updating);
        SCOPED_TRACE(std::string(c.action) + " taken at " + std::to_string(c.taken));
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (!result) continue;
        EXPECT_EQ(result->Api_Project_Action_Id, 21);
        EXPECT_EQ(result->Api_Project_Action_Progress.Result, c.expected->first);
        EXPECT_EQ(result->Api_Project_Action_Message, c.expected->second);
        EXPECT_EQ(result->Api_Project_Action_Http_Code,
                  c.expected->first == "FAILED" ? 500 : 200);
    }
}

}  // namespace
}  // namespace kelposmgr::manageractions::testing
