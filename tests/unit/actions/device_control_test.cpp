/*
 * Runs the device control handlers against a cloud simulator and fake system commands, then
 * compares what each one printed, published, reported as device status, slept and executed. The
 * fixture starts the shared action object before each test, and the tests with case tables call
 * Clear again for every case, because PublishedJob expects exactly one publication. Outcome turns
 * that publication into one line of text, so a whole result is checked in a single comparison. The
 * last test stands apart: it needs no fixture and checks only how times are written as text.
 */
#include "actions/device_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include "actions/reporting.hpp"
#include "actions_fixture.hpp"
#include "common/tasks.hpp"
#include "config/run.hpp"
#include "support/cloudsim.hpp"
#include "support/fake_clock.hpp"
#include "system/exec.hpp"

namespace kelposmgr::manageractions::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kelposmgr::testing::Calls;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Unix seconds for 2023-11-14 22:13:20 UTC. The texts expected in GoTimeText are derived from it,
// so the two must change together.
constexpr int64_t kNow = 1700000000;

// Handlers run against the cloud simulator, which records the status reports and publications;
// the fake systemctl says the system is running.
class DeviceControlTest : public SimulatorActionsTest {
  protected:
    void SetUp() override {
        SimulatorActionsTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before Start runs on a half-prepared fixture.
        if (IsSkipped() || HasFatalFailure()) return;
        Start();
        // The tests count publications and status reports exactly, so records made while starting
        // must not be left over.
        Clear();
    }

    // The one published job, with its key in "KEY".
    static bj::object PublishedJob() {
        auto publications = Records("/publications");
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        // With no publication the empty object is returned, and Outcome then shows a dash for each
        // field instead of indexing an empty list.
        EXPECT_EQ(publications.size(), 1u);
        if (publications.empty()) return {};
        const auto& jobs = publications[0].at("message").at("API_DEVICE_ACTION_JOBS").as_object();
        EXPECT_EQ(jobs.size(), 1u);
        // A copy, since publications ends with this function and the key is added as an extra
        // field. The key joins action and job ID, for example "blink-leds/5".
        bj::object job = jobs.begin()->value().as_object();
        job["KEY"] = jobs.begin()->key();
        return job;
    }
    // The fields of a published result that the handlers set.
    static std::string Outcome(const bj::object& job) {
        // Serializing keeps the JSON type visible: a string stays in quotes and a number does not,
        // so a code sent as "200" would not match 200. A missing field becomes a dash and cannot
        // pass for an empty string.
        auto text = [&](const char* key) {
            return job.contains(key) ? bj::serialize(job.at(key)) : std::string("-");
        };
        return text("KEY") + " " + text("API_PROJECT_ACTION_STATUS") + " " +
               text("API_PROJECT_ACTION_HTTP_CODE") + " " + text("API_PROJECT_ACTION_MESSAGE") +
               " " + text("API_PROJECT_ACTION_PROGRESS");
    }
    std::vector<clock::Duration> Sleeps() { return clock_.Sleeps(); }
};

