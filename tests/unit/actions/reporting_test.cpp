#include "actions/reporting.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "actions/service.hpp"
#include "actions/startup.hpp"
#include "actions_fixture.hpp"
#include "common/tasks.hpp"
#include "config/markers.hpp"
#include "config/run.hpp"
#include "support/cloudsim.hpp"
#include "support/fake_clock.hpp"

namespace kelposmgr::manageractions::testing {
namespace {

namespace bj = boost::json;
using ::testing::HasSubstr;

// Timestamps in the expected JSON, and the ids given to jobs that arrive without one, equal this
// second. An automatic ping therefore appears as "ping/1700000000".
constexpr int64_t kNow = 1700000000;
// What the settings look like when no details are filled in. It is compared as text, so one
// additional key would fail the test.
constexpr std::string_view kEmptySettings = R"({"SYSTEM_NETWORK":{"WIFI":{}}})";

// The cloud simulator answers the reports; the fake systemctl says the system is running.
class ReportingTest : public SimulatorActionsTest {
  protected:
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // tested here before sim_ is used. The configuration is completed here because the tests call
    // Start() afterwards.
    void SetUp() override {
        SimulatorActionsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The tests compare exact numbers of reports and publications, so whatever the simulator
        // recorded earlier must go first.
        ASSERT_TRUE(sim_->Control("DELETE", "/records"));
        // The counter is a global that outlives a single test. A value left at 3 would suppress
        // the reconfigure attempts that a later test counts.
        NetworkReconfigureAttempts = 0;
        kelposmgr::testing::ScriptProgram("systemctl", {"is-system-running"}, "running\n", 0);
        config_.Api_Key_Devices = "key-1";
        config_.Api_Device_OS_Release = "12";
        config_.Api_Device_Manager_Version = "v0.9.18-beta";
    }

    static std::vector<bj::object> Reports() { return Records("/requests?route=newdevice"); }
    static std::vector<bj::object> Publications() { return Records("/publications"); }

