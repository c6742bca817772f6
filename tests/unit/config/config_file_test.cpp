#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "config/config.hpp"
#include "config/kelposfs.hpp"
#include "config/shared_config.hpp"
#include "sandbox.hpp"

namespace kelposmgr::config {
namespace {

using kelpos::APIKelpOSConfig;
using ::testing::StartsWith;

// Held as std::string so that the tests can append suffixes such as ".tmp" and build messages with
// +.
const std::string kMain = paths::kConfigFile;
const std::string kBackup = paths::kConfigBackup;

// Tabs, table order, sorted maps, [] versus null, <>& as they are, final line break.
constexpr std::string_view kFullFile = R"({
	"ApiUnmanaged": false,
	"API_PROJECT_NAME": "Fleet <A&B>",
	"API_DEVICE_NAME": "pi-01",
	"API_KEY_DEVICES": "kd",
	"ApiAuthKeys": [
		{
			"Header": {
				"Alg": "HS256",
				"Typ": "JWT"
			},
			"Payload": {
				"usage_count": 3,
				"role": "owner",
				"Obsoleted": true
			},
			"Key": "k.e.y"
		}
	],
	"API_KEY_PUBLISH_EVENTS": "pub-e",
	"API_KEY_SUBSCRIBE_EVENTS": "sub-e",
	"API_KEY_PUBLISH_RESPONSES": "pub-r",
	"API_KEY_SUBSCRIBE_RESPONSES": "sub-r",
	"SYSTEM_DNS_SERVERS": [],
	"SYSTEM_NTP_SERVERS": null,
	"SYSTEM_NETWORK": {
		"WIFI_COUNTRY": "DE",
		"WIFI": {
			"SSID": "home",
			"SCAN_SSID": 0,
			"PASSWORD": "",
			"PSK": "p",
			"SECURITY": "WPA-PSK",
			"PRIORITY": 5
		},
		"WIFI_NETWORKS": [
			{
				"SSID": "cafe",
				"SCAN_SSID": 1,
				"PASSWORD": "",
				"PSK": "",
				"SECURITY": "WEP",
				"PRIORITY": 0,
				"WEP_TX_KEYIDX": 1,
				"WEP_KEY0": "abc",
				"SIGNAL_QUALITY": 70
			}
		]
	},
	"SYSTEM_MANAGER_PORT": 8080,
	"SYSTEM_LOG_STORAGE": "",
	"SYSTEM_LOG_LEVEL": "",
	"SYSTEM_LOG_MAX": "",
	"SYSTEM_LOG_COMPRESS": "",
	"SYSTEM_LOG_SEAL": "",
	"KERNEL_BOOT_ARGS": "",
	"RUNTIME_WATCHDOG_SEC": "",
	"SHUTDOWN_WATCHDOG_SEC": "",
	"WATCHDOG_DEVICE": "",
	"API_ENDPOINT_DEVICES": "https://api.example/devices/",
	"API_RESOURCE_ORG_ID": "org-1",
	"API_PROJECT_ID": "prj-1",
	"API_PROJECT_NETWORK_ID": "net-1",
	"API_USER_ID": "",
	"API_PROJECT_DEVICE_ARCH": "arm64",
	"API_PROJECT_OS": "kelpos",
	"API_DEVICE_VENDOR": "",
	"API_DEVICE_OS_RELEASE": "",
	"API_DEVICE_MODEL": "",
	"API_DEVICE_SHORT_MODEL": "",
	"API_DEVICE_UUID": "uuid-1",
	"API_DEVICE_STATIC_UUID": "",
	"API_DEVICE_NETWORK_UUID": "",
	"API_DEVICE_M2M_UUID": "",
	"API_DEVICE_PUBLIC_UUID": "pub-uuid",
	"API_DEVICE_APPS_AUTO_LOG": "",
	"API_DEVICE_PRODUCTION": true,
	"API_PROJECT_ENV_VARS": {
		"A": "1",
		"a": "x<y&z>",
		"b": "2"
	},
	"API_DEVICE_MANAGER_VERSION": "v0.9.18-beta"
}
)";