TEST_F(DeviceControlTest, BlinkLedsReportsWhetherTheBlinkingStarted) {
    struct Case {
        std::string model, os, printed, outcome, trigger;
    };
    // The layout Linux uses for an LED trigger file: all choices on one line, the active one in
    // brackets. Here it is a plain file, so a write replaces the whole text. Reading back just
    // "mmc0" shows that the bracketed name was picked out and restored, while the full line shows
    // that the trigger was not rewritten.
    const std::string kTriggers = "none [mmc0] timer\n";
    const std::string unsupported = "Operation Not Supported unrecognized device";
    // A refused blink still carries code 200. The failure shows only in the "ERRORS" status, the
    // message and the FAILED result.
    const Case cases[] = {
        {"Raspberry Pi 4 Model B Rev 1.4", "raspbian", "Action: blinking leds 'led0' in progress",
         R"("blink-leds/5" "OK" 200 "Blinking leds 'led0': performed" {"RESULT":"SUCCESS"})",
         "mmc0"},
        {"Some Board", "raspbian", "Action: blinking leds failed: " + unsupported + "\n",
         R"("blink-leds/5" "ERRORS" 200 "Blinking leds failed: )" + unsupported +
             R"(" {"RESULT":"FAILED"})",
         kTriggers},
        {"Raspberry Pi 3", "fedora", "Action: blinking leds failed: OS 'fedora' not supported\n",
         R"("blink-leds/5" "ERRORS" 200 "Blinking leds failed: OS 'fedora' not supported" )"
         R"({"RESULT":"FAILED"})",
         kTriggers},
    };
    fs::create_directories("/sys/class/leds/led0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Clear();
        Write(paths::kLed0Brightness, "0");
        Write(paths::kLed0Trigger, kTriggers);
        action_->UpdateConfig([&](kelpos::APIKelpOSConfig& config) {
            config.Api_Device_Model = c.model;
            config.Api_Project_OS = c.os;
        });
        auto job = Job("blink-leds", 5);
        const std::string printed =
            Printed([&] { EXPECT_EQ(DeviceBlinkLeds(*action_, &job), 200); });
        EXPECT_THAT(printed, StartsWith(c.printed));
        EXPECT_EQ(Outcome(PublishedJob()), c.outcome);
        // The device is reported ONLINE in every case, including those where blinking was refused.
        EXPECT_EQ(ReportedStatuses(), std::vector<std::string>{"ONLINE"});
        // blinked and put back, or left alone
        EXPECT_EQ(Read(paths::kLed0Trigger), c.trigger);
    }
}