    // Names are compared exactly, including case, and the first match wins. The marker text for a
    // missing header keeps it apart from a header that is present but empty.
    static std::string Header(const bj::object& request, std::string_view name) {
        for (const auto& pair : request.at("headers").as_array()) {
            if (pair.as_array()[0].as_string() == name) {
                return std::string(pair.as_array()[1].as_string());
            }
        }
        return "<absent>";
    }
    // Returns a reference into the request, so the vector from Reports() has to outlive it. A
    // missing "json" member throws and fails the test.
    static const bj::object& Body(const bj::object& request) {
        return request.at("json").as_object();
    }
    static const bj::object& Message(const bj::object& publication) {
        return publication.at("message").as_object();
    }
    // Jobs are keyed by action and id joined with a slash, for example "ping/42".
    static const bj::object& JobOf(const bj::object& report, std::string_view key) {
        return report.at("API_DEVICE_ACTION_JOBS").as_object().at(key).as_object();
    }
    // Serialises compactly and in the order the keys were inserted. Comparisons made through this
    // helper therefore pin the key order and the absence of other keys as well as the values.
    static std::string Text(const bj::value& value) { return bj::serialize(value); }
};

TEST_F(ReportingTest, PingJobGivesFullReportAndPublication) {
    Start();
    // The marker stands for an earlier failed report. It is written so that the
    // RetryDeviceStatus() check at the end proves that a delivered report removes it.
    Write(paths::kStatusFailedMarker, "");
    auto job = Job("ping", 42);
    job.Api_Device_Public_UUID = "public-1";
    const std::string printed = Printed([&] { EXPECT_EQ(DevicePing(*action_, &job), 200); });
    EXPECT_THAT(printed, ::testing::StartsWith("Action: started Ping Device job for this Device, "
                                               "public UUID 'public-1'\n"));
    EXPECT_THAT(printed, HasSubstr("Pubsub: publish() 'ping' succeeded\n"));

    auto reports = Reports();
    // Fatal on purpose, because indexing an empty vector in the next step would be undefined
    // behaviour.
    ASSERT_EQ(reports.size(), 1u);
    const auto& request = reports[0];
    EXPECT_EQ(request.at("method").as_string(), "POST");
    EXPECT_EQ(request.at("path").as_string(), "/devices/project/v01/project-1/newdevice");
    // The same device key is expected under two header names, and the organisation and device ids
    // travel as headers in addition to the body.
    const std::pair<const char*, const char*> headers[] = {
        {"X-Api-Key", "key-1"},         {"Api_key_devices", "key-1"},
        {"Api_device_org_id", "org-1"}, {"Api_device_static_uuid", "static-1"},
        {"Api_device_uuid", "uuid-1"},  {"Content-Type", "application/json"}};
    for (auto [name, value] : headers) EXPECT_EQ(Header(request, name), value) << name;

    const auto& report = Body(request);
    EXPECT_EQ(report.at("API_PROJECT_ACTION"), "new-device");
    EXPECT_EQ(report.at("API_DEVICE_STATUS"), "ONLINE");
    EXPECT_EQ(report.at("API_DEVICE_UUID"), "uuid-1");
    EXPECT_EQ(report.at("API_DEVICE_NAME"), "device-1");
    EXPECT_EQ(report.at("API_DEVICE_FULL_DETAILS"), true);
    EXPECT_EQ(report.at("API_DEVICE_OS_RELEASE"), "12");
    EXPECT_EQ(report.at("API_DEVICE_MANAGER_VERSION"), "v0.9.18-beta");
    EXPECT_GT(report.at("API_DEVICE_UPTIME").as_int64(), kNow);
    // A healthy system leaves the key out altogether instead of sending an empty value.
    EXPECT_FALSE(report.contains("API_DEVICE_ERRORS"));
    const auto& settings = report.at("API_DEVICE_SYSTEM_SETTINGS").as_object();
    // a configuration without networks or servers reports placeholders
    EXPECT_EQ(Text(settings.at("SYSTEM_NETWORK")),
              R"({"WIFI":{},"WIFI_NETWORKS":[{"SSID":"N/A","PASSWORD":"N/A","SECURITY":"NONE"}]})");
    EXPECT_EQ(Text(settings.at("SYSTEM_DNS_SERVERS")), R"(["N/A"])");
    EXPECT_EQ(Text(settings.at("SYSTEM_NTP_SERVERS")), R"(["N/A"])");
    EXPECT_EQ(settings.at("KERNEL_BOOT_ARGS"), "N/A");
    EXPECT_EQ(report.at("API_DEVICE_ACTION_JOBS").as_object().size(), 1u);
    // The job keeps the bare settings although the report around it shows "N/A" placeholders, so
    // the placeholders belong to the report's own settings alone. Start and finish timestamps are
    // equal because both are expected at kNow.
    EXPECT_EQ(Text(JobOf(report, "ping/42")),
              R"({"API_PROJECT_ACTION_ID":42,"API_PROJECT_ACTION":"ping",)"
              R"("API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},)"
              R"("API_PROJECT_ACTION_START_TIMESTAMP":1700000000,)"
              R"("API_PROJECT_ACTION_TIMESTAMP":1700000000,"API_PROJECT_ACTION_STATUS":"ONLINE",)"
              R"("API_PROJECT_ACTION_HTTP_CODE":200,)"
              R"("API_PROJECT_ACTION_MESSAGE":"Device is Online",)"
              R"("API_PROJECT_ACTION_PROGRESS":{"RESULT":"SUCCESS"}})");

    auto publications = Publications();
    ASSERT_EQ(publications.size(), 1u);
    // The channel name is put together from an id generated from organisation and project, in that
    // order, between a fixed prefix and the "_status" suffix.
    EXPECT_EQ(
        publications[0].at("channel").as_string(),
        "cv_iot_channel_project_" + pubsub::GenerateChannelID("org-1", "project-1") + "_status");
    EXPECT_EQ(publications[0].at("uuid"), "device-m2m-1");
    const auto& published = Message(publications[0]);
    // The publication identifies the device by its public UUID, so the internal one must not
    // appear in it.
    EXPECT_FALSE(published.contains("API_DEVICE_UUID"));
    // The expected text reuses the job taken from the HTTP report, which proves that both outputs
    // carry the identical job. The settings stay in their bare form here, without the placeholders
    // of the full report.
    EXPECT_EQ(Text(published), R"({"API_DEVICE_STATUS":"ONLINE","API_DEVICE_NAME":"device-1",)"
                               R"("API_DEVICE_PUBLIC_UUID":"public-1",)"
                               R"("API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},)"
                               R"("API_DEVICE_ACTION_JOBS":{"ping/42":)" +
                                   Text(JobOf(report, "ping/42")) + "}}");

    // A delivered report leaves three traces: the status is saved in the state file, the failure
    // marker is gone, and the access data from the reply is stored.
    EXPECT_EQ(run::LoadDeviceStatusRaw(paths::kStateFile).value_or(""), "ONLINE");
    EXPECT_FALSE(RetryDeviceStatus());
    EXPECT_THAT(Read(paths::kAccessFile), HasSubstr("cloudsim-device-key-uuid-1"));
}

