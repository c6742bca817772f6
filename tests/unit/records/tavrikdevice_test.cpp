/*
 * Pins the JSON form of action jobs and device reports, the keys under which a report files its
 * jobs, and the tables that turn system states into statuses, messages and progress results. Two
 * tests set every field they can with recognizable values and compare the full text, so a renamed,
 * moved or dropped key fails. Others decode text, with round trips comparing whole records. The
 * table tests include unknown and empty words to fix the fallback behaviour.
 */
#include <gtest/gtest.h>

#include "records/tavrikdevice.hpp"
#include "support/encode.hpp"

namespace kelposmgr::tavrikdevice {
namespace {

using testing::Encode;

// Three records nest here without any value set: the settings, the network with its WIFI part, and
// the progress. They are written as empty objects, while unset scalars, strings and lists outside
// them are left out.
TEST(ActionJob, EmptyNestedRecordsAreAlwaysWritten) {
    APIActionDeviceJob job;
    job.Api_Project_Action = "ping";
    EXPECT_EQ(Encode(job),
              R"({"API_PROJECT_ACTION":"ping","API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":)"
              R"({"WIFI":{}}},"API_PROJECT_ACTION_PROGRESS":{}})");
}

// The job is filled in the order in which its keys are written, which makes it easy to match an
// assignment to its place in the text. A new field needs a value here and a key at the same place
// below.
TEST(ActionJob, EveryFieldInTableOrder) {
    APIActionDeviceJob job;
    job.Api_Project_Action_Id = 9;
    job.Api_Project_Action = "deploy-app";
    job.Api_Device_UUID = "u";
    job.Api_Device_Public_UUID = "p";
    job.Api_Device_Public_UUIDS = {"p1"};
    job.Api_Device_UUIDS = {"u1"};
    job.Api_Project_Device_Tags = {{"t", "1"}};
    job.Api_Device_Name = "n";
    auto& settings = job.Api_Device_System_Settings;
    settings.Kernel_Boot_Args = "k";
    settings.Cpu_Info = {{"model", "arm"}};
    settings.System_Dns_Servers = {"1.1.1.1"};
    settings.System_Ntp_Servers = {"ntp"};
    settings.System_Network.WifiCountry = "DE";
    // All sixteen values go in by position, from SSID to FALLBACK. The three numbers 1, 2 and 3
    // land in SCAN_SSID, PRIORITY and WEP_TX_KEYIDX, so a swap among them changes the text.
    settings.System_Network.WifiNetworks = {APIWifi{"s", "b", "wlan0", 1, "pw", "psk", "WPA", 2, 3,
                                                    "w", "yes", 70, "1", "2", "3", "f"}};
    // With one field set, this network writes one key, whereas the fully set network above writes
    // all of its keys.
    settings.System_Network.ConnectedWifiNetworks.emplace_back().SSID = "c";
    // The empty address list is written as null and not dropped, unlike empty lists in the job
    // itself.
    settings.Network_Interfaces = {NetworkInterface{"eth0", "aa", {}, "up", "ether"}};
    // A default route still writes all four keys, with empty strings and a metric of 0.
    settings.Network_Route = {NetworkRoute{}};
    settings.Api_Project_Device_Tags = {{"a", "b"}};
    settings.Api_Project_Env_Vars = {{"P", "1"}};
    settings.Api_Device_Env_Vars = {{"D", "2"}};
    settings.Api_Device_Public_Ports = {80, 443};
    settings.Api_Device_Apps_Auto_Log = "x";
    job.Api_Project_App_Name = "app";
    job.Api_Project_App_Format = "fs";
    job.Api_Project_App_Url = "https://h/a.tgz";
    job.Api_Project_App_Url_Sign_Gpg = "g";
    job.Api_Project_App_Env_Vars = {{"E", "v"}};
    job.Api_Project_Action_Start_Timestamp = 1;
    job.Api_Project_Action_Timestamp = 2;
    job.Api_Project_Action_Status = "OK";
    job.Api_Project_Action_Http_Code = 200;
    job.Api_Project_Action_Message = "m";
    job.Api_Project_Action_Progress = {"SUCCESS", 100};
    job.Api_Project_Action_Extra = "e";
    job.Api_Device_Logs = {"l"};
    job.Api_Device_Read_Info = "full";
    const std::string expected =
        R"({"API_PROJECT_ACTION_ID":9,"API_PROJECT_ACTION":"deploy-app","API_DEVICE_UUID":"u",)"
        R"("API_DEVICE_PUBLIC_UUID":"p","API_DEVICE_PUBLIC_UUIDS":["p1"],"API_DEVICE_UUIDS":["u1"],)"
        R"("API_PROJECT_DEVICE_TAGS":{"t":"1"},"API_DEVICE_NAME":"n",)"
        R"("API_DEVICE_SYSTEM_SETTINGS":{"KERNEL_BOOT_ARGS":"k","CPU_INFO":{"model":"arm"},)"
        R"("SYSTEM_DNS_SERVERS":["1.1.1.1"],"SYSTEM_NTP_SERVERS":["ntp"],"SYSTEM_NETWORK":)"
        R"({"WIFI_COUNTRY":"DE","WIFI":{},"WIFI_NETWORKS":[{"SSID":"s","BSS":"b",)"
        R"("INTERFACE":"wlan0","SCAN_SSID":1,"PASSWORD":"pw","PSK":"psk","SECURITY":"WPA",)"
        R"("PRIORITY":2,"WEP_TX_KEYIDX":3,"WEP_KEY0":"w","ASSOCIATED":"yes","SIGNAL_QUALITY":70,)"
        R"("TX_BITRATE":"1","RXRATE_S":"2","TXRATE_S":"3","FALLBACK":"f"}],)"
        R"("CONNECTED_WIFI_NETWORKS":[{"SSID":"c"}]},)"
        R"("NETWORK_INTERFACES":[{"NAME":"eth0","HARDWARE_ADDRESS":"aa","ADDRESSES":null,)"
        R"("FLAGS":"up","TYPE":"ether"}],"NETWORK_ROUTES":[{"INTERFACE":"","DESTINATION":"",)"
        R"("GATEWAY":"","METRIC":0}],"API_PROJECT_DEVICE_TAGS":{"a":"b"},)"
        R"("API_PROJECT_ENV_VARS":{"P":"1"},"API_DEVICE_ENV_VARS":{"D":"2"},)"
        R"("API_DEVICE_PUBLIC_PORTS":[80,443],"API_DEVICE_APPS_AUTO_LOG":"x"},)"
        R"("API_PROJECT_APP_NAME":"app","API_PROJECT_APP_FORMAT":"fs",)"
        R"("API_PROJECT_APP_URL":"https://h/a.tgz","API_PROJECT_APP_URL_SIGN_GPG":"g",)"
        R"("API_PROJECT_APP_ENV_VARS":{"E":"v"},"API_PROJECT_ACTION_START_TIMESTAMP":1,)"
        R"("API_PROJECT_ACTION_TIMESTAMP":2,"API_PROJECT_ACTION_STATUS":"OK",)"
        R"("API_PROJECT_ACTION_HTTP_CODE":200,"API_PROJECT_ACTION_MESSAGE":"m",)"
        R"("API_PROJECT_ACTION_PROGRESS":{"RESULT":"SUCCESS","PERCENTAGE":100},)"
        R"("API_PROJECT_ACTION_EXTRA":"e","API_DEVICE_LOGS":["l"],"API_DEVICE_READ_INFO":"full"})";
    EXPECT_EQ(Encode(job), expected);

    APIActionDeviceJob back;
    ASSERT_FALSE(json::Unmarshal(expected, back));
    // Equality after reading also shows that the null address list comes back as an empty one and
    // that the default route is kept as an element.
    EXPECT_EQ(back, job);
}

TEST(ActionJob, ReadingIgnoresCaseAndUnknownKeys) {
    APIActionDeviceJob job;
    // Neither upper nor lower case matters in nested keys either. The unknown key holds an object
    // with a list inside, so the reader has to skip a whole value and not just a scalar.
    ASSERT_FALSE(json::Unmarshal(
        R"({"api_project_action":"reboot","Api_Project_Action_Id":17,"NOT_A_KEY":{"x":[1]},)"
        R"("api_project_action_progress":{"result":"FAILED"}})",
        job));
    EXPECT_EQ(job.Api_Project_Action, "reboot");
    EXPECT_EQ(job.Api_Project_Action_Id, 17);
    EXPECT_EQ(job.Api_Project_Action_Progress.Result, "FAILED");

    APIActionDeviceJob wrong;
    // A quoted number is not converted, so "17" for an id is a Type error although 17 without
    // quotes is accepted above.
    Error err = json::Unmarshal(R"({"API_PROJECT_ACTION_ID":"17"})", wrong);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), ErrorKind::Type);
}

