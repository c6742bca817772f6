/*
 * Pins the JSON form of the access and account records and the lookups on status words and app
 * formats. The write tests fill a record, encode it and compare the whole text, so key names, key
 * order and omitted fields are all covered. The read tests decode text with keys in mixed case and
 * then check the fields. Each test builds its own records, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "records/tavrikaccess.hpp"
#include "records/tavrikapi.hpp"
#include "support/encode.hpp"

namespace kelposmgr {
namespace {

using testing::Encode;

// The nested endpoints record is written even when nothing in it is set, while unset strings and
// empty lists leave no key at all.
TEST(AuthAccess, EmptyHoldsOnlyTheEndpoints) {
    EXPECT_EQ(Encode(tavrikaccess::APIAuthAccess{}), R"({"ApiEndpoints":{}})");
}

TEST(AuthAccess, KeysInTableOrder) {
    tavrikaccess::APIAuthAccess access;
    access.Tavrik_Scope = "device";
    access.Api_Endpoints.Endpoint_Devices = "https://d/";
    access.Api_Endpoints.Endpoints_Share = {"s"};
    tavrikaccess::APIKey key;
    key.Header = {"RS256", "JWT"};
    // The values are assigned by position, so moving a field in the payload record shifts them.
    // Nearly every string is distinct, which makes such a shift show up in the text below, for
    // example "owner" under "token_use".
    key.Payload = {1,     "owner", "id",  2,       "sub", "user", "pre",
                   "cid", "iss",   "res", "scope", "aud", true};
    key.Signature = "sig";
    key.Key = "k";
    key.Usage_Count = 3;
    access.Api_Auth_Keys = {key};
    // A default key shows which parts survive when empty: Header and Payload stay as {}, while
    // Signature, Key and usage_count disappear.
    access.Api_Shared_MQTT_Keys = {tavrikaccess::APIKey{}};
    EXPECT_EQ(Encode(access),
              R"({"tavrik_scope":"device","ApiEndpoints":{"API_ENDPOINT_DEVICES":"https://d/",)"
              R"("EndpointsShare":["s"]},"ApiAuthKeys":[{"Header":{"Alg":"RS256","Typ":"JWT"},)"
              R"("Payload":{"age":1,"role":"owner","token_use":"id","exp":2,"sub":"sub",)"
              R"("username":"user","client_prefix":"pre","client_id":"cid","iss":"iss",)"
              R"("tavrik_res":"res","tavrik_scope":"scope","aud":"aud","obsoleted":true},)"
              R"("Signature":"sig","Key":"k","usage_count":3}],)"
              R"("ApiSharedMQTTKeys":[{"Header":{},"Payload":{}}]})");
}

TEST(AuthAccess, ObsoletedKeyDiffersFromTheConfiguration) {
    // The access file writes "obsoleted", the device configuration "Obsoleted"; both read either.
    tavrikaccess::APIAuthAccess access;
    // Unmarshal returns an Error that converts to false on success, so ASSERT_FALSE means the text
    // was read.
    ASSERT_FALSE(json::Unmarshal(
        R"({"ApiAuthKeys":[{"PAYLOAD":{"Obsoleted":true,"ROLE":"viewer"}}]})", access));
    // This must be an ASSERT, because the next lines index element 0 and would read past the end
    // of an empty list.
    ASSERT_EQ(access.Api_Auth_Keys.size(), 1u);
    EXPECT_TRUE(access.Api_Auth_Keys[0].Payload.Obsoleted);
    EXPECT_EQ(access.Api_Auth_Keys[0].Payload.Role, "viewer");
    EXPECT_EQ(Encode(access), R"({"ApiEndpoints":{},"ApiAuthKeys":[{"Header":{},)"
                              R"("Payload":{"role":"viewer","obsoleted":true}}]})");

    kelpos::APIKelpOSConfig config;
    ASSERT_FALSE(json::Unmarshal(R"({"ApiAuthKeys":[{"Payload":{"obsoleted":true}}]})", config));
    // The configuration writes many other keys, so the test searches for the one fragment it cares
    // about.
    EXPECT_NE(Encode(config).find(R"("ApiAuthKeys":[{"Header":{},"Payload":{"Obsoleted":true}}])"),
              std::string::npos);
}

TEST(AccountDevice, ReplyIsReadWhateverItsStatusCode) {
    tavrikapi::APIAccountDevice reply;
    // A status of 500 is plain data to the reader and does not stop the body from being decoded.
    // The unknown key with a null value is skipped.
    ASSERT_FALSE(json::Unmarshal(
        R"({"statuscode":500,"body":{"version":"2","DEVICE_PING_TTL":300.5,"DEVICE_NEW":true,)"
        R"("API_DEVICE_AUTH_ACCESS":{"tavrik_scope":"s","apiEndpoints":{"api_endpoint_devices":"e"},)"
        R"("ApiAuthKeys":[{"Key":"k","usage_count":2,"Payload":{"exp":9}}]},)"
        R"("KELPOS_CONFIG":{"API_DEVICE_NAME":"cloud-name"},"API_KEY_PUBLISH_EVENTS":"pub",)"
        R"("unknown":null}})",
        reply));
    EXPECT_EQ(reply.StatusCode, 500);
    const auto& account = reply.Account;
    EXPECT_EQ(account.Version, "2");
    EXPECT_EQ(account.DevicePingTTL, 300.5);
    EXPECT_TRUE(account.DeviceNew);
    EXPECT_EQ(account.DeviceAuthAccess.Tavrik_Scope, "s");
    EXPECT_EQ(account.DeviceAuthAccess.Api_Endpoints.Endpoint_Devices, "e");
    ASSERT_EQ(account.DeviceAuthAccess.Api_Auth_Keys.size(), 1u);
    EXPECT_EQ(account.DeviceAuthAccess.Api_Auth_Keys[0].Usage_Count, 2);
    EXPECT_EQ(account.DeviceAuthAccess.Api_Auth_Keys[0].Payload.Exp, 9);
    EXPECT_EQ(account.KelpOSConfig.Api_Device_Name, "cloud-name");
    EXPECT_EQ(account.Api_Key_Publish_Events, "pub");

    tavrikapi::APIAccountDevice wrong;
    // A string is not converted to a bool; the mismatch is reported as a Type error.
    Error err = json::Unmarshal(R"({"body":{"DEVICE_NEW":"yes"}})", wrong);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), ErrorKind::Type);
}

TEST(AccountDevice, EmptyReplyWritesEnvelopeAndNestedRecords) {
    tavrikapi::APIAccountDevice reply;
    reply.Account.KelpOSConfig.Api_Device_Name = "n";
    std::string text = Encode(reply);
    EXPECT_TRUE(text.starts_with(
        R"({"statuscode":0,"body":{"API_DEVICE_AUTH_ACCESS":{"ApiEndpoints":{}},"KELPOS_CONFIG":{)"))
        << text;
    // The three closing braces end the configuration, the body and the envelope, so this also
    // proves that KELPOS_CONFIG comes last.
    EXPECT_TRUE(text.ends_with(R"("API_DEVICE_MANAGER_VERSION":""}}})")) << text;
}

TEST(StatusLabels, WordsToLabelsMissingWordIsEmpty) {
    // Matching is exact and case-sensitive: "ok" gives "OK", but "OK" is no input word and gives
    // "". Likewise "rollingback" is known and "rolling-back" is not.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"failed", "ERRORS"},
        {"ok", "OK"},
        {"deploying", "DEPLOYING"},
        {"update", "UPDATE"},
        {"offline", "OFFLINE"},
        {"rollingback", "ROLLING-BACK"},
        {"deleting", "REMOVING"},
        {"start-app", "STARTING-App"},
        {"stop-app", "STOPPING-App"},
        {"updating-manager", "UPDATE-MANAGER"},
        {"reloading", "ACTIVE"},
        {"success", "SUCCESS"},
        {"OK", ""},
        {"rolling-back", ""},
    };
    for (const auto& [word, label] : cases) {
        EXPECT_EQ(tavrikapi::ActionStatusLabel(word), label) << word;
    }
}

TEST(StatusLabels, SupportedAppFormats) {
    for (std::string_view format : {"docker", "compressed", "fs", "snap"}) {
        EXPECT_TRUE(tavrikapi::IsSupportedAppFormat(format)) << format;
    }
    for (std::string_view format : {"", "tar", "Docker"}) {
        EXPECT_FALSE(tavrikapi::IsSupportedAppFormat(format)) << format;
    }
    // Find gives an optional, so a missing role would compare unequal here.
    EXPECT_EQ(records::Find(tavrikaccess::Roles, "member"), "member");
}

}  // namespace
}  // namespace kelposmgr