// Contrasts a short report with a full one made from the same configuration, so the differences
// come from the job's read-info value and not from what is configured.
TEST_F(ReportingTest, ShortStatusAndConfiguredNetworks) {
    auto& network = config_.System_Network;
    network.WifiCountry = "DE";
    // The list is optional and has to be created before anything is appended; dereferencing it
    // while empty is undefined.
    network.WifiNetworks.emplace();
    kelpos::APIWifi home;
    home.SSID = "home";
    home.Scan_SSID = 1;
    home.Password = "pw";
    home.Psk = "abc";
    home.Security = "WPA-PSK";
    home.Priority = 3;
    home.Fallback = "yes";
    home.Associated = "x";  // not a configured field
    network.WifiNetworks->push_back(home);
    network.WifiNetworks->push_back({});  // no SSID: left out
    config_.System_Dns_Servers = std::vector<std::string>{"1.1.1.1"};
    Start();

    auto status = Job("status", 8);
    status.Api_Device_Read_Info = "short";
    auto full = Job("ping", 9);
    full.Api_Device_Read_Info = "full";
    // The reports are read back in call order: index 0 below is the status job and index 1 the
    // ping job. The printed text is not examined here.
    Printed([&] {
        manuallyScheduleFeedback(*action_, status, "");
        manuallyScheduleFeedback(*action_, full, "");
    });
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    const auto& brief = Body(reports[0]);
    // Networks and a DNS server are configured, yet the short report shows none of them.
    EXPECT_EQ(Text(brief.at("API_DEVICE_SYSTEM_SETTINGS")), kEmptySettings);
    for (const char* key : {"API_DEVICE_FULL_DETAILS", "API_DEVICE_ERRORS_LOGS",
                            "API_PROJECT_DEVICE_DEPLOYED_APPS"}) {
        EXPECT_FALSE(brief.contains(key)) << key;
    }
    EXPECT_EQ(JobOf(brief, "status/8").at("API_DEVICE_READ_INFO"), "short");

    const auto& settings = Body(reports[1]).at("API_DEVICE_SYSTEM_SETTINGS").as_object();
    EXPECT_EQ(Text(settings.at("SYSTEM_NETWORK").as_object().at("WIFI_COUNTRY")), R"("DE")");
    // The exact text covers two omissions at once: "Associated" was set but does not appear, and
    // the second, nameless network has left no entry behind.
    EXPECT_EQ(Text(settings.at("SYSTEM_NETWORK").as_object().at("WIFI_NETWORKS")),
              R"([{"SSID":"home","SCAN_SSID":1,"PASSWORD":"pw","PSK":"abc",)"
              R"("SECURITY":"WPA-PSK","PRIORITY":3,"FALLBACK":"yes"}])");
    EXPECT_EQ(Text(settings.at("SYSTEM_DNS_SERVERS")), R"(["1.1.1.1"])");
    // Placeholders are chosen list by list. DNS is configured and shown as it is, while NTP, left
    // unset, still becomes "N/A".
    EXPECT_EQ(Text(settings.at("SYSTEM_NTP_SERVERS")), R"(["N/A"])");
}