// Builds the record whose saved form is kFullFile. The two must be changed together: a field set
// here appears there with its value, and a field left alone appears there as its default or not at
// all.
APIKelpOSConfig FullRecord() {
    APIKelpOSConfig c;
    c.Api_Project_Name = "Fleet <A&B>";
    c.Api_Device_Name = "pi-01";
    c.Api_Key_Devices = "kd";
    kelpos::APIKey key;
    key.Header.Alg = "HS256";
    key.Header.Typ = "JWT";
    key.Payload.Usage_Count = 3;
    key.Payload.Role = "owner";
    key.Payload.Obsoleted = true;
    key.Key = "k.e.y";
    c.Api_Auth_Keys = {key};
    c.Api_Key_Publish_Events = "pub-e";
    c.Api_Key_Subscribe_Events = "sub-e";
    c.Api_Key_Publish_Responses = "pub-r";
    c.Api_Key_Subscribe_Responses = "sub-r";
    // This makes the list present but empty, so it is saved as []. System_Ntp_Servers is left
    // unset and is saved as null.
    c.System_Dns_Servers.emplace();
    c.System_Network.WifiCountry = "DE";
    kelpos::APIWifi& wifi = c.System_Network.Wifi;
    wifi.SSID = "home";
    wifi.Psk = "p";
    wifi.Security = "WPA-PSK";
    wifi.Priority = 5;
    // The first emplace creates the list, the second adds an entry. The reference stays valid
    // because nothing is added to the list afterwards.
    kelpos::APIWifi& cafe = c.System_Network.WifiNetworks.emplace().emplace_back();
    cafe.SSID = "cafe";
    cafe.Scan_SSID = 1;
    cafe.Security = "WEP";
    // The WEP fields and the signal quality are written only when set: they appear for cafe, while
    // home, which leaves them at their defaults, has no such keys.
    cafe.Wep_TX_Keyidx = 1;
    cafe.Wep_Key0 = "abc";
    cafe.Signal_Quality = 70;
    c.System_Manager_Port = 8080;
    c.Api_Endpoint_Devices = "https://api.example/devices/";
    c.Api_Resource_Org_Id = "org-1";
    c.Api_Project_Id = "prj-1";
    c.Api_Project_Network_Id = "net-1";
    c.Api_Project_Device_Arch = "arm64";
    c.Api_Project_OS = "kelpos";
    c.Api_Device_UUID = "uuid-1";
    c.Api_Device_Public_UUID = "pub-uuid";
    c.Api_Device_Production = true;
    // Given out of order on purpose: the map sorts by byte, so the file lists A, a, b.
    c.Api_Project_Env_Vars = {{"b", "2"}, {"a", "x<y&z>"}, {"A", "1"}};
    c.Api_Device_Manager_Version = "v0.9.18-beta";
    return c;
}

class ConfigFile : public testing::SandboxTest {};

TEST_F(ConfigFile, SaveWritesTheExactFormatOwnerOnly) {
    ASSERT_FALSE(kelposfs::SaveKelpOSConfig(FullRecord(), kMain));
    EXPECT_EQ(Read(kMain), kFullFile);
    // The file holds keys and passwords, so neither group nor others may read it.
    EXPECT_EQ(Mode(kMain), 0600u);
    EXPECT_FALSE(files::Exists(kMain + ".tmp"));
}

TEST_F(ConfigFile, SaveOverAStaleLongerTmpLeavesNoTrailingBytesAndIsOwnerOnly) {
    // The leftover is longer than the new content and readable by others. Reusing it without
    // truncation would leave x bytes at the end, and keeping its mode would fail the 0600 check.
    Write(kMain + ".tmp", std::string(200000, 'x'));  // mode 0644
    ASSERT_FALSE(kelposfs::SaveKelpOSConfig(FullRecord(), kMain));
    EXPECT_EQ(Read(kMain), kFullFile);
    EXPECT_EQ(Mode(kMain), 0600u);
}

TEST_F(ConfigFile, FailedSaveKeepsThePreviousFileAndPatchStopsThere) {
    // A directory with an entry inside stands where the file should go. The temporary file can
    // still be written, so the failure comes at the last step, the rename.
    std::filesystem::create_directories(kMain + "/in-the-way");  // the rename cannot replace it
    Error err = kelposfs::SaveKelpOSConfig(FullRecord(), kMain);
    ASSERT_TRUE(err);
    // The temporary name has a further part after ".tmp." that the test cannot know, so the
    // message is checked from both ends.
    EXPECT_TRUE(err.message().starts_with("rename " + kMain + ".tmp.")) << err.message();
    EXPECT_TRUE(err.message().ends_with(" " + kMain + ": is a directory")) << err.message();

    EXPECT_TRUE(PatchOSConfig(FullRecord()).message().ends_with(" " + kMain + ": is a directory"));
    // With the main file unsaved, a new backup or boot link would describe a configuration that
    // was never stored.
    EXPECT_FALSE(files::Exists(kBackup));
    EXPECT_FALSE(files::Exists(paths::kBootConfigLink));
}