TEST_F(DeviceControlTest, RebootReportsOfflineThenRebootsFourSecondsLater) {
    struct Case {
        std::string uuid, public_uuid;
        int64_t id;
        std::string announced, key;
    };
    // The announcement names the device by UUID if there is one, then by public UUID, then as All.
    // The first case sets both identifiers to show that the UUID wins.
    const Case cases[] = {
        {"uuid-1", "public-1", 11, "Action: started Reboot Device UUID 'uuid-1'\n", "reboot/11"},
        {"", "public-1", 12, "Action: started Reboot Device Public UUID 'public-1'\n", "reboot/12"},
        {"", "", 0, "Action: started Reboot Device for All\n", "reboot/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        Clear();
        auto job = Job("reboot", c.id);
        job.Api_Device_UUID = c.uuid;
        job.Api_Device_Public_UUID = c.public_uuid;
        const std::string printed = Printed([&] { EXPECT_EQ(DeviceReboot(*action_, &job), 200); });
        EXPECT_THAT(printed, StartsWith(c.announced));
        EXPECT_THAT(printed, HasSubstr("Notifying about Scheduled Device reboot\n"));
        // OFFLINE must be in the local state file as well as in the report to the cloud. A status
        // that cannot be loaded becomes "" and fails the comparison.
        EXPECT_EQ(run::LoadDeviceStatusRaw(paths::kStateFile).value_or(""), "OFFLINE");
        EXPECT_EQ(ReportedStatuses(), std::vector<std::string>{"OFFLINE"});

        const auto published = PublishedJob();
        // Only a prefix is compared because the job with ID 0 leaves the part after the slash
        // open. For the same reason the Outcome check below starts after the key.
        EXPECT_THAT(std::string(published.at("KEY").as_string()), StartsWith(c.key));
        EXPECT_THAT(Outcome(published),
                    HasSubstr(R"( "OFFLINE" 200 "Device going Offline" {"RESULT":"IN PROGRESS"})"));
        EXPECT_EQ(published.at("API_PROJECT_ACTION"), "reboot");

        EXPECT_THAT(Sleeps(), Contains(clock::Duration(4s)));
        EXPECT_THAT(Calls("systemctl"), Contains(ElementsAre("reboot")));
        // The plain reboot command is only the fallback, so it must not run in addition to
        // systemctl.
        EXPECT_TRUE(Calls("reboot").empty());
    }
}

TEST_F(DeviceControlTest, RebootWithoutSystemctlRunsReboot) {
    // a search path holding only the fake reboot
    const std::string bin = "/run/kelpos-manager/bin";
    fs::create_directories(bin);
    // The lookup has to happen before PATH is replaced, while the fake reboot can still be found
    // in its usual place.
    fs::create_symlink(managersystem::LookupCommand("reboot"), bin + "/reboot");
    // Copied into a string because a later setenv may invalidate the pointer getenv returned.
    const std::string saved = getenv("PATH");
    setenv("PATH", bin.c_str(), 1);
    const std::string printed = Printed([] { scheduleReboot(); });
    // PATH belongs to the whole process, so it is restored before anything else looks up a
    // command.
    setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(printed, "didn't find 'systemctl' executable\n");
    // The nested braces mean one call with an empty argument list, not zero calls.
    EXPECT_EQ(Calls("reboot"), std::vector<std::vector<std::string>>{{}});
    EXPECT_TRUE(Calls("systemctl").empty());
    EXPECT_EQ(Sleeps(), std::vector<clock::Duration>{4s});
}

TEST_F(DeviceControlTest, ClearFailedServicesReportsAfterTwoSeconds) {
    auto job = Job("reset-failed-services", 12);
    Printed([&] {
        // Checked inside the lambda, right after the handler returns. After Printed, a sleep in
        // work that outlived the handler would look the same.
        EXPECT_EQ(DeviceClearFailedServices(*action_, &job), 200);
        // the handler itself waited
        EXPECT_EQ(Sleeps(), std::vector<clock::Duration>{2s});
    });
    EXPECT_THAT(Calls("systemctl"), Contains(ElementsAre("reset-failed")));
    EXPECT_EQ(Outcome(PublishedJob()), R"("reset-failed-services/12" "OK" 200 )"
                                       R"("Reset failed services of 'device-1' scheduled" {})");
    EXPECT_EQ(ReportedStatuses(), std::vector<std::string>{"ONLINE"});
}

TEST_F(DeviceControlTest, DeleteAndDisableStopTheAgents) {
    struct Case {
        std::string action, extra;
        bool marker;
        std::string message;
    };
    // A delete leaves the disable marker only when the extra text is exactly "disable"; "Disable"
    // does not count. A disable needs no extra text to leave it.
    const Case cases[] = {
        {"delete-device", "", false, "Delete Device 'device-1' scheduled"},
        {"delete-device", "disable", true, "Delete Device 'device-1' scheduled"},
        {"delete-device", "Disable", false, "Delete Device 'device-1' scheduled"},
        {"disable-device", "", true, "Disable Device 'device-1' scheduled"},
    };
    // Compared as a whole list, so the order matters and no other systemctl call may appear.
    const std::vector<std::vector<std::string>> stops = {{"stop", "kelpos-manager"},
                                                         {"stop", "kelpos-manager-journal"},
                                                         {"stop", "kelpos-manager-actions"}};
    fs::create_directories("/data/tavrik");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action + " " + c.extra);
        Clear();
        // The second case creates the marker and the third expects none, so it is removed each
        // time. Removing a file that is not there is no error.
        fs::remove(paths::kDisableMarker);
        auto job = Job(c.action, 21);
        job.Api_Project_Action_Extra = c.extra;
        const auto handler = c.action == "delete-device" ? DeviceDelete : DeviceDisable;
        Printed([&] { EXPECT_EQ(handler(*action_, &job), 200); });

        EXPECT_EQ(files::Exists(paths::kDisableMarker), c.marker);
        if (c.marker) {
            EXPECT_EQ(Mode(paths::kDisableMarker), 0600u);
            // The fraction is optional but must end in a nonzero digit: "12:00:05.5" matches,
            // "12:00:05.50" does not.
            EXPECT_THAT(Read(paths::kDisableMarker),
                        ::testing::MatchesRegex(R"(2[0-9-]+ [0-9:]+(\.[0-9]*[1-9])? \+0000 UTC)"));
        }
        EXPECT_EQ(Calls("systemctl"), stops);
        EXPECT_EQ(Sleeps().back(), clock::Duration(2s));
        EXPECT_EQ(Outcome(PublishedJob()),
                  R"(")" + c.action + R"(/21" "OK" 200 ")" + c.message + R"(" {})");
        // Unlike a reboot, these actions publish a result but send no device status.
        EXPECT_TRUE(ReportedStatuses().empty());
    }
}