TEST_F(ReportingTest, AutomaticReportWithoutJobAndFailingSystemState) {
    // Replaces the "running" answer from SetUp for the same arguments with a word that is no known
    // state and a failing exit status.
    kelposmgr::testing::ScriptProgram("systemctl", {"is-system-running"}, "bogus\n", 1);
    Write(paths::kDeviceModelFile, "Raspberry Pi 4 Model B Rev 1.4");
    Start();
    // A null job means that no one asked for the report. The first printed line then says
    // "triggered" instead of "started", and the job entry is created from the clock.
    const std::string printed = Printed([&] { DevicePing(*action_, nullptr); });
    EXPECT_THAT(printed, ::testing::StartsWith("Action: triggered Device automatic status\n"));
    EXPECT_THAT(printed, HasSubstr("Error: Device Ping Operation: "));
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Body(reports[0]).at("API_DEVICE_STATUS"), "ERRORS");
    const auto& job = JobOf(Body(reports[0]), "ping/1700000000");
    // Without a job there is no id to copy, so the current second serves both as the number here
    // and in the key "ping/1700000000".
    EXPECT_EQ(job.at("API_PROJECT_ACTION_ID"), kNow);
    // The model written to the file above is quoted in the message, and the error state changes
    // both the wording and the RESULT below.
    EXPECT_EQ(job.at("API_PROJECT_ACTION_MESSAGE"),
              "Device 'Raspberry Pi 4 Model B Rev 1.4': Device has Errors");
    EXPECT_EQ(Text(job.at("API_PROJECT_ACTION_PROGRESS")), R"({"RESULT":"FAILED"})");
    EXPECT_EQ(run::LoadDeviceStatusRaw(paths::kStateFile).value_or(""), "ERRORS");
}

// An answer of any quality shows that the backend was reached, so the retry marker goes even on
// status 500. Access data is replaced only by a usable reply, and neither answer here is one.
TEST_F(ReportingTest, RefusedReplyClearsTheMarkerAndKeepsAccess) {
    Start();
    Write(paths::kStatusFailedMarker, "");
    // A recognisable old value, so that an overwritten or emptied file would be noticed after both
    // bad replies.
    Write(paths::kAccessFile, "old");
    ASSERT_TRUE(sim_->Control("POST", "/answers/newdevice", R"({"status":500})"));
    const std::string printed = Printed([&] { DeviceUpdateHTTPBackend(*action_, nullptr, ""); });
    EXPECT_THAT(printed, HasSubstr("Error: Failed to Send Device Info: 500 - 'Internal Server "
                                   "Error'\n\n"));
    EXPECT_FALSE(RetryDeviceStatus());
    EXPECT_EQ(Read(paths::kAccessFile), "old");

    // This time the reply is not refused by its status; it fails when its body is parsed, which
    // gives a different message but leaves the stored access data alone in the same way.
    ASSERT_TRUE(sim_->Control("POST", "/answers/newdevice", R"({"body":"garbage"})"));
    EXPECT_THAT(Printed([&] { DeviceUpdateHTTPBackend(*action_, nullptr, ""); }),
                HasSubstr("Error: updating device status failed to unmarshall response: "));
    EXPECT_EQ(Read(paths::kAccessFile), "old");
}

// The marker and the attempt counter behave differently: the marker stays for a later retry, while
// the counter limits how often the network is reconfigured until a reply resets it.
TEST_F(ReportingTest, NoReplyLeavesMarkerAndReconfiguresAtMostThreeTimesInARow) {
    Start();
    ASSERT_TRUE(sim_->Control("POST", "/servers/api/stop"));
    // Sends the given number of reports and returns how many of them led to a reconfigure attempt,
    // counted by the line printed for it. It also checks that the failure to send was reported.
    auto unreachable = [&](int reports) {
        int count = 0;
        const std::string printed = Printed([&] {
            for (int i = 0; i < reports; ++i) DeviceUpdateHTTPBackend(*action_, nullptr, "");
        });
        // The search resumes one character after the start of the last match; without that step
        // find() would return the same position forever.
        for (size_t at = 0;
             (at = printed.find("Error: network seems unreachable\n", at)) != std::string::npos;
             ++at) {
            ++count;
        }
        EXPECT_THAT(printed, HasSubstr("Error: Failed to Send Device Info: Post \"https://"));
        return count;
    };
    // Four reports fail but the message appears three times: the fourth still fails to send and no
    // longer touches the network.
    EXPECT_EQ(unreachable(4), 3);
    EXPECT_TRUE(RetryDeviceStatus());
    EXPECT_EQ(NetworkReconfigureAttempts, 3);

    // going offline: nobody looks at the outcome
    clearRetryDeviceStatus();
    // The server is still stopped, so this report cannot arrive either. With "OFFLINE" nothing is
    // printed and the marker just cleared is not set again.
    EXPECT_EQ(Printed([&] { DeviceUpdateHTTPBackend(*action_, nullptr, "OFFLINE"); }), "");
    EXPECT_FALSE(RetryDeviceStatus());

    // one reply starts the count again
    ASSERT_TRUE(sim_->Control("POST", "/servers/api/start"));
    EXPECT_THAT(Printed([&] { DeviceUpdateHTTPBackend(*action_, nullptr, ""); }),
                ::testing::Not(HasSubstr("Error: Failed")));
    EXPECT_EQ(NetworkReconfigureAttempts, 0);
    ASSERT_TRUE(sim_->Control("POST", "/servers/api/stop"));
    // With the counter back at 0 a single failure reconfigures again. Had it stayed at 3, the
    // result here would be 0.
    EXPECT_EQ(unreachable(1), 1);
    ASSERT_TRUE(sim_->Control("POST", "/servers/api/start"));
}

