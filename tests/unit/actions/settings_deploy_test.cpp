#include "actions/settings_deploy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "actions_fixture.hpp"
#include "common/tasks.hpp"
#include "system/exec.hpp"

namespace kelposmgr::manageractions::testing {
namespace {

namespace fs = std::filesystem;
using kelposmgr::testing::Calls;
using kelposmgr::testing::ScriptDefault;
using kelposmgr::testing::ScriptProgram;
using ::testing::HasSubstr;
using ::testing::Not;

using Strings = std::vector<std::string>;

TEST(SettingsEnv, DictionaryRules) {
    const kelpos::StringMap before = {{"OLD", "1"}};
    auto many = [](size_t n) {
        kelpos::StringMap vars;
        for (size_t i = 0; i < n; ++i) vars["V" + std::to_string(i)] = "x";
        return vars;
    };
    const std::string at_limit(5120, 'v');
    const std::string over_limit(5121, 'v');
    const std::string too_many = "ignoring Environment, max length is 20 envs";
    const std::string too_long = "ignoring Environment, value too long, max length 5120";
    struct Case {
        std::string name;
        kelpos::StringMap vars;
        std::string error;  // "" when accepted
        kelpos::StringMap after;
    };
    const Case cases[] = {
        {"absent changes nothing", {}, "", before},
        {"replaced, not merged", {{"NEW", "2"}}, "", {{"NEW", "2"}}},
        {"20 entries", many(20), "", many(20)},
        {"21 entries", many(21), too_many, before},
        {"a single N/A empties", {{"N/A", "anything"}}, "", {}},
        // names and values a deployment would refuse are refused, the other entries applied
        {"N/A among others is a name, not a valid one",
         {{"N/A", ""}, {"A", "b"}},
         "ignoring Environment 'N/A': environment variable name not valid",
         {{"A", "b"}}},
        {"bad name and a line break in a value",
         {{"BAD-NAME", "x"}, {"A", "b"}, {"LINE", "one\ntwo"}, {"9X", "y"}},
         "ignoring Environment '9X': environment variable name not valid; ignoring Environment "
         "'BAD-NAME': environment variable name not valid; ignoring Environment 'LINE': "
         "environment variable 'LINE' has a control character in its value",
         {{"A", "b"}}},
        {"value of 5120 bytes", {{"A", at_limit}}, "", {{"A", at_limit}}},
        {"value of 5121 bytes", {{"A", "ok"}, {"B", over_limit}}, too_long, before},
        {"name of 5121 bytes", {{over_limit, "v"}}, too_long, before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kelpos::APIKelpOSConfig config;
        config.Api_Project_Env_Vars = before;
        config.Api_Device_Env_Vars = before;
        EXPECT_EQ(config::UpdateProjectEnv(c.vars, config).message(), c.error);
        EXPECT_EQ(config.Api_Project_Env_Vars, c.after);
        EXPECT_EQ(config.Api_Device_Env_Vars, before);
        EXPECT_EQ(config::UpdateDeviceEnv(c.vars, config).message(), c.error);
        EXPECT_EQ(config.Api_Device_Env_Vars, c.after);
    }
}

TEST(SettingsHostName, Validity) {
    // A label may have 63 bytes and the whole name 64, so both limits are tested separately. 63 +
    // 2 = 65 bytes fails although its labels are fine, and 31 + 1 + 32 = 64 passes.
    const std::string label63(63, 'a');
    const std::pair<std::string, bool> cases[] = {
        {"sensor-12", true},
        {"Node7", true},
        {"a", true},
        {"123", true},
        {"host.example.org", true},
        {label63, true},
        {label63 + ".b", false},                                      // 65 bytes
        {label63.substr(0, 31) + "." + label63.substr(0, 32), true},  // 64 bytes
        {label63 + "a", false},
        {"", false},
        {"-n", false},
        {"-rf", false},
        {"node-", false},
        {"a.-b", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},
        {"my_host", false},
        {"my host", false},
        {"host\nname", false},
        {"name\n", false},
        {"caf\xc3\xa9", false},
        {"a/b", false},
        {"a*", false},
    };
    // The name ends up as an argument of the hostname program and as a line in a file. A leading
    // dash would be read as an option, and a newline would add a second line, so both must be
    // refused.
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(managersystem::IsValidHostName(name), valid) << name;
    }
}

TEST(SettingsHostName, StarBecomesANumber) {
    EXPECT_EQ(managersystem::ExpandHostName("sensor-*", 4711), "sensor-4711");
    // Everything from the first star on is replaced, not just the star: "-x*y" is lost and
    // "sensor-0" remains.
    EXPECT_EQ(managersystem::ExpandHostName("sensor-*-x*y", 0), "sensor-0");
    EXPECT_EQ(managersystem::ExpandHostName("*", 99999), "99999");
    EXPECT_EQ(managersystem::ExpandHostName("plain", 5), "plain");
    // The number has to fit five digits. Requiring more than one distinct value in 50 draws
    // catches a constant result, while a random source repeating one number 50 times is
    // practically impossible.
    std::set<unsigned> seen;
    for (int i = 0; i < 50; ++i) {
        const unsigned n = managersystem::RandomHostNumber();
        EXPECT_LE(n, 99999u);
        seen.insert(n);
    }
    EXPECT_GT(seen.size(), 1u);
}

TEST(SettingsWpaPassphrase, OutputParsing) {
    const std::string key(64, 'e');
    // The program's normal output also holds the clear-text passphrase in a "#psk=" line. That
    // line must be passed over, or the passphrase would be taken for the key.
    const std::string usual =
        "network={\n\tssid=\"home\"\n\t#psk=\"secret-pw\"\n\tpsk=" + key + "\n}\n";
    // No value means that no key line was found, while an empty string means that one was found
    // without a usable value. The first such line decides: "psk=a=b" splits into three parts and
    // gives "", even though a good line follows. Any line containing "psk=" counts, so "wpa_psk="
    // matches too, and text after the key is kept.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {usual, key},
        {"network={\r\n\tpsk=" + key + "\r\n}\r\n", key},
        {"psk=" + key, key},
        {"\t#psk=\"pw\"\n", std::nullopt},
        {"Passphrase must be 8..63 characters\n", std::nullopt},
        {"", std::nullopt},
        {"\tpsk=\n", ""},
        {"\tpsk=a=b\n\tpsk=" + key + "\n", ""},
        {"\tpsk = " + key + "\n", std::nullopt},  // no "psk=" in it
        {"\twpa_psk=" + key + "\n", key},
        {"\tpsk=" + key + " trailing\n", key + " trailing"},
    };
    for (const auto& [out, want] : cases) {
        EXPECT_EQ(managersystem::ParseWpaPassphraseOutput(out), want) << out;
    }
}

// SetHostName with the fake hostname: what runs, what /etc/hostname holds, what is reported.
class SetHostNameTest : public ActionsTest {};

TEST_F(SetHostNameTest, RunsOnlyForValidNamesAndReportsFailures) {
    // A refusal is returned at once and nothing runs; an outcome arrives later through the future
    // of a command that was started or attempted.
    struct Case {
        std::string name;
        int failed_starts = 0;
        int status = 0;
        std::string err;
        std::string refusal, outcome;
        std::vector<Strings> calls;
        std::string etc_hostname;
    };
    // Output on standard error counts as a failure even with exit status 0. /etc/hostname holds
    // the new name in each of the failing rows as well, so a failed command does not undo the
    // file. Only the refused name leaves the old content in place.
    const Case cases[] = {
        {"new-host", 0, 0, "", "", "", {{"new-host"}}, "new-host\n"},
        {"new-host",
         0,
         1,
         "",
         "",
         "failed to set hostname: exit status 1",
         {{"new-host"}},
         "new-host\n"},
        {"new-host",
         0,
         0,
         "hostname: denied\n",
         "",
         "failed to set hostname: hostname: denied",
         {{"new-host"}},
         "new-host\n"},
        {"new-host", 1, 0, "", "", "failed to set hostname: ", {}, "new-host\n"},
        {"-F/etc/shadow",
         0,
         0,
         "",
         "Hostname '-F/etc/shadow' is not a valid host name",
         "",
         {},
         "kelpos-test\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.outcome);
        // Gives each row the original host name and an empty call list again, both of which are
        // compared below.
        ASSERT_EQ(kelposmgr::testing::ResetSandbox(), "");
        if (c.status != 0 || !c.err.empty()) ScriptDefault("hostname", "", c.status, c.err);
        // Makes the given number of program starts fail, which is a different case from a program
        // that runs and returns an error.
        tasks::FailStartsForTesting(c.failed_starts);
        ::testing::internal::CaptureStdout();
        auto started = managersystem::SetHostName(c.name);
        std::string outcome;
        // Waits for the command to finish. There is a future to wait for only if the name was
        // accepted.
        if (started) outcome = started->get().message();
        // Background work must be over before the capture ends and before the next row resets the
        // sandbox.
        tasks::WaitAll();
        const std::string printed = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(started ? "" : started.error().message(), c.refusal);
        // Only the beginning is compared, since the reason for a failed start is not spelled out
        // in the table. An empty expectation would match anything that way, so the next check
        // requires both to be empty or both not.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
        EXPECT_EQ(outcome.empty(), c.outcome.empty());
        EXPECT_EQ(Calls("hostname"), c.calls);
        EXPECT_EQ(Read(paths::kHostnameFile), c.etc_hostname);
        EXPECT_EQ(Mode(paths::kHostnameFile), 0644u);
        EXPECT_EQ(printed.starts_with("Setting hostname to 'new-host'\n"), c.refusal.empty());
    }
}

// The fakes answer with this key, so a network that holds it got it from the program and not from
// the job.
constexpr const char* kKey = "4f1c0a9e8b7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a392817a6f5e4d3";

tavrikdevice::APIWifi JobWifi(std::string ssid, std::string password, std::string psk = "",
                              int priority = 0, std::string fallback = "") {
    tavrikdevice::APIWifi wifi;
    wifi.SSID = std::move(ssid);
    wifi.Password = std::move(password);
    wifi.Psk = std::move(psk);
    wifi.Security = "WPA-EAP";  // never used: derived from the password
    wifi.Priority = priority;
    wifi.Fallback = std::move(fallback);
    wifi.Interface = "wlan9";  // not carried over
    return wifi;
}

// One kept network as "SSID SECURITY PASSWORD PSK PRIORITY".
std::string Summary(const kelpos::APIWifi& wifi) {
    // Empty fields still leave their separators, so "na NONE   0" is a network with neither
    // password nor key. The "iface" suffix would show that an interface was carried over from the
    // job, and no expected row has it.
    return wifi.SSID + " " + wifi.Security + " " + wifi.Password + " " + wifi.Psk + " " +
           std::to_string(wifi.Priority) + (wifi.Interface.empty() ? "" : " iface");
}

// The fake wpa_passphrase answers like the real one for any network.
class WifiNormalisationTest : public ActionsTest {
  protected:
    // Sets one answer for all arguments, so the table below depends on the normalising rules and
    // not on the program.
    void SetUp() override {
        ActionsTest::SetUp();
        if (IsSkipped()) return;
        ScriptDefault("wpa_passphrase",
                      "network={\n\tssid=\"x\"\n\t#psk=\"x\"\n\tpsk=" + std::string(kKey) + "\n}\n",
                      0);
    }
};

TEST_F(WifiNormalisationTest, Table) {
    const std::string ssid32(32, 's');
    const std::string ssid33(33, 's');
    const std::string pw63(63, 'p');
    const std::string pw64(64, 'p');
    const std::string key = kKey;
    struct Case {
        std::string name;
        std::vector<tavrikdevice::APIWifi> job;
        // A list that is absent and one that is empty are different results, hence the special
        // text for the first.
        Strings kept;  // absent list: {"<none>"}
        Strings refused;
    };
    // The first entry with an SSID wins even if later ones differ. Passwords of 8 to 63 bytes are
    // kept, and one bad entry drops itself but not its neighbours. An empty or "N/A" password
    // makes the network open, and a fallback of exactly "true" resets the priority, so "TRUE"
    // keeps its 5.
    const Case cases[] = {
        {"first SSID wins",
         {JobWifi("home", "password1"), JobWifi("home", "password2"), JobWifi("home", "")},
         {"home WPA-WPA2 password1 " + key + " 0"},
         {}},
        {"7-byte password dropped, the others kept",
         {JobWifi("cafe", "short77"), JobWifi("home", "password1", "", 3)},
         {"home WPA-WPA2 password1 " + key + " 3"},
         {"Wifi 'cafe' Password length is not valid"}},
        {"password lengths 8 and 63 kept, 64 dropped",
         {JobWifi("a", "12345678"), JobWifi("b", pw63), JobWifi("c", pw64)},
         {"a WPA-WPA2 12345678 " + key + " 0", "b WPA-WPA2 " + pw63 + " " + key + " 0"},
         {"Wifi 'c' Password length is not valid"}},
        {"open networks: NONE, the given key stays",
         {JobWifi("open", "", "given"), JobWifi("na", "N/A")},
         {"open NONE  given 0", "na NONE   0"},
         {}},
        {"fallback exactly true drops the priority",
         {JobWifi("f", "", "", 5, "true"), JobWifi("g", "", "", 5, "TRUE")},
         {"f NONE   0", "g NONE   5"},
         {}},
        {"SSID of 32 bytes kept, 33 refused",
         {JobWifi(ssid32, ""), JobWifi(ssid33, "")},
         {ssid32 + " NONE   0"},
         {"Wifi '" + ssid33 + "' SSID length is not valid"}},
        {"empty and N/A SSIDs dropped silently",
         {JobWifi("", "password1"), JobWifi("N/A", ""), JobWifi("x", "")},
         {"x NONE   0"},
         {}},
        {"nothing left: no list",
         {JobWifi("cafe", "short77")},
         {"<none>"},
         {"Wifi 'cafe' Password length is not valid"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavrikdevice::APISystemNetwork job;
        job.WifiCountry = "DE";
        job.WifiNetworks = c.job;
        auto network = config::NewWifiNetwork(job);
        // Filled in so that the later comparison with an empty APIWifi proves that normalising
        // clears the single network.
        network.Wifi.SSID = "single";
        ::testing::internal::CaptureStdout();
        const Strings refused = managersystem::PatchWifiNetwork(network);
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(refused, c.refused);
        Strings kept;
        // The optional list is checked before use, and value_or then lets the loop run over
        // nothing when it is absent.
        if (!network.WifiNetworks) kept.push_back("<none>");
        for (const auto& wifi : network.WifiNetworks.value_or(std::vector<kelpos::APIWifi>{})) {
            kept.push_back(Summary(wifi));
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(network.WifiCountry, "DE");
        EXPECT_EQ(network.Wifi, kelpos::APIWifi{});
        std::string want_out;
        for (const auto& why : c.refused) {
            // The SSID starts after the six characters of "Wifi '" and ends at the next quote. For
            // "Wifi 'cafe' ..." that quote is at 10, so 10 - 6 = 4 characters are taken.
            const std::string ssid = why.substr(6, why.find('\'', 6) - 6);
            want_out += "Error: " + why + "\nError: Wifi '" + ssid + "' ignoring\n";
        }
        // The whole output is compared, so entries that are dropped silently must not print
        // anything, and refusals must appear in list order.
        EXPECT_EQ(out, want_out);
    }
}

// Separates the ways in which the program can fail to give a key, and shows when a key supplied by
// the job may stand in for it.
TEST_F(WifiNormalisationTest, KeyFromWpaPassphraseOrRefused) {
    const std::string key = kKey;
    struct Case {
        std::string ssid, psk, error, kept_psk;
    };
    // A failing program or a key line without a usable value is an error. If there is no key line
    // at all, the job's own key is kept where one was given; without it the network is refused
    // with a different message.
    const Case cases[] = {
        {"home", "", "", key},
        {"home", "old-key", "", key},  // the computed key replaces the given one
        {"silent", "", "Wifi 'silent' Not able to generate WPA KEY", ""},
        {"odd", "", "Wifi 'odd' Not able to generate WPA KEY", ""},
        {"nokey", "", "Wifi 'nokey' Not able to generate and read WPA KEY", ""},
        {"given", "job-key", "", "job-key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ssid);
        // Clears the recorded calls too, so that exactly one call per row can be required below.
        kelposmgr::testing::ResetFakes();
        ScriptDefault("wpa_passphrase", "\tpsk=" + key + "\n", 0);
        // Answers for exact arguments take precedence over the default set just before, so "home"
        // and the other names get different results.
        ScriptProgram("wpa_passphrase", {"silent", "password1"}, "", 1, "error\n");
        ScriptProgram("wpa_passphrase", {"odd", "password1"}, "\tpsk=a=b\n", 0);
        ScriptProgram("wpa_passphrase", {"nokey", "password1"}, "no key here\n", 0);
        ScriptProgram("wpa_passphrase", {"given", "password1"}, "no key here\n", 0);
        kelpos::APIWifi wifi;
        wifi.SSID = c.ssid;
        wifi.Password = "password1";
        wifi.Psk = c.psk;
        EXPECT_EQ(managersystem::patchwifipassword(wifi).message(), c.error);
        EXPECT_EQ(Calls("wpa_passphrase"), (std::vector<Strings>{{c.ssid, "password1"}}));
        // After an error only the message is checked, as the caller drops such a network.
        if (c.error.empty()) {
            EXPECT_EQ(wifi.Psk, c.kept_psk);
            EXPECT_EQ(wifi.Security, "WPA-WPA2");
        }
    }
}

// UpdateDeviceNetwork against the supplicant paths of the sandbox.
class DeviceNetworkTest : public WifiNormalisationTest {
  protected:
    // The country is the same in all jobs made here, so a difference between two updates comes
    // from the list of networks.
    static tavrikdevice::APISystemNetwork Job(std::vector<tavrikdevice::APIWifi> list) {
        tavrikdevice::APISystemNetwork job;
        job.WifiCountry = "DE";
        job.WifiNetworks = std::move(list);
        return job;
    }
    // Runs UpdateDeviceNetwork; returns what it printed.
    std::string Update(const tavrikdevice::APISystemNetwork& job, Strings& failures,
                       std::string& error) {
        ::testing::internal::CaptureStdout();
        // The error message is returned through the parameter, and failures is a list the caller
        // passes in. The two are compared separately because not every error is entered in the
        // list.
        error = config::UpdateDeviceNetwork(job, config_, failures).message();
        return ::testing::internal::GetCapturedStdout();
    }
    kelpos::APIKelpOSConfig config_ = DeviceConfig();
};

TEST_F(DeviceNetworkTest, RaspbianWritesTheSupplicantOnlyWhenNetworksChange) {
    config_.Api_Project_OS = "raspbian";
    // One protected network with a priority and one open network, so both forms of a supplicant
    // entry are produced.
    const auto job = Job({JobWifi("home", "password1", "", 2), JobWifi("guest", "")});
    Strings failures;
    std::string error;
    std::string printed = Update(job, failures, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(failures, Strings{});
    EXPECT_THAT(
        printed,
        HasSubstr("Update Network: new network configuration scheduleted to be deployed\n"));
    // An open network gets key_mgmt=NONE in place of a key, a priority of 0 is left out, and no
    // newline follows the last brace.
    const std::string supplicant =
        "country=DE\nctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\n"
        "\nnetwork={\n\tssid=\"home\"\n\tpsk=" +
        std::string(kKey) + "\n\tpriority=2\n}\nnetwork={\n\tssid=\"guest\"\n\tkey_mgmt=NONE\n}";
    // The same text goes to the system's file and to the copy on the boot partition.
    EXPECT_EQ(Read(paths::kWpaSupplicant), supplicant);
    EXPECT_EQ(Read(paths::kBootWpaSupplicant), supplicant);
    // The output announces the new configuration but must not reveal the passphrase.
    EXPECT_THAT(printed, Not(HasSubstr("password1")));
    ASSERT_TRUE(config_.System_Network.WifiNetworks);
    EXPECT_EQ(config_.System_Network.WifiNetworks->size(), 2u);

    // the same networks again: nothing written
    fs::remove(paths::kWpaSupplicant);
    // Removing the file first makes a rewrite visible: if the unchanged job wrote anything, the
    // file would exist again.
    printed = Update(job, failures, error);
    EXPECT_EQ(printed, "Update Network: nothing to do same configuration\n");
    EXPECT_EQ(error, "");
    EXPECT_FALSE(fs::exists(paths::kWpaSupplicant));

    // a supplicant file that cannot be replaced is a failure
    fs::create_directories(paths::kWpaSupplicant);
    // Emptied so that the comparison below sees just the failure of this update.
    failures.clear();
    printed = Update(Job({JobWifi("other", "")}), failures, error);
    EXPECT_NE(error, "");
    // A write error is reported both as the returned error and as an entry in the list of
    // failures.
    EXPECT_EQ(failures, Strings{error});
    EXPECT_THAT(printed, HasSubstr("Setting up Network Configuration failed: " + error + "\n"));
    EXPECT_EQ(config_.System_Network.WifiNetworks->at(0).SSID, "other");  // still recorded
}

// On these systems nothing can be deployed, but the networks are still normalised and stored, key
// included. The error is returned without being entered in failures, unlike a failed write on
// raspbian.
TEST_F(DeviceNetworkTest, OtherOSesRecordTheNetworksOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"debian", "Failed: OS 'debian' not supported"},
        {"kelpos", "Failed: OS 'kelpos' not supported"},
        {"ubuntu", "failed OS 'ubuntu' is not supported"},
    };
    for (const auto& [os, message] : cases) {
        SCOPED_TRACE(os);
        // The previous row has stored the same network. Without a fresh configuration the next
        // update would find nothing to do and report no error.
        config_ = DeviceConfig();
        config_.Api_Project_OS = os;
        Strings failures;
        std::string error;
        const std::string printed = Update(Job({JobWifi("home", "password1")}), failures, error);
        EXPECT_EQ(error, message);
        EXPECT_EQ(failures, Strings{});
        EXPECT_EQ(printed, "Setting up Network Configuration failed: " + message + "\n");
        ASSERT_TRUE(config_.System_Network.WifiNetworks);
        EXPECT_EQ(Summary(config_.System_Network.WifiNetworks->at(0)),
                  "home WPA-WPA2 password1 " + std::string(kKey) + " 0");
        EXPECT_FALSE(fs::exists(paths::kWpaSupplicant));
        EXPECT_FALSE(fs::exists(paths::kBootWpaSupplicant));
    }
}

TEST_F(DeviceNetworkTest, ListsOutsideOneToFiveLeaveTheNetworksAlone) {
    config_.Api_Project_OS = "raspbian";
    // One stored network with a known name, so that clearing or replacing the list would show up
    // in the comparison with the copy.
    config_.System_Network.WifiNetworks = std::vector<kelpos::APIWifi>(1);
    config_.System_Network.WifiNetworks->at(0).SSID = "before";
    const auto before = config_.System_Network;
    std::vector<tavrikdevice::APIWifi> six;
    // All six are valid open networks with different names, so the number alone is the reason for
    // refusing them.
    for (int i = 0; i < 6; ++i) six.push_back(JobWifi("n" + std::to_string(i), ""));
    const std::string too_many = "ignoring Wifi Networks, max length is 5 networks";
    struct Case {
        std::string name;
        std::vector<tavrikdevice::APIWifi> list;
        std::string error;
    };
    // A list whose single entry has an empty or "N/A" SSID counts as no list at all: it gives no
    // error and does not delete the stored networks.
    const Case cases[] = {
        {"none", {}, ""},
        {"single empty SSID", {JobWifi("", "password1")}, ""},
        {"single N/A", {JobWifi("N/A", "")}, ""},
        {"six", six, too_many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Strings failures;
        std::string error;
        // Nothing is printed even when the list is too long; that error shows in the result and in
        // failures only.
        EXPECT_EQ(Update(Job(c.list), failures, error), "");
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(failures, c.error.empty() ? Strings{} : Strings{c.error});
        EXPECT_EQ(config_.System_Network, before);
    }
    // None of these lists gets as far as computing a key, although one entry has a valid password,
    // and no supplicant file is written on raspbian either.
    EXPECT_TRUE(Calls("wpa_passphrase").empty());
    EXPECT_FALSE(fs::exists(paths::kWpaSupplicant));
}

}  // namespace
}  // namespace kelposmgr::manageractions::testing
