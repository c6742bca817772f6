/*
 * Pins the JSON form of the app records and the rules that work on them: which names are valid,
 * how unit statuses combine into one app status, and when two maps of apps count as different.
 * Encoding tests compare complete text, and round trips then read that same text back and compare
 * records. The rule tests run tables of inputs and results, where each row stands for one boundary
 * or one precedence decision.
 */
#include <gtest/gtest.h>

#include "records/tavrikapps.hpp"
#include "support/encode.hpp"

namespace kelposmgr::tavrikapps {
namespace {

using testing::Encode;

// The two version maps live in memory alone, while the status map declared beside them does
// travel. All three are filled here so that their different treatment shows in one text.
TEST(AppRecords, DetailedVersionsAreNeitherWrittenNorRead) {
    APIApp app;
    app.Api_Project_App_Name = "web";
    app.Api_Project_App_Detailed_Versions = {{"1.0", 2}};
    app.Api_Project_App_Detailed_Previous_Versions = {{"0.9", 1}};
    app.Api_Project_App_Detailed_Status = {{"ACTIVE", 3}};
    app.Api_Project_App_Logs = {{"web", "boom"}};
    app.Api_Project_App_On_Devices = 4;
    EXPECT_EQ(Encode(app),
              R"({"API_PROJECT_APP_NAME":"web","API_PROJECT_APP_DETAILED_STATUS":{"ACTIVE":3},)"
              R"("API_PROJECT_APP_ERRORS_LOGS":{"web":"boom"},"API_PROJECT_APP_ON_DEVICES":4})");

    APIApp back;
    // The input carries a versions key with data, so the empty map checked below proves that the
    // key is skipped and not merely absent. The lower-case name key shows that matching ignores
    // case.
    ASSERT_FALSE(json::Unmarshal(
        R"({"API_PROJECT_APP_DETAILED_VERSIONS":{"1.0":2},"api_project_app_name":"x",)"
        R"("API_PROJECT_APP_DEPLOYED_DEVICES":{"d":{"API_PROJECT_APP_STATUS":"ACTIVE"}}})",
        back));
    EXPECT_TRUE(back.Api_Project_App_Detailed_Versions.empty());
    EXPECT_TRUE(back.Api_Project_App_Detailed_Previous_Versions.empty());
    EXPECT_EQ(back.Api_Project_App_Name, "x");
    // Indexing inserts a default record when "d" is missing, so a failed read shows up as an empty
    // status and not as a crash.
    EXPECT_EQ(back.Api_Project_App_Deployed_Devices["d"].Api_Project_App_Status, "ACTIVE");
}

TEST(AppRecords, AppDeviceWritesEveryKeyOfItsCommands) {
    APIAppDevice app;
    app.Api_Project_Id = "p";
    app.Api_Project_App_Name = "web";
    app.Api_Project_App_Id = "p/web";
    app.Api_Project_App_Format = "compressed";
    app.Api_Project_App_Url = "N/A";
    app.Api_Project_App_Status = "ACTIVE";
    app.Api_Device_UUID = "u";
    app.Api_Project_App_Last_Status_Time = 10;
    app.Api_Project_App_Version = "1.0";
    app.Api_Project_App_Previous_Version = "NO DEPLOYMENT";
    app.Api_Project_App_Deployment_Date = 9;
    app.Api_Project_App_Env_Vars = {{"K", "v"}};
    // Command "a" sets one field to show that commands follow another rule than the app around
    // them: unset strings are written as "" and empty collections as null, where the app would
    // drop the key.
    app.Api_Project_App_Commands["a"].Command = "/bin/a";
    app.Api_Project_App_Commands["b"] =
        TavrikCommand{"/bin/b", "stop", "pre", {{"X", "1"}}, {"/e"}};
    app.Api_Project_App_Commands_Logs = {{"a", "active"}};
    app.Api_Project_App_Commands_Status = {{"a", "ACTIVE"}};
    const std::string expected =
        R"({"API_PROJECT_ID":"p","API_PROJECT_APP_NAME":"web","API_PROJECT_APP_ID":"p/web",)"
        R"("API_PROJECT_APP_FORMAT":"compressed","API_PROJECT_APP_URL":"N/A",)"
        R"("API_PROJECT_APP_STATUS":"ACTIVE","API_DEVICE_UUID":"u",)"
        R"("API_PROJECT_APP_LAST_STATUS_TIME":10,"API_PROJECT_APP_VERSION":"1.0",)"
        R"("API_PROJECT_APP_PREVIOUS_VERSION":"NO DEPLOYMENT","API_PROJECT_APP_DEPLOYMENT_DATE":9,)"
        R"("API_PROJECT_APP_ENV_VARS":{"K":"v"},"API_PROJECT_APP_COMMANDS":{)"
        R"("a":{"Command":"/bin/a","StopCommand":"","StartCommand":"","Environment":null,)"
        R"("Environment_files":null},"b":{"Command":"/bin/b","StopCommand":"stop",)"
        R"("StartCommand":"pre","Environment":{"X":"1"},"Environment_files":["/e"]}},)"
        R"("API_PROJECT_APP_COMMANDS_LOGS":{"a":"active"},)"
        R"("API_PROJECT_APP_COMMANDS_STATUS":{"a":"ACTIVE"}})";
    EXPECT_EQ(Encode(app), expected);

    APIAppDevice back;
    ASSERT_FALSE(json::Unmarshal(expected, back));
    // The nulls written for command "a" read back as empty collections, which is why the records
    // compare equal.
    EXPECT_EQ(back, app);
    // No nested record is forced into the output here, so an unset app gives bare braces.
    EXPECT_EQ(Encode(APIAppDevice{}), "{}");
}

TEST(AppRecords, TimesPast2038KeepEveryDigit) {
    APIAppDevice app;
    // This value is above 2147483647, the signed 32-bit limit, but still fits in 32 unsigned bits.
    app.Api_Project_App_Last_Status_Time = 4102444800;
    // This is 2^32 + 1, so any 32-bit step on the way would leave 1.
    app.Api_Project_App_Deployment_Date = 4294967297;
    const std::string text = Encode(app);
    EXPECT_EQ(text, R"({"API_PROJECT_APP_LAST_STATUS_TIME":4102444800,)"
                    R"("API_PROJECT_APP_DEPLOYMENT_DATE":4294967297})");
    APIAppDevice back;
    ASSERT_FALSE(json::Unmarshal(text, back));
    EXPECT_EQ(back, app);
}

TEST(AppNames, WholeNameMustMatch) {
    // The accepted length is 2 to 64 characters, hence the pairs at 1 and 2 and at 64 and 65. ".."
    // has allowed characters and a valid length but is still refused, while "..." passes. "app\n"
    // guards against a pattern whose end anchor accepts a trailing newline. The names are
    // std::string, not views, because two of them are built as temporaries that a view would
    // outlive.
    const std::pair<std::string, bool> cases[] = {
        {"my-app_2.0", true}, {"ab", true},           {std::string(64, 'a'), true},
        {"", false},          {"a", false},           {std::string(65, 'a'), false},
        {".", false},         {"..", false},          {"...", true},
        {"my app", false},    {"a/b", false},         {"app!", false},
        {"app\n", false},     {"caf\xc3\xa9", false}, {"../etc", false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(IsValidAppName(name), valid) << name;
    }
    // The prefix must be a lower-case UUID followed by an underscore, and the part after it needs
    // more than one character: "_web" passes and "_w" fails.
    EXPECT_TRUE(IsUuidAppName("0123abcd-0123-4567-89ab-0123456789ab_web"));
    EXPECT_FALSE(IsUuidAppName("0123ABCD-0123-4567-89ab-0123456789ab_web"));
    EXPECT_FALSE(IsUuidAppName("0123abcd-0123-4567-89ab-0123456789ab_w"));
}

TEST(AppStatus, CalculateAppStatusTakesHighestPrecedence) {
    // An app without units counts as "ERRORS", not as inactive. Otherwise the strongest status
    // wins whatever its position: "ERRORS" and "DEACTIVATING" each beat "ACTIVE", and
    // "ROLLING-BACK" beats both "DEPLOYING" and "UPDATING". An unknown word such as "SLEEPING"
    // adds nothing, so alone it falls back to "INACTIVE" and beside "ACTIVE" it gives way.
    const std::pair<StringMap, std::string> cases[] = {
        {{}, "ERRORS"},
        {{{"a", "ACTIVE"}, {"b", "ERRORS"}}, "ERRORS"},
        {{{"a", "ACTIVE"}, {"b", "DEACTIVATING"}}, "DEACTIVATING"},
        {{{"a", "INACTIVE"}}, "INACTIVE"},
        {{{"a", "SLEEPING"}}, "INACTIVE"},
        {{{"a", "SLEEPING"}, {"b", "ACTIVE"}}, "ACTIVE"},
        {{{"a", "ROLLING-BACK"}, {"b", "DEPLOYING"}, {"c", "UPDATING"}}, "ROLLING-BACK"},
    };
    for (const auto& [units, status] : cases) {
        EXPECT_EQ(CalculateAppStatus(units), status) << ::testing::PrintToString(units);
    }
    EXPECT_EQ(records::Find(AppStatusFromState, "failed"), "ERRORS");
    EXPECT_EQ(records::Find(AppStatusFromState, "rollingback"), "ROLLING-BACK");
    EXPECT_EQ(records::Find(AppStatusMessage, "updating"), "Updateding App");
}

// The comparison returns true when the maps differ in a way that counts. Name, status, version,
// deployment date and the sets of command names count. Last status time, logs, environment
// variables and the status value of an existing command do not.
TEST(AppStatus, CompareTavrikAppsDevice) {
    APIAppDevice base;
    base.Api_Project_App_Name = "web";
    base.Api_Project_App_Status = "ACTIVE";
    base.Api_Project_App_Version = "1";
    base.Api_Project_App_Deployment_Date = 100;
    base.Api_Project_App_Commands = {{"web", {}}};
    base.Api_Project_App_Commands_Status = {{"web", "ACTIVE"}};
    base.Api_Project_App_Commands_Logs = {{"web", "active (running)"}};
    base.Api_Project_App_Last_Status_Time = 1;

    using Change = void (*)(AppDeviceMap&);
    // Each row edits a copy of the same starting map. The two Commands_Status rows mark the
    // boundary: changing the value for "web" is ignored, while adding a key "db" is a difference.
    // The last row keeps the number of apps at one but renames it, which a check of sizes alone
    // would miss.
    const std::pair<Change, bool> cases[] = {
        {[](AppDeviceMap&) {}, false},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Last_Status_Time = 2; }, false},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Commands_Logs["web"] = "x"; }, false},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Env_Vars["K"] = "v"; }, false},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Commands_Status["web"] = "ERRORS"; },
         false},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Commands_Status["db"] = "ACTIVE"; }, true},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Commands["db"] = {}; }, true},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Status = "ERRORS"; }, true},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Version = "2"; }, true},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Deployment_Date = 101; }, true},
        {[](AppDeviceMap& m) { m["web"].Api_Project_App_Name = "w"; }, true},
        {[](AppDeviceMap& m) { m["db"] = m["web"]; }, true},
        {[](AppDeviceMap& m) { m.erase("web"); }, true},
        {[](AppDeviceMap& m) {
             // The copy has to come before the erase, since indexing "web" afterwards would insert
             // an empty record and copy that.
             m["db"] = m["web"];
             m.erase("web");
         },
         true},
    };
    const AppDeviceMap previous{{"web", base}};
    int i = 0;
    for (const auto& [change, differs] : cases) {
        // A fresh copy per row keeps one change from leaking into the next.
        AppDeviceMap current = previous;
        change(current);
        EXPECT_EQ(CompareTavrikAppsDevice(current, previous), differs) << "case " << i;
        // The swapped call checks symmetry, so that an app or command found on one side is noticed
        // whichever side it is on.
        EXPECT_EQ(CompareTavrikAppsDevice(previous, current), differs) << "case " << i;
        ++i;
    }
}

}  // namespace
}  // namespace kelposmgr::tavrikapps