TEST_F(ReportingTest, OfflineReportCarriesNoDetails) {
    Start();
    // A caller can pass a prepared device as the source of the report. The explicit "OFFLINE"
    // argument overrides its status, while its jobs are carried over, as the last check shows.
    APIActionDevice source;
    source.Api_Device_Status = "ERRORS";  // not used when going offline
    source.Api_Device_Action_Jobs.emplace("reboot/3", Job("reboot", 3));
    Printed([&] { DeviceUpdateHTTPBackend(*action_, &source, "OFFLINE"); });
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    const auto& report = Body(reports[0]);
    EXPECT_EQ(report.at("API_DEVICE_STATUS"), "OFFLINE");
    for (const char* key : {"API_DEVICE_UPTIME", "API_DEVICE_ERRORS", "API_DEVICE_ERRORS_LOGS"}) {
        EXPECT_FALSE(report.contains(key)) << key;
    }
    // The full-details flag is still true although the settings are bare, so the flag alone does
    // not tell a reader that details are present.
    EXPECT_EQ(report.at("API_DEVICE_FULL_DETAILS"), true);
    EXPECT_EQ(Text(report.at("API_DEVICE_SYSTEM_SETTINGS")), kEmptySettings);
    EXPECT_TRUE(JobOf(report, "reboot/3").contains("API_PROJECT_ACTION"));
}

TEST_F(ReportingTest, ResultPublicationKeysAndFeedbackDevice) {
    Start();
    // The result carries no action name of its own. Name and key are taken from the job passed
    // beside it, and the status from this object.
    auto result = Job("");
    result.Api_Project_Action_Status = "OK";
    Printed([&] {
        EXPECT_EQ(deviceUpdatePubSub(*action_, Job("reboot"), result), 200);
        // A feedback job reports on behalf of another action: the extra field names that action
        // and becomes part of the key, so id 7 is published as "deploy-app/7" and not as
        // "feedback-device/7".
        auto feedback = Job("feedback-device", 7);
        feedback.Api_Project_Action_Extra = "deploy-app";
        feedback.Api_Project_Action_Status = "SUCCESS";
        feedback.Api_Project_Action_Message = "done";
        EXPECT_EQ(SpecialDeviceFeedback(*action_, &feedback), 200);
        // A null job and one without content are both refused with 400. Neither may publish, which
        // the count of two publications below confirms.
        EXPECT_EQ(SpecialDeviceFeedback(*action_, nullptr), 400);
        auto empty = Job("");
        EXPECT_EQ(SpecialDeviceFeedback(*action_, &empty), 400);
    });
    EXPECT_TRUE(Reports().empty());
    auto publications = Publications();
    ASSERT_EQ(publications.size(), 2u);
    // Collected by key so that the checks do not depend on the order in which the publications
    // arrived.
    std::map<std::string, std::string> jobs;
    for (const auto& p : publications) {
        for (const auto& [key, job] : Message(p).at("API_DEVICE_ACTION_JOBS").as_object()) {
            jobs[std::string(key)] = Text(job);
        }
    }
    // A plain result has no start timestamp, HTTP code or message, whereas the feedback below has
    // all three. A missing key would give an empty string here and fail the comparison.
    EXPECT_EQ(jobs["reboot/1700000000"],
              R"({"API_PROJECT_ACTION_ID":1700000000,"API_PROJECT_ACTION":"reboot",)"
              R"("API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},)"
              R"("API_PROJECT_ACTION_TIMESTAMP":1700000000,"API_PROJECT_ACTION_STATUS":"OK",)"
              R"("API_PROJECT_ACTION_PROGRESS":{}})");
    EXPECT_EQ(jobs["deploy-app/7"],
              R"({"API_PROJECT_ACTION_ID":7,"API_PROJECT_ACTION":"deploy-app",)"
              R"("API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},)"
              R"("API_PROJECT_ACTION_START_TIMESTAMP":1700000000,)"
              R"("API_PROJECT_ACTION_TIMESTAMP":1700000000,"API_PROJECT_ACTION_STATUS":"SUCCESS",)"
              R"("API_PROJECT_ACTION_HTTP_CODE":200,"API_PROJECT_ACTION_MESSAGE":"done",)"
              R"("API_PROJECT_ACTION_PROGRESS":{}})");
}