TEST_F(ConfigFile, ReadThenPatchDropsUnknownKeysKeepsEmptyListsAndLinksBoot) {
    // The input mixes the cases that a read and write must settle: a key in lower case is matched
    // and written back in its table spelling, an unknown key disappears, an empty list stays [],
    // and the empty tag map is left out.
    Write(kMain, R"({"ApiUnmanaged": true, "api_device_name": "dev", "SOMETHING_ELSE": {"x": 1},
        "SYSTEM_DNS_SERVERS": [], "API_RESOURCE_ORG_ID": "org-1",
        "SYSTEM_NETWORK": {"WIFI_NETWORKS": []}, "API_PROJECT_DEVICE_TAGS": {}})");
    // An ordinary file sits where the link belongs, so the patch has to replace it and not just
    // create a link.
    Write(paths::kBootConfigLink, "stale copy");
    APIKelpOSConfig config;
    ASSERT_FALSE(ReadKelpOSConfig(config));
    ASSERT_FALSE(PatchOSConfig(config));

    EXPECT_EQ(Read(kMain), R"({
	"ApiUnmanaged": true,
	"API_PROJECT_NAME": "",
	"API_DEVICE_NAME": "dev",
	"API_KEY_DEVICES": "",
	"API_KEY_PUBLISH_EVENTS": "",
	"API_KEY_SUBSCRIBE_EVENTS": "",
	"API_KEY_PUBLISH_RESPONSES": "",
	"API_KEY_SUBSCRIBE_RESPONSES": "",
	"SYSTEM_DNS_SERVERS": [],
	"SYSTEM_NTP_SERVERS": null,
	"SYSTEM_NETWORK": {
		"WIFI": {
			"SSID": "",
			"SCAN_SSID": 0,
			"PASSWORD": "",
			"PSK": "",
			"SECURITY": "",
			"PRIORITY": 0
		},
		"WIFI_NETWORKS": []
	},
	"SYSTEM_MANAGER_PORT": 0,
	"SYSTEM_LOG_STORAGE": "",
	"SYSTEM_LOG_LEVEL": "",
	"SYSTEM_LOG_MAX": "",
	"SYSTEM_LOG_COMPRESS": "",
	"SYSTEM_LOG_SEAL": "",
	"KERNEL_BOOT_ARGS": "",
	"RUNTIME_WATCHDOG_SEC": "",
	"SHUTDOWN_WATCHDOG_SEC": "",
	"WATCHDOG_DEVICE": "",
	"API_ENDPOINT_DEVICES": "",
	"API_RESOURCE_ORG_ID": "org-1",
	"API_PROJECT_ID": "",
	"API_USER_ID": "",
	"API_PROJECT_DEVICE_ARCH": "",
	"API_PROJECT_OS": "",
	"API_DEVICE_VENDOR": "",
	"API_DEVICE_OS_RELEASE": "",
	"API_DEVICE_MODEL": "",
	"API_DEVICE_SHORT_MODEL": "",
	"API_DEVICE_UUID": "",
	"API_DEVICE_STATIC_UUID": "",
	"API_DEVICE_NETWORK_UUID": "",
	"API_DEVICE_M2M_UUID": "",
	"API_DEVICE_PUBLIC_UUID": "",
	"API_DEVICE_APPS_AUTO_LOG": "",
	"API_DEVICE_PRODUCTION": false,
	"API_DEVICE_MANAGER_VERSION": ""
}
)");
    // The backup must equal the new main file byte for byte, since a later read may have to rely
    // on it alone.
    EXPECT_EQ(Read(kBackup), Read(kMain));
    EXPECT_EQ(std::filesystem::read_symlink(paths::kBootConfigLink), kMain);
    EXPECT_EQ(std::filesystem::read_symlink(paths::kBootConfigBackupLink), kBackup);
}

