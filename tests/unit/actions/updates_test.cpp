#include "actions/updates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "actions_fixture.hpp"
#include "common/tasks.hpp"
#include "support/cloudsim.hpp"
#include "support/fake_clock.hpp"

namespace kelposmgr::manageractions::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelposmgr::testing::Calls;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The update environment file lives below this directory, so removing the directory is enough to
// make opening that file fail.
constexpr const char* kDownloadDir = "/run/kelpos-manager/kelpos-download";

// Handlers run against the cloud simulator, which records the status reports and publications;
// the fake systemctl says the system is running.
class UpdatesTest : public SimulatorActionsTest {
  protected:
    void SetUp() override {
        SimulatorActionsTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the directory is made and Start() is called on a half-built
        // fixture.
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(kDownloadDir);
        Start();
        // Startup may leave records of its own; they must not count towards the single publication
        // that the tests look for.
        Clear();
    }

    // The one published job: its key, then the fields the handlers set.
    static std::string PublishedOutcome() {
        auto publications = Records("/publications");
        EXPECT_EQ(publications.size(), 1u);
        // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used in one that returns a
        // value. The early return avoids indexing an empty list and gives a text that matches no
        // expected outcome.
        if (publications.empty()) return "<none>";
        const auto& jobs = publications[0].at("message").at("API_DEVICE_ACTION_JOBS").as_object();
        EXPECT_EQ(jobs.size(), 1u);
        const auto& job = jobs.begin()->value().as_object();
        std::string out(jobs.begin()->key());
        for (const char* key :
             {"API_PROJECT_APP_NAME", "API_PROJECT_ACTION_STATUS", "API_PROJECT_ACTION_HTTP_CODE",
              "API_PROJECT_ACTION_MESSAGE", "API_PROJECT_ACTION_PROGRESS"}) {
            // Values stay serialized, so strings keep their quotes and numbers do not: "UPDATE"
            // 200. A field that was not set shows as a bare dash, which keeps the positions of the
            // others fixed.
            out += " " + (job.contains(key) ? bj::serialize(job.at(key)) : std::string("-"));
        }
        return out;
    }
    static std::vector<std::string> UpdateServiceStart() {
        return {"start", "kelpos-manager-update.service"};
    }
};

// Calls the preparation step directly, without starting any service, and compares the file's whole
// text. The BRANCH line appears only for an accepted branch, and the id line ends without a
// newline.
TEST_F(UpdatesTest, EnvironmentFileCarriesOnlyBranchAndActionId) {
    struct Case {
        std::string branch;
        int64_t id;
        std::string text;
    };
    const Case cases[] = {
        {"", 0, "API_PROJECT_ACTION_ID=0"},
        {"beta", 1234, "BRANCH=\"beta\"\nAPI_PROJECT_ACTION_ID=1234"},
        // other text never reaches the file
        {"beta\nLD_PRELOAD=/x", 5, "API_PROJECT_ACTION_ID=5"},
    };
    // Longer than any expected text, so a write that failed to truncate would leave a visible
    // tail.
    Write(paths::kManagerUpdateEnvironment, "a much longer earlier content\n");
    for (const auto& c : cases) {
        auto job = Job("update-manager", c.id);
        job.Api_Project_Action_Extra = c.branch;
        // The returned error converts to false on success.
        EXPECT_FALSE(PrepareUpdateManagerEnvironmentFile(*action_, job));
        EXPECT_EQ(Read(paths::kManagerUpdateEnvironment), c.text);
    }
    // The file is removed first so that the mode checked below is the one given at creation, not
    // one kept from an earlier file.
    fs::remove(paths::kManagerUpdateEnvironment);
    EXPECT_FALSE(PrepareUpdateManagerEnvironmentFile(*action_, Job("update-manager", 1)));
    EXPECT_EQ(Mode(paths::kManagerUpdateEnvironment), 0600u);

    // a link planted in the download user's directory is replaced, not written through
    const std::string victim = "/data/victim";
    Write(victim, "keep");
    fs::remove(paths::kManagerUpdateEnvironment);
    fs::create_symlink(victim, paths::kManagerUpdateEnvironment);
    EXPECT_FALSE(PrepareUpdateManagerEnvironmentFile(*action_, Job("update-manager", 2)));
    EXPECT_EQ(Read(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(paths::kManagerUpdateEnvironment));
    EXPECT_EQ(Read(paths::kManagerUpdateEnvironment), "API_PROJECT_ACTION_ID=2");
}

// Follows the accepted path to its end: the file is written, the update service is started, and
// the job is published as in progress. The job key joins action name and id, here
// update-manager/77.
TEST_F(UpdatesTest, UpdateManagerStartsTheUpdateService) {
    auto job = Job("update-manager", 77);
    job.Api_Project_Action_Extra = "beta";
    const std::string printed =
        Printed([&] { EXPECT_EQ(DeviceUpdateManager(*action_, &job), 200); });
    EXPECT_THAT(printed, ::testing::StartsWith("Action: started Update KelpOS Manager\n"));
    EXPECT_EQ(Read(paths::kManagerUpdateEnvironment), "BRANCH=\"beta\"\nAPI_PROJECT_ACTION_ID=77");
    EXPECT_THAT(Calls("systemctl"), Contains(UpdateServiceStart()));
    EXPECT_EQ(PublishedOutcome(),
              R"(update-manager/77 "tavrik-kelpos-manager" "UPDATE" 200 )"
              R"("Updating Tavrik KelpOS Manager scheduled" {"RESULT":"IN PROGRESS"})");
    // in progress: nothing is reported over HTTP yet
    EXPECT_TRUE(ReportedStatuses().empty());
}

TEST_F(UpdatesTest, UpdateManagerRefusesOtherBranches) {
    auto job = Job("update-manager", 78);
    // Branch names are matched by case: "beta" is accepted above, "Beta" is refused. The refusal
    // leaves neither an environment file nor a service start behind.
    job.Api_Project_Action_Extra = "Beta";
    const std::string printed =
        Printed([&] { EXPECT_EQ(DeviceUpdateManager(*action_, &job), 400); });
    EXPECT_THAT(printed, HasSubstr("Error: Update Manager branch 'Beta' not supported\n"));
    EXPECT_EQ(PublishedOutcome(),
              R"(update-manager/78 "tavrik-kelpos-manager" "ERRORS" 400 )"
              R"("Update-Manager: Error branch 'Beta' not supported" {"RESULT":"FAILED"})");
    EXPECT_EQ(ReportedStatuses(), std::vector<std::string>{"ERRORS"});
    EXPECT_FALSE(files::Exists(paths::kManagerUpdateEnvironment));
    EXPECT_THAT(Calls("systemctl"), Not(Contains(UpdateServiceStart())));
}

TEST_F(UpdatesTest, UpdateManagerWithoutEnvironmentDirectoryFails) {
    // Provokes a real open error, whose text then has to appear unchanged in both the printed line
    // and the published message.
    fs::remove_all(kDownloadDir);
    auto job = Job("update-manager", 79);
    APIActionDeviceJob result;
    // Calls the inner action instead of DeviceUpdateManager, so this test checks its effects but
    // no returned HTTP code.
    const std::string printed = Printed([&] { actionUpdateManager(*action_, job, result); });
    const std::string error =
        "open " + std::string(paths::kManagerUpdateEnvironment) + ": no such file or directory";
    EXPECT_THAT(printed, HasSubstr("Error: failed Updating Manger: " + error + "\n"));
    EXPECT_EQ(job.Api_Device_UUID, "uuid-1");
    // The dash means that this failure is published without an app name, unlike the refused
    // branch, which carries one.
    EXPECT_EQ(PublishedOutcome(),
              R"(update-manager/79 - "ERRORS" 500 "Update-Manager: Error failed: )" + error +
                  R"(" {"RESULT":"FAILED"})");
    EXPECT_EQ(ReportedStatuses(), std::vector<std::string>{"ERRORS"});
    // Only the first wait requested from the fixture's clock is checked; front() needs at least
    // one to have been recorded.
    EXPECT_EQ(clock_.Sleeps().front(), clock::Duration(2s));
    EXPECT_THAT(Calls("systemctl"), Not(Contains(UpdateServiceStart())));
}