TEST(ActionJob, PendingListRoundTrips) {
    std::vector<APIActionDeviceJob> jobs(2);
    jobs[0].Api_Project_Action = "ping";
    jobs[1].Api_Project_Action = "reboot";
    jobs[1].Api_Project_Action_Id = 3;
    const std::string text = Encode(jobs);
    std::vector<APIActionDeviceJob> back;
    ASSERT_FALSE(json::Unmarshal(text, back));
    EXPECT_EQ(back, jobs);
    // The vector still holds two jobs from the read above, so this checks that reading an empty
    // list replaces the old contents and does not leave or append to them.
    EXPECT_FALSE(json::Unmarshal("[]", back));
    EXPECT_TRUE(back.empty());
}

TEST(DeviceReport, EmptyReportCarriesOnlyTheSettings) {
    APIActionDevice report;
    // Unlike a job, a report has no progress record, so the settings are the single nested object
    // that remains when it is empty.
    EXPECT_EQ(Encode(report), R"({"API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}}})");
}

TEST(DeviceReport, EveryFieldInTableOrder) {
    APIActionDevice report;
    report.Api_Resource_Org_Id = "o";
    report.Api_Project_Id = "p";
    report.Api_Project_Action = "new-device";
    report.Api_Device_Status = "ONLINE";
    report.Api_Device_Name = "n";
    report.Api_Device_Model = "m";
    report.Api_Device_Short_Model = "s";
    report.Api_Device_UUID = "u";
    report.Api_Device_Network_UUID = "nu";
    report.Api_Device_M2M_UUID = "mu";
    report.Api_Device_Public_UUID = "pu";
    report.Api_Device_Static_UUID = "su";
    report.Api_Project_App_Name = "a";
    report.Api_Device_Uptime = 5;
    report.Api_Device_Errors = 1;
    report.Api_Device_Errors_Logs = {{"web", "failed"}};
    report.Api_Device_Info_Logs = {{"i", "j"}};
    // These metrics are written under "ApiDataMetrics", which does not follow the upper-case
    // pattern of the keys around it.
    report.Api_Device_Data_Metrics = {{"cpu", {"1", "2"}}};
    report.Api_Device_Logs = {"l"};
    report.Api_Device_OS_Release = "r";
    report.Api_Project_OS = "os";
    report.Api_Project_Device_Arch = "arm64";
    APIActionDeviceJob job;
    job.Api_Project_Action = "reboot";
    job.Api_Project_Action_Id = 17;
    // The id 17 is not zero, so the time is ignored and the entry is filed under "reboot/17".
    report.Api_Device_Action_Jobs[ActionJobKey(job.Api_Project_Action, 17, 1700000000)] = job;
    // Indexing creates the app record, and the one field set on it is the one key it writes.
    report.Api_Project_Device_Deployed_Apps["web"].Api_Project_App_Status = "ACTIVE";
    report.Api_Device_Manager_Version = "v0.9.18-beta";
    report.Api_Device_Systemd_Version = "252";
    report.Api_Device_Docker_Version = "d";
    report.Api_Device_Kernel_Version = "6.1";
    report.Api_Device_Extra = "x";
    report.Api_Device_Full_Details = true;
    EXPECT_EQ(
        Encode(report),
        R"({"API_RESOURCE_ORG_ID":"o","API_PROJECT_ID":"p","API_PROJECT_ACTION":"new-device",)"
        R"("API_DEVICE_STATUS":"ONLINE","API_DEVICE_NAME":"n","API_DEVICE_MODEL":"m",)"
        R"("API_DEVICE_SHORT_MODEL":"s","API_DEVICE_UUID":"u","API_DEVICE_NETWORK_UUID":"nu",)"
        R"("API_DEVICE_M2M_UUID":"mu","API_DEVICE_PUBLIC_UUID":"pu","API_DEVICE_STATIC_UUID":"su",)"
        R"("API_PROJECT_APP_NAME":"a","API_DEVICE_UPTIME":5,"API_DEVICE_ERRORS":1,)"
        R"("API_DEVICE_ERRORS_LOGS":{"web":"failed"},"API_DEVICE_INFO_LOGS":{"i":"j"},)"
        R"("ApiDataMetrics":{"cpu":["1","2"]},"API_DEVICE_LOGS":["l"],"API_DEVICE_OS_RELEASE":"r",)"
        R"("API_PROJECT_OS":"os","API_PROJECT_DEVICE_ARCH":"arm64",)"
        R"("API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},)"
        R"("API_DEVICE_ACTION_JOBS":{"reboot/17":{"API_PROJECT_ACTION_ID":17,)"
        R"("API_PROJECT_ACTION":"reboot","API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":)"
        R"({"WIFI":{}}},"API_PROJECT_ACTION_PROGRESS":{}}},)"
        R"("API_PROJECT_DEVICE_DEPLOYED_APPS":{"web":{"API_PROJECT_APP_STATUS":"ACTIVE"}},)"
        R"("API_DEVICE_MANAGER_VERSION":"v0.9.18-beta","API_DEVICE_SYSTEMD_VERSION":"252",)"
        R"("API_DEVICE_DOCKER_VERSION":"d","API_DEVICE_KERNEL_VERSION":"6.1",)"
        R"("API_DEVICE_EXTRA":"x","API_DEVICE_FULL_DETAILS":true})");
}