TEST_F(ConfigFile, ReadFallsBackToAGoodBackupAndRestoresTheFileFromIt) {
    const std::string backup = R"({"API_DEVICE_UUID": "from-backup"})";
    struct Case {
        const char* name;
        const char* main;  // nullptr: missing
        std::string why;
    };
    const Case cases[] = {
        {"missing main", nullptr, "open " + kMain + ": no such file or directory"},
        {"zero-byte main", "",
         "Error Parsing KelpOS configuration '" + kMain +
             "': invalid JSON at offset 0: incomplete JSON"},
        {"torn main", R"({"API_DEVICE_UUID": "from-m)",
         "Error Parsing KelpOS configuration '" + kMain +
             "': invalid JSON at offset 27: incomplete JSON"},
        {"main of the wrong types", R"({"API_DEVICE_UUID": 7})",
         "Error parsing KelpOS configuration '" + kMain +
             "': json: cannot unmarshal number into field API_DEVICE_UUID of type string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(kMain);
        if (c.main) Write(kMain, c.main);
        Write(kBackup, backup);
        APIKelpOSConfig config;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(ReadKelpOSConfig(config));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Warning: KelpOS configuration '" + kMain + "' cannot be used: " + c.why +
                      "; restoring it from '" + kBackup + "'\n");
        EXPECT_EQ(config.Api_Device_UUID, "from-backup");
        EXPECT_EQ(Read(kMain), backup);
        EXPECT_EQ(Mode(kMain), 0600u);
        // restored: the next read takes the file itself, silently
        ::testing::internal::CaptureStdout();
        APIKelpOSConfig again;
        EXPECT_FALSE(ReadKelpOSConfig(again));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(again.Api_Device_UUID, "from-backup");
    }
}

TEST_F(ConfigFile, StaleTmpFromACrashBeforeTheRenameIsNotRead) {
    ASSERT_FALSE(kelposfs::SaveKelpOSConfig(FullRecord(), kMain));
    // The first 100 bytes are not complete JSON, so reading this file instead of the main one
    // would fail or lose the UUID checked below.
    Write(kMain + ".tmp", kFullFile.substr(0, 100));  // cut short by the crash
    APIKelpOSConfig config;
    ASSERT_FALSE(ReadKelpOSConfig(config));
    EXPECT_EQ(config.Api_Device_Public_UUID, "pub-uuid");
}

// Several tasks change different fields at once: each change is saved, none is lost, and a
// reader's snapshot never changes under it.
TEST_F(ConfigFile, SharedConfigChangesAreSerialisedSavedAndPublished) {
    SharedConfig shared(FullRecord());
    // Keeps the first snapshot alive across all the changes, so that it can be compared with a
    // fresh record later.
    const auto before = shared.Get();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Apply has to make its read, change and save one step. If two threads started
                // from the same snapshot, the later one would overwrite the other's tag.
                Error err = shared.Apply([&](kelpos::APIKelpOSConfig& c) {
                    // Thread and step number form the key, for example "2-7", so the 4 threads
                    // with 25 steps each add 100 different tags. A lost change shows up as a
                    // smaller count.
                    c.Api_Project_Device_Tags[std::to_string(t) + "-" + std::to_string(i)] = "x";
                });
                EXPECT_FALSE(err) << err.message();
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(shared.Get()->Api_Project_Device_Tags.size(),
              before->Api_Project_Device_Tags.size() + 100);
    // The old snapshot must still encode like an untouched record. Comparing texts covers the
    // fields that are written, with no need for an equality operator.
    EXPECT_EQ(json::Marshal(*before).value(), json::Marshal(FullRecord()).value());

    const std::string latest = json::Marshal(*shared.Get()).value();
    kelpos::APIKelpOSConfig saved, backup;
    ASSERT_FALSE(ReadKelpOSConfig(saved));
    // The file must hold the last published state, not that of some earlier change whose save
    // finished late.
    EXPECT_EQ(json::Marshal(saved).value(), latest);
    ASSERT_FALSE(json::Unmarshal(Read(kBackup), backup));
    EXPECT_EQ(json::Marshal(backup).value(), latest);

    // Update, unlike Apply, changes the shared record without saving it, so the file read next
    // must not contain the new name.
    shared.Update([](kelpos::APIKelpOSConfig& c) { c.Api_Device_Name = "memory-only"; });
    EXPECT_EQ(shared.Get()->Api_Device_Name, "memory-only");
    ASSERT_FALSE(ReadKelpOSConfig(saved));
    EXPECT_NE(saved.Api_Device_Name, "memory-only");
}