// An update whose start cannot run is a failed job, never "scheduled".
TEST_F(UpdatesTest, UpdateManagerWhoseStartCannotRunFails) {
    tasks::FailStartsForTesting(1);
    auto job = Job("update-manager", 80);
    APIActionDeviceJob result;
    const std::string printed = Printed([&] { actionUpdateManager(*action_, job, result); });
    const std::string error = "failed to start a task: Resource temporarily unavailable";
    EXPECT_THAT(printed, HasSubstr("Error: failed Updating Manger: " + error + "\n"));
    EXPECT_EQ(PublishedOutcome(),
              R"(update-manager/80 - "ERRORS" 500 "Update-Manager: Error failed: )" + error +
                  R"(" {"RESULT":"FAILED"})");
    EXPECT_EQ(ReportedStatuses(), std::vector<std::string>{"ERRORS"});
    EXPECT_THAT(Calls("systemctl"), Not(Contains(UpdateServiceStart())));
}

TEST_F(UpdatesTest, SystemUpdateIsIgnoredByEveryOS) {
    // Each text is the rest of the message after "Update-Device: " and is compared exactly,
    // including the lower-case "failed" for ubuntu.
    const std::pair<const char*, const char*> cases[] = {
        {"ubuntu", "failed OS 'ubuntu' is not supported"},
        {"raspbian", "Failed OS 'raspbian' atomic updates not supported, use distro tools"},
        {"debian", "Failed OS 'debian' atomic updates not supported, use distro tools"},
        {"kelpos", "Failed OS 'kelpos' system updates not supported"},
    };
    for (const auto& [os, why] : cases) {
        SCOPED_TRACE(os);
        // Without this, the second round would find two publications and PublishedOutcome() would
        // fail.
        Clear();
        action_->UpdateConfig(
            [os](kelpos::APIKelpOSConfig& config) { config.Api_Project_OS = os; });
        auto job = Job("update", 9);
        Printed([&] { EXPECT_EQ(DeviceUpdate(*action_, &job), 200); });
        EXPECT_EQ(PublishedOutcome(), std::string(R"(update/9 - "UPDATE" 200 "Update-Device: )") +
                                          why + R"(" {"RESULT":"IGNORED"})");
        // An ignored update still returns 200 and is published with status UPDATE, but what goes
        // out over HTTP is ONLINE.
        EXPECT_EQ(ReportedStatuses(), std::vector<std::string>{"ONLINE"});
    }
}

}  // namespace
}  // namespace kelposmgr::manageractions::testing