// The key is the action, a slash and a number. An id of 0 counts as missing and the time takes its
// place, giving "ping/1700000000". A negative id is not missing and is kept, as in
// "deploy-app/-4".
TEST(DeviceReport, JobKeyUsesTheTimeForAMissingId) {
    EXPECT_EQ(ActionJobKey("reboot", 17, 1700000000), "reboot/17");
    EXPECT_EQ(ActionJobKey("ping", 0, 1700000000), "ping/1700000000");
    EXPECT_EQ(ActionJobKey("deploy-app", -4, 1), "deploy-app/-4");
}

// Ids past 2^31 and 2^53 and times past 2038 keep every digit on 32-bit targets and through the
// JSON reader (a double would round 2^53 + 1).
TEST(ActionJob, WideNumbersKeepEveryDigit) {
    APIActionDeviceJob job;
    job.Api_Project_Action = "ping";
    job.Api_Project_Action_Id = 9007199254740993;
    job.Api_Project_Action_Start_Timestamp = 4102444799;
    job.Api_Project_Action_Timestamp = 4102444800;
    APIActionDevice report;
    // This is 2^32, which would become 0 if the uptime were cut to 32 bits.
    report.Api_Device_Uptime = 4294967296;
    // The id passed for the key is 0 although the job has one, so that the wide time must pass
    // through the key as well. The map key and the id inside the job are independent, and the
    // writer does not compare them.
    report.Api_Device_Action_Jobs[ActionJobKey("ping", 0, 4102444800)] = job;
    const std::string text = Encode(report);
    EXPECT_EQ(text,
              R"({"API_DEVICE_UPTIME":4294967296,"API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":)"
              R"({"WIFI":{}}},"API_DEVICE_ACTION_JOBS":{"ping/4102444800":{)"
              R"("API_PROJECT_ACTION_ID":9007199254740993,"API_PROJECT_ACTION":"ping",)"
              R"("API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},)"
              R"("API_PROJECT_ACTION_START_TIMESTAMP":4102444799,)"
              R"("API_PROJECT_ACTION_TIMESTAMP":4102444800,"API_PROJECT_ACTION_PROGRESS":{}}}})");
    APIActionDevice back;
    ASSERT_FALSE(json::Unmarshal(text, back));
    EXPECT_EQ(back.Api_Device_Uptime, 4294967296);
    // Comparing the whole maps covers both the key and the job stored under it.
    EXPECT_EQ(back.Api_Device_Action_Jobs, report.Api_Device_Action_Jobs);
    // This is 2^31, the first value that would turn negative in a signed 32-bit integer.
    EXPECT_EQ(ActionJobKey("reboot", 2147483648, 1), "reboot/2147483648");
}