TEST_F(ConfigFile, ReadErrorsNameEachFileThatFailed) {
    const std::string parse = "Error Parsing KelpOS configuration '" + kMain + "': ";
    const std::string type = "Error parsing KelpOS configuration '" + kMain + "': ";
    const std::string no_backup = "; open " + kBackup + ": no such file or directory";
    struct Case {
        const char* name;
        std::string main;     // "-": no main
        std::string backup;   // "-": no backup
        std::string message;  // prefix
    };
    const Case cases[] = {
        {"neither file", "-", "-", "open " + kBackup + ": no such file or directory"},
        {"empty main, no backup", "", "-",
         parse + "invalid JSON at offset 0: incomplete JSON" + no_backup},
        {"empty main and backup", "", "",
         parse + "invalid JSON at offset 0: incomplete JSON; Error Parsing KelpOS configuration '" +
             kBackup + "': invalid JSON at offset 0: incomplete JSON"},
        {"missing main, bad backup", "-", "{",
         "Error Parsing KelpOS configuration '" + kBackup +
             "': invalid JSON at offset 1: incomplete JSON"},
        {"truncated", R"({"ApiUnmanaged": tr)", "-", parse},
        {"not JSON", "device=1", "-", parse},
        {"trailing garbage", "{} x", "-", parse},
        {"wrong type", R"({"ApiUnmanaged": "yes"})", "-",
         type + "json: cannot unmarshal string into field ApiUnmanaged of type bool" + no_backup},
        {"wrong nested type", R"({"SYSTEM_NETWORK": {"WIFI": {"PRIORITY": "1"}}})", "-",
         type +
             "json: cannot unmarshal string into field SYSTEM_NETWORK.WIFI.PRIORITY of type int"},
        {"not an object", "[]", "-", type},
        {"huge", "{\"A\":\"" + std::string(5u << 20, 'a') + "\"}", "-",
         "read " + kMain + ": file too large" + no_backup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(kMain);
        std::filesystem::remove(kBackup);
        if (c.main != "-") Write(kMain, c.main);
        if (c.backup != "-") Write(kBackup, c.backup);
        APIKelpOSConfig config;
        config.Api_Device_UUID = "stale";
        Error err = ReadKelpOSConfig(config);
        ASSERT_TRUE(err);
        EXPECT_THAT(err.message(), StartsWith(c.message));
        EXPECT_EQ(config.Api_Device_UUID, "");
        // nothing is restored from a backup that does not serve
        EXPECT_EQ(files::Exists(kMain), c.main != "-");
        if (c.main != "-") {
            EXPECT_EQ(Read(kMain), c.main);
        }
    }
}

TEST_F(ConfigFile, MissingMeansNotFoundOnly) {
    EXPECT_TRUE(IsKelpOSConfigMissing(kMain));
    Write(kMain, "{}");
    EXPECT_FALSE(IsKelpOSConfigMissing(kMain));
    // The path is unreachable because its parent is a regular file. That is a different error from
    // "not found", and it must not be reported as a missing configuration.
    EXPECT_FALSE(IsKelpOSConfigMissing(kMain + "/below-a-file"));  // ENOTDIR
}

TEST_F(ConfigFile, DeviceNameFollowsTheHostName) {
    std::string kernel = Read("/proc/sys/kernel/hostname");
    // The kernel ends the name with a line break. Everything after the last other character is
    // cut; if there were none, npos + 1 wraps to 0 and the whole text goes.
    kernel.erase(kernel.find_last_not_of('\n') + 1);
    EXPECT_EQ(GetOSHostName(), kernel);

    APIKelpOSConfig config;
    config.Api_Device_Name = "old";
    config.Api_Project_Id = "in-memory";
    // Without a readable file nothing changes.
    EXPECT_TRUE(UpdateReloadNewOSConfig(config));
    EXPECT_EQ(config.Api_Device_Name, "old");

    Write(kMain, R"({"API_DEVICE_NAME": "from-file", "API_PROJECT_ID": "from-file"})");
    EXPECT_FALSE(UpdateReloadNewOSConfig(config));
    // The name comes from the running host, not from the file's "from-file", and the project id in
    // memory is not overwritten by the one on disk.
    EXPECT_EQ(config.Api_Device_Name, kernel);
    EXPECT_EQ(config.Api_Project_Id, "in-memory");
}

}  // namespace
}  // namespace kelposmgr::config