// The action is accepted with 200 and has no visible effect: no output, publication, status report
// or command.
TEST_F(DeviceControlTest, AssignTagDoesNothing) {
    auto job = Job("assign-tag", 3);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(DeviceAssignTag(*action_, &job), 200); }), "");
    EXPECT_TRUE(Records("/publications").empty());
    EXPECT_TRUE(ReportedStatuses().empty());
    EXPECT_TRUE(kelposmgr::testing::AllCalls().empty());
}

// A system out of threads fails the job, tells the cloud why, and the service goes on.
TEST_F(DeviceControlTest, AJobWhoseTaskCannotStartFailsWithAReport) {
    // Makes one task start fail. The ping at the end runs after that failure has been used up.
    tasks::FailStartsForTesting(1);
    auto job = Job("blink-leds", 6);
    const std::string printed = Printed([&] { EXPECT_EQ(DeviceBlinkLeds(*action_, &job), 500); });
    EXPECT_THAT(printed,
                StartsWith("Error: failed to start a task: Resource temporarily unavailable\n"
                           "Error: Action 'blink-leds' failed: failed to start a task: "
                           "Resource temporarily unavailable\n"));
    // This failure is looked up among the requests on the newdevice route, where the device status
    // and the job result arrive in one body.
    auto reports = Records("/requests?route=newdevice");
    ASSERT_EQ(reports.size(), 1u);
    const auto& body = reports[0].at("json").as_object();
    EXPECT_EQ(bj::serialize(body.at("API_DEVICE_STATUS")), R"("ERRORS")");
    const auto& jobs = body.at("API_DEVICE_ACTION_JOBS").as_object();
    ASSERT_EQ(jobs.size(), 1u);
    const auto& result = jobs.begin()->value().as_object();
    EXPECT_EQ(bj::serialize(result.at("API_PROJECT_ACTION_PROGRESS")), R"({"RESULT":"FAILED"})");
    EXPECT_EQ(bj::serialize(result.at("API_PROJECT_ACTION_HTTP_CODE")), "500");

    Clear();
    auto next = Job("ping", 7);
    EXPECT_EQ(DevicePing(*action_, &next), 200);
    // DevicePing is called without Printed here, so its tasks are waited for before the reports
    // are read.
    tasks::WaitAll();
    EXPECT_EQ(ReportedStatuses(), std::vector<std::string>{"ONLINE"});
}

TEST(DisableMarkerTime, GoTimeText) {
    using namespace std::chrono;
    const sys_time<nanoseconds> base{seconds(kNow)};
    // The fraction has up to nine digits with trailing zeros cut, and it disappears with its dot
    // when zero: 120ns is 000000120 and becomes .00000012. The last case crosses midnight, as
    // 22:13:20 plus 2:46:39 is 00:59:59 on the next day.
    const std::pair<nanoseconds, const char*> cases[] = {
        {0ns, "2023-11-14 22:13:20 +0000 UTC"},
        {500ms, "2023-11-14 22:13:20.5 +0000 UTC"},
        {123456789ns, "2023-11-14 22:13:20.123456789 +0000 UTC"},
        {120ns, "2023-11-14 22:13:20.00000012 +0000 UTC"},
        {hours(2) + minutes(46) + seconds(39) + 1ns, "2023-11-15 00:59:59.000000001 +0000 UTC"},
    };
    for (const auto& [offset, text] : cases) EXPECT_EQ(FormatUTCTime(base + offset), text);
}

}  // namespace
}  // namespace kelposmgr::manageractions::testing