TEST(StatusTables, SystemStateToDeviceStatus) {
    // A missing state gives nullopt, which the caller can tell apart from a real status. The match
    // is case-sensitive, so "Running" is missing although "running" maps to "ONLINE".
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"initializing", "STARTING"},
        {"running", "ONLINE"},
        {"degraded", "ERRORS"},
        {"maintenance", "MAINTENANCE"},
        {"stopping", "OFFLINE"},
        {"rolling-back", "ROLLING-BACK"},
        {"deploy", "DEPLOYING"},
        {"update-manager", "UPDATE-MANAGER"},
        {"new", "NEW"},
        {"Running", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [state, status] : cases) {
        EXPECT_EQ(records::Find(SystemStateToDeviceStatus, state), status) << state;
    }
}

TEST(StatusTables, DeviceStatusMessagesFallBack) {
    // "DEPLOYING" is a status that the table above can produce, yet it has no message of its own
    // and gets the same fallback as an empty status.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ONLINE", "Device is Online"},         {"MAINTENANCE", "Device is in Maintenance mode"},
        {"OFFLINE", "Device going Offline"},    {"NEW", "Device registered"},
        {"DEPLOYING", "Device Unknown Status"}, {"", "Device Unknown Status"},
    };
    for (const auto& [status, message] : cases) {
        EXPECT_EQ(DeviceStatusMessage(status), message) << status;
    }
}

TEST(StatusTables, GetDeviceActionProgressPub) {
    struct Case {
        std::string_view status, fallback, result;
    };
    // A fallback given for "ONLINE" wins, even "FAILED", and an empty one becomes "SUCCESS".
    // "ERRORS" gives "FAILED" and "STARTING" gives "IN PROGRESS" even when the fallback says
    // "SUCCESS". "UPDATE" with an empty fallback stays empty, so an empty result is possible and
    // callers have to allow for it.
    const Case cases[] = {
        {"ONLINE", "", "SUCCESS"},
        {"ONLINE", "SUCCESS", "SUCCESS"},
        {"ONLINE", "FAILED", "FAILED"},
        {"ERRORS", "SUCCESS", "FAILED"},
        {"ERRORS", "", "FAILED"},
        {"MAINTENANCE", "SUCCESS", "SUCCESS"},
        {"NEW", "SUCCESS", "SUCCESS"},
        {"OFFLINE", "", "IN PROGRESS"},
        {"STARTING", "SUCCESS", "IN PROGRESS"},
        {"UPDATE", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetDeviceActionProgressPub(c.status, c.fallback), c.result)
            << c.status << " / " << c.fallback;
    }
}

}  // namespace
}  // namespace kelposmgr::tavrikdevice