// What each start-up state sends: HTTP status reports and "_status" publications.
TEST(ReportingPublication, OptionalPartsAreLeftOutInOrderUntilItFits) {
    const std::string channel =
        "cv_iot_channel_project_" + std::string(40, 'f') + "_status";
    // a unit's status display: its head and log lines, some of them not ASCII
    std::string display;
    while (display.size() < 3000) display += "Jan 03 00:00:01 dev web[42]: état ✓ ok\n";
    auto report_with = [&](size_t apps, size_t message) {
        APIActionDevice report;
        report.Api_Device_Public_UUID = "public-1";
        report.Api_Device_Status = "ONLINE";
        for (size_t i = 0; i < apps; ++i) {
            auto& app = report.Api_Project_Device_Deployed_Apps["app-" + std::to_string(i)];
            app.Api_Project_App_Status = "ACTIVE";
            app.Api_Project_App_Commands_Status = {{"web", "ACTIVE"}, {"worker", "ACTIVE"}};
            app.Api_Project_App_Commands_Logs = {{"web", display}, {"worker", display}};
        }
        report.Api_Device_Errors_Logs = {{"broken.service", display}};
        APIActionDeviceJob job;
        job.Api_Project_Action = "ping";
        job.Api_Project_Action_Id = 42;
        job.Api_Project_Action_Status = "ONLINE";
        job.Api_Project_Action_Progress.Result = "SUCCESS";
        job.Api_Project_Action_Message = std::string(message, 'm');
        report.Api_Device_Action_Jobs["ping/42"] = job;
        return report;
    };
    auto size = [&](const APIActionDevice& r) {
        return pubsub::MessageSize(channel, *json::Marshal(r));
    };
    using Keys = std::vector<std::string_view>;
    struct Case {
        const char* what;
        size_t apps, message;
        Keys left_out;
    } cases[] = {
        {"fits as it is", 1, 100, {}},
        {"long displays of many apps", 10, 100, {"API_PROJECT_APP_COMMANDS_LOGS"}},
        {"and a long message",
         10,
         40000,
         {"API_PROJECT_APP_COMMANDS_LOGS", "API_DEVICE_ERRORS_LOGS",
          "API_PROJECT_DEVICE_DEPLOYED_APPS", "API_PROJECT_ACTION_MESSAGE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const APIActionDevice whole = report_with(c.apps, c.message);
        APIActionDevice report = whole;
        EXPECT_EQ(FitPublication(report, channel), c.left_out);
        EXPECT_LE(size(report), pubsub::kMaxMessageSize);
        if (c.left_out.empty()) {
            EXPECT_EQ(report, whole);
        }
        // what identifies the result always stays
        const auto& job = report.Api_Device_Action_Jobs.at("ping/42");
        EXPECT_EQ(job.Api_Project_Action_Status, "ONLINE");
        EXPECT_EQ(job.Api_Project_Action_Progress.Result, "SUCCESS");
        EXPECT_EQ(report.Api_Device_Public_UUID, "public-1");
    }
    // the apps stay with their statuses when their displays were enough
    APIActionDevice report = report_with(10, 100);
    ASSERT_EQ(FitPublication(report, channel).size(), 1u);
    EXPECT_EQ(report.Api_Project_Device_Deployed_Apps.size(), 10u);
    EXPECT_EQ(report.Api_Project_Device_Deployed_Apps.at("app-3").Api_Project_App_Commands_Status,
              (tavrikapps::StringMap{{"web", "ACTIVE"}, {"worker", "ACTIVE"}}));
    EXPECT_EQ(report.Api_Device_Errors_Logs.size(), 1u);
    EXPECT_EQ(report.Api_Device_Action_Jobs.at("ping/42").Api_Project_Action_Message,
              std::string(100, 'm'));
}

// What each start-up state sends: HTTP status reports and "_status" publications.
TEST_F(ReportingTest, StartupNotifications) {
    struct Case {
        std::vector<const char*> markers;
        // Written as the content of each marker of the row. For an update it becomes the job id,
        // as in "update-manager/1234".
        std::string update_id;
        std::string printed;
        std::vector<std::string> reported;   // status of each HTTP report
        std::vector<std::string> published;  // "<status> <job key> <message>" of each publication
    };
    const std::string started = "Update-Manager: started manager version: v0.9.18-beta";
    // The first row shows that registration adds a publication but no HTTP report of its own. The
    // second shows that an update takes precedence over maintenance when both markers exist. The
    // third, without markers, is the ordinary start.
    const Case cases[] = {
        {{paths::kNewDeviceMarker, paths::kMaintenanceState},
         "",
         "Manager is in Maintenance mode\n",
         {"MAINTENANCE"},
         {"NEW ping/1700000000 Device 'device-1'  (Raspberry Pi 4): Device registered",
          "MAINTENANCE ping/1700000000 Device 'Raspberry Pi 4': Device is in Maintenance mode"}},
        {{paths::kManagerUpdateState, paths::kMaintenanceState},
         "1234",
         "Manager is updating\n",
         {"UPDATE"},
         {"UPDATE update-manager/1234 " + started}},
        {{},
         "",
         "Manager is starting\n",
         {"STARTING"},
         {"STARTING ping/1700000000 Device 'Raspberry Pi 4': Device Starting"}},
    };
    Write(paths::kDeviceModelFile, "Raspberry Pi 4");
    Start();
    // One started action serves all rows, so records are dropped at the top and the maintenance
    // marker is removed at the bottom. The update row leaves that marker in place, and the plain
    // start after it would otherwise be announced as maintenance.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        ASSERT_TRUE(sim_->Control("DELETE", "/records"));
        for (const char* marker : c.markers) Write(marker, c.update_id);
        const std::string printed =
            Printed([&] { SendStartupNotifications(*action_, actionsservice::Version()); });
        // Compares the first line including its newline. If nothing was printed, find() gives
        // npos, adding 1 wraps to 0, and the comparison fails against the expected text.
        EXPECT_EQ(printed.substr(0, printed.find('\n') + 1), c.printed);

        std::vector<std::string> reported;
        for (const auto& r : Reports())
            reported.emplace_back(Body(r).at("API_DEVICE_STATUS").as_string());
        EXPECT_EQ(reported, c.reported);
        std::vector<std::string> published;
        for (const auto& p : Publications()) {
            const auto& jobs = Message(p).at("API_DEVICE_ACTION_JOBS").as_object();
            // The entry is read through begin(), which is valid only when the object is not empty.
            ASSERT_EQ(jobs.size(), 1u);
            const auto& job = jobs.begin()->value().as_object();
            published.push_back(std::string(Message(p).at("API_DEVICE_STATUS").as_string()) + " " +
                                std::string(jobs.begin()->key()) + " " +
                                std::string(job.at("API_PROJECT_ACTION_MESSAGE").as_string()));
        }
        // Comparing the two flags with > puts the NEW publication in front. A row has at most one
        // other publication, so no further ordering is needed.
        std::sort(published.begin(), published.end(), [](const auto& a, const auto& b) {
            return a.starts_with("NEW") > b.starts_with("NEW");  // the NEW one is not waited for
        });
        EXPECT_EQ(published, c.published);
        // Announcing a new device or an update uses up its marker; otherwise the next start would
        // announce it again.
        EXPECT_FALSE(managersystem::IsDeviceNew());
        EXPECT_FALSE(managersystem::IsManagerUpdating());
        // the maintenance marker stays while an update is announced instead
        EXPECT_EQ(managersystem::IsDeviceInMaintenance(), !c.update_id.empty());
        ::unlink(paths::kMaintenanceState);
    }
}

}  // namespace
}  // namespace kelposmgr::manageractions::testing
