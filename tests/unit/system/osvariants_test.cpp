/*
 * Checks what the OS-dependent functions write, print and return for Wi-Fi setup, network
 * reconfiguration and LED blinking. The text and dispatch tests run anywhere, while those based on
 * SandboxVariants change real system paths and are skipped outside the sandbox. Blinking is
 * started by BlinkLeds but goes on as a background task, so those tests create a fake clock first,
 * start the blink, call tasks::WaitAll and only then look at files and recorded sleeps.
 */
#include "system/osvariants.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "support/fake_clock.hpp"
#include "support/fakes.hpp"

namespace kelposmgr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelpos::APIKelpOSConfig;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Both keys are 64 hex digits, the form that goes into the file without quotes. The second mixes
// upper and lower case to show that either is accepted and copied unchanged.
const std::string kPsk1 = "7d0b8e2f5c4a1b3d6e9f0a2c4b6d8e1f3a5c7b9d0e2f4a6c8b1d3e5f7a9c0b2d";
const std::string kPsk2 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// The defaults describe an open network with no stated security; a test sets only the fields it is
// about.
kelpos::APIWifi Wifi(std::string ssid, std::string password = "", std::string psk = "",
                     std::string security = "", int priority = 0, int scan = 0) {
    kelpos::APIWifi wifi;
    wifi.SSID = std::move(ssid);
    wifi.Password = std::move(password);
    wifi.Psk = std::move(psk);
    wifi.Security = std::move(security);
    wifi.Priority = priority;
    wifi.Scan_SSID = scan;
    return wifi;
}

// Passing {} gives a list that is present but empty, which is a different input from a
// default-constructed network whose list was never set.
kelpos::APISystemNetwork Network(std::string country, std::vector<kelpos::APIWifi> list) {
    kelpos::APISystemNetwork network;
    network.WifiCountry = std::move(country);
    network.WifiNetworks = std::move(list);
    return network;
}

APIKelpOSConfig Config(std::string os) {
    APIKelpOSConfig config;
    config.Api_Project_OS = std::move(os);
    config.Api_Device_Model = "Raspberry Pi 3 Model B Plus Rev 1.3";
    return config;
}

std::string Read(const std::string& path) {
    return files::ReadFile(path).value_or("<missing>");
}

// Includes the setuid, setgid and sticky bits. A missing file gives 0, which cannot be mistaken
// for the expected 0600.
unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// Tests that write the sandbox's /boot, /etc/wpa_supplicant and /sys/class/leds.
class SandboxVariants : public ::testing::Test {
  protected:
    // The skip returns before the reset, so outside the sandbox no system path is touched.
    // ResetSandbox reports a problem as text, and an empty string means success.
    void SetUp() override {
        if (!testing::InSandbox()) GTEST_SKIP() << "needs scripts/sandbox";
        ASSERT_EQ(testing::ResetSandbox(), "");
    }
};

// --- supplicant text ---

TEST(Supplicant, TextOfTheConfiguredNetworks) {
    // Six entries give four blocks in the same order, because the names "N/A" and "" are skipped.
    // Home gets its key but never its plain password, and WPA-WPA2 adds no key_mgmt line. Only
    // priorities above zero are written, so the -1 of Cafe and the 0 of Lab Net leave no line. The
    // accented name stays quoted as it is.
    const auto network = Network("GB", {
                                           Wifi("Home", "correct horse", kPsk1, "WPA-WPA2", 2, 1),
                                           Wifi("N/A", "ignored1", kPsk2),
                                           Wifi("Cafe", "", "", "NONE", -1),
                                           Wifi(""),
                                           Wifi("Lab Net", "", "", "", 0),
                                           Wifi("Café", "password", kPsk2, "WPA-WPA2", 1),
                                       });
    EXPECT_EQ(tavriksystem::BuildWpaSupplicantConfig(network).value(),
              "country=GB\n"
              "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\n"
              "update_config=1\n"
              "\nnetwork={\n\tssid=\"Home\"\n\tscan_ssid=1\n\tpsk=" +
                  kPsk1 +
                  "\n\tpriority=2\n}"
                  "\nnetwork={\n\tssid=\"Cafe\"\n\tkey_mgmt=NONE\n}"
                  "\nnetwork={\n\tssid=\"Lab Net\"\n}"
                  "\nnetwork={\n\tssid=\"Café\"\n\tpsk=" +
                  kPsk2 + "\n\tpriority=1\n}");
}

// Without networks the result is fully empty, without even the country and control lines, so a
// caller can tell that there is nothing to write.
TEST(Supplicant, NothingWithoutNetworks) {
    EXPECT_EQ(tavriksystem::BuildWpaSupplicantConfig(Network("GB", {})).value(), "");
    kelpos::APISystemNetwork absent;
    absent.WifiCountry = "GB";
    EXPECT_EQ(tavriksystem::BuildWpaSupplicantConfig(absent).value(), "");
}

// These values come from configuration and end up in a line-based file. An awkward network name is
// still usable in hex, so it is converted, whereas a bad country or key is refused with an error.
TEST(Supplicant, OutsideValuesCannotAddLinesToTheFile) {
    const std::string header =
        "ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\n";
    // In the hex rows each byte becomes two digits: the name starting with a, a quote and a line
    // break begins 61 22 0a. The key made of 63 hex digits and a line break has the right length
    // of 64, so it is refused for its content. A password without a key is also refused, although
    // a network with neither is accepted as open.
    struct Case {
        const char* what;
        kelpos::APISystemNetwork network;
        std::string text;   // expected text, when accepted
        std::string error;  // expected error, when refused
    } cases[] = {
        {"ssid with a line break is written in hex",
         Network("US", {Wifi("a\"\nctrl_interface=/tmp/x", "", "", "NONE")}),
         "country=US\n" + header +
             "\nnetwork={\n\tssid=61220a6374726c5f696e746572666163653d2f746d702f78\n"
             "\tkey_mgmt=NONE\n}",
         ""},
        {"ssid with a quote is written in hex", Network("US", {Wifi("say \"hi\"", "", "", "")}),
         "country=US\n" + header + "\nnetwork={\n\tssid=7361792022686922\n}", ""},
        {"ssid with # stays quoted", Network("US", {Wifi("#1 net", "", "", "")}),
         "country=US\n" + header + "\nnetwork={\n\tssid=\"#1 net\"\n}", ""},
        {"empty country leaves its line out", Network("", {Wifi("Home", "", "", "NONE")}),
         header + "\nnetwork={\n\tssid=\"Home\"\n\tkey_mgmt=NONE\n}", ""},
        {"country with a line break", Network("GB\nupdate_config=0", {Wifi("Home")}), "",
         "Wi-Fi country code must be two letters or digits"},
        {"country of three letters", Network("GBR", {Wifi("Home")}), "",
         "Wi-Fi country code must be two letters or digits"},
        {"psk with a line break",
         Network("GB", {Wifi("Home", "password", kPsk1.substr(0, 63) + "\n")}), "",
         "Wifi \"Home\" has no valid WPA key"},
        {"psk that is a passphrase", Network("GB", {Wifi("Home", "password", "password")}), "",
         "Wifi \"Home\" has no valid WPA key"},
        {"password without psk", Network("GB", {Wifi("Home", "password", "")}), "",
         "Wifi \"Home\" has no valid WPA key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto text = tavriksystem::BuildWpaSupplicantConfig(c.network);
        if (c.error.empty()) {
            // Must be fatal, because the next line dereferences the result.
            ASSERT_TRUE(text.has_value()) << text.error().message();
            EXPECT_EQ(*text, c.text);
        } else {
            ASSERT_FALSE(text.has_value());
            EXPECT_EQ(text.error().message(), c.error);
        }
    }
}

TEST_F(SandboxVariants, RaspbianWritesBothSupplicantFilesForRootOnly) {
    // The old file is longer than the new text and readable by everyone, so leftover bytes or a
    // kept 0644 mode would show in the checks below.
    ASSERT_FALSE(files::WriteFile(paths::kWpaSupplicant, std::string(4096, '#'), 0644));
    APIKelpOSConfig config = Config("raspbian");
    config.System_Network = Network("DE", {Wifi("Home", "correct horse", kPsk1, "WPA-WPA2")});
    const std::string expected =
        "country=DE\nctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev\nupdate_config=1\n"
        "\nnetwork={\n\tssid=\"Home\"\n\tpsk=" +
        kPsk1 + "\n}";
    CaptureStdout();
    EXPECT_FALSE(tavriksystem::SetupNetworkFromKelpOSConfig(config));
    EXPECT_EQ(GetCapturedStdout(), "");  // nothing about the keys is printed
    EXPECT_EQ(Read(paths::kWpaSupplicant), expected);
    EXPECT_EQ(Read(paths::kBootWpaSupplicant), expected);
    EXPECT_EQ(Mode(paths::kWpaSupplicant), 0600u);
    EXPECT_EQ(Mode(paths::kBootWpaSupplicant), 0600u);
    EXPECT_FALSE(fs::exists(std::string(paths::kWpaSupplicant) + ".tmp"));
}

// An absent and an empty list both count as success with nothing to do, while a bad country is an
// error. In all three cases the existing file keeps its content.
TEST_F(SandboxVariants, RaspbianLeavesTheFilesAloneWithoutNetworksOrWithBadValues) {
    ASSERT_FALSE(files::WriteFile(paths::kWpaSupplicant, "previous", 0600));
    APIKelpOSConfig config = Config("raspbian");
    EXPECT_FALSE(tavriksystem::SetupNetworkFromKelpOSConfig(config));  // absent list
    config.System_Network = Network("GB", {});
    EXPECT_FALSE(tavriksystem::SetupNetworkFromKelpOSConfig(config));
    // Two characters long but one of them is a line break, so a check on length alone would let it
    // through.
    config.System_Network = Network("G\n", {Wifi("Home", "", "", "NONE")});
    EXPECT_TRUE(tavriksystem::SetupNetworkFromKelpOSConfig(config));
    EXPECT_EQ(Read(paths::kWpaSupplicant), "previous");
    // The boot copy is missing too, which shows that the values are checked before either file is
    // written.
    EXPECT_FALSE(fs::exists(paths::kBootWpaSupplicant));
}

TEST_F(SandboxVariants, FailedSupplicantWriteIsReturned) {
    fs::remove_all(paths::kWpaSupplicant);
    // A plain file cannot be renamed over a directory, so the new text is written to its temporary
    // file and the last step fails.
    fs::create_directories(std::string(paths::kWpaSupplicant) + "/x");  // blocks the rename
    APIKelpOSConfig config = Config("raspbian");
    config.System_Network = Network("GB", {Wifi("Home", "", "", "NONE")});
    const Error err = tavriksystem::SetupNetworkFromKelpOSConfig(config);
    ASSERT_TRUE(err);
    // The temporary name has a variable part after ".tmp.", so the message is compared by its
    // start and its end.
    EXPECT_TRUE(err.message().starts_with("rename /etc/wpa_supplicant/wpa_supplicant.conf.tmp."));
    EXPECT_TRUE(
        err.message().ends_with(" /etc/wpa_supplicant/wpa_supplicant.conf: is a directory"));
    EXPECT_NE(Read(paths::kBootWpaSupplicant), "<missing>");  // best effort copy still made
}

// --- dispatch ---

TEST(Dispatch, OperationsByOSName) {
    // Being supported does not mean every operation works: debian and kelpos are accepted by
    // IsSupportedOS, yet their network calls return an error. Names are compared exactly, so
    // "Raspbian" with a capital letter is unknown.
    struct Case {
        const char* os;
        bool supported;
        std::string setup, reconfigure, update;  // "" where the variant runs
    } cases[] = {
        {"raspbian", true, "", "",
         "Failed OS 'raspbian' atomic updates not supported, use distro tools"},
        {"debian", true, "Failed: OS 'debian' not supported", "Failed: OS 'debian' not supported",
         "Failed OS 'debian' atomic updates not supported, use distro tools"},
        {"kelpos", true, "Failed: OS 'kelpos' not supported", "Failed: OS 'kelpos' not supported",
         "Failed OS 'kelpos' system updates not supported"},
        {"ubuntu", false, "Failed: OS 'ubuntu' not supported", "Failed: OS 'ubuntu' not supported",
         "Failed: OS 'ubuntu' not supported"},
        {"Raspbian", false, "Failed: OS 'Raspbian' not supported",
         "Failed: OS 'Raspbian' not supported", "Failed: OS 'Raspbian' not supported"},
        {"", false, "Failed: OS '' not supported", "Failed: OS '' not supported",
         "Failed: OS '' not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        const APIKelpOSConfig config = Config(c.os);  // no networks: setup writes nothing
        EXPECT_EQ(tavriksystem::IsSupportedOS(c.os), c.supported);
        EXPECT_EQ(tavriksystem::UpdateDeviceSystem(config).message(), c.update);
        EXPECT_EQ(tavriksystem::SetupNetworkFromKelpOSConfig(config).message(), c.setup);
        if (c.reconfigure.empty()) continue;  // raspbian runs wpa_cli: see below
        EXPECT_EQ(tavriksystem::ReconfigureNetwork(config).message(), c.reconfigure);
        // config's entry does nothing for an OS whose settings are not deployed
        EXPECT_EQ(managersystem::ReconfigureNetwork(config).message(),
                  c.supported ? c.reconfigure : "");
    }
}

// --- network reconfiguration ---

TEST_F(SandboxVariants, ReconfigureAsksWpaSupplicantOnWifiInterfacesOnly) {
    testing::ScriptDefault("wpa_cli", "FAIL\n", 255);  // failures are ignored
    // The type text decides, not the name or the state: "Wi-Fi:Ethernet" counts as Wi-Fi even with
    // no address assigned, while plain "Ethernet" and an empty type are passed over.
    const std::vector<tavrikdevice::NetworkInterface> ifaces = {
        {"eth0", "b8:27:eb:00:00:01", {"192.168.1.23/24"}, "UP,MULTICAST,BROADCAST", "Ethernet"},
        {"wlan0", "b8:27:eb:00:00:02", {}, "UP,MULTICAST,BROADCAST", "Wi-Fi:Ethernet"},
        {"tun0", "N/A", {}, "DOWN", ""},
    };
    CaptureStdout();
    tavriksystem::reconfigureWifiInterfaces("Raspberry Pi 4 Model B Rev 1.4", ifaces);
    EXPECT_EQ(GetCapturedStdout(),
              "Info: found 3 Network Interfaces on this device 'Raspberry Pi 4 Model B Rev 1.4'\n"
              "Info: trying to reconfigure Network Interface 'eth0', ignoring not a Wi-Fi "
              "Interface\n"
              "Info: trying to reconfigure WiFi Network Interface 'wlan0'\n"
              "Info: trying to reconfigure Network Interface 'tun0', ignoring not a Wi-Fi "
              "Interface\n");
    // Each recorded call is its argument list without the program name. One entry means that eth0
    // and tun0 caused no call at all.
    EXPECT_EQ(testing::Calls("wpa_cli"),
              (std::vector<std::vector<std::string>>{{"-i", "wlan0", "reconfigure"}}));

    CaptureStdout();
    tavriksystem::reconfigureWifiInterfaces("Pi", {});
    EXPECT_EQ(GetCapturedStdout(),
              "Info: unable to configure network, no Network Interfaces on this device 'Pi'");
}

// Uses the interfaces of the machine the test runs on, which differ from place to place, so only
// the start of the output is compared.
TEST_F(SandboxVariants, RaspbianReconfigurationSucceedsOnThisMachine) {
    CaptureStdout();
    EXPECT_FALSE(managersystem::ReconfigureNetwork(Config("raspbian")));
    EXPECT_TRUE(GetCapturedStdout().starts_with("Info: "));
}

// --- LEDs ---

// Notes the LED files at every pause of the blink loop.
class LedClock : public testing::FakeClock {
  public:
    // Reads the files before handing the pause on, so each entry shows the state the loop had just
    // written, such as "1/none" for lit with the trigger off.
    void Sleep(clock::Duration d) override {
        seen.push_back(Read(paths::kLed0Brightness) + "/" + Read(paths::kLed0Trigger));
        FakeClock::Sleep(d);
    }
    // Filled while the blink task runs, so read it only after tasks::WaitAll.
    std::vector<std::string> seen;
};

class Leds : public SandboxVariants {
  protected:
    void SetUp() override {
        SandboxVariants::SetUp();
        // A skip in the base SetUp leaves only that function, so without this check the code would
        // go on to write under /sys outside the sandbox.
        if (!IsSkipped()) MakeLeds();
    }
    // Creates the LED files in the kernel's format, where the trigger file lists every choice and
    // puts the active one, here mmc0, in brackets. It can be called again to bring back a file
    // that a test removed.
    static void MakeLeds() {
        fs::create_directories("/sys/class/leds/led0");
        ASSERT_FALSE(files::WriteFile(paths::kLed0Brightness, "0", 0644));
        ASSERT_FALSE(files::WriteFile(
            paths::kLed0Trigger, "none rc-feedback kbd-scrolllock [mmc0] timer oneshot heartbeat\n",
            0644));
    }
};

// The call returns the LED name while the blinking itself is left to a task. Each round writes 1
// and waits 1000 ms, then writes 0 and waits 500 ms, so five rounds take 5 * 1.5 s = 7.5 s of fake
// time.
TEST_F(Leds, BlinksFiveTimesAndRestoresTheTrigger) {
    LedClock clock;
    const auto [led, err] =
        managersystem::BlinkLeds("Raspberry Pi 3 Model B Plus Rev 1.3", "raspbian");
    tasks::WaitAll();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(led, "led0");
    std::vector<std::string> seen;
    std::vector<clock::Duration> sleeps;
    for (int i = 0; i < 5; ++i) {
        seen.insert(seen.end(), {"1/none", "0/none"});
        sleeps.insert(sleeps.end(), {1000ms, 500ms});
    }
    EXPECT_EQ(clock.seen, seen);
    EXPECT_EQ(clock.Sleeps(), sleeps);  // 7.5 s in all
    // The name is written back without its brackets, as the kernel expects when a trigger is
    // selected.
    EXPECT_EQ(Read(paths::kLed0Trigger), "mmc0");
}

TEST_F(Leds, WithoutABracketedTriggerTheLedStaysOnNone) {
    // The closing bracket comes before the opening one, so no bracketed name can be read and there
    // is nothing to restore. The LED still blinks, with 5 * 2 = 10 pauses.
    ASSERT_FALSE(files::WriteFile(paths::kLed0Trigger, "none mmc0] [timer", 0644));
    testing::FakeClock clock;
    EXPECT_EQ(tavriksystem::BlinkLeds("Raspberry Pi 4", "kelpos").first, "led0");
    tasks::WaitAll();
    EXPECT_EQ(Read(paths::kLed0Trigger), "none");
    EXPECT_EQ(clock.Sleeps().size(), 10u);
}

// Requests are refused before any blinking starts. The model is checked first, then the OS, then
// the files. The LED check has its own OS list: ubuntu passes it and fails only on the missing
// trigger, although IsSupportedOS rejects that name.
TEST_F(Leds, RefusedRequestsTouchNothing) {
    struct Case {
        const char* model;
        const char* os;
        const char* remove;  // LED file missing for this case
        std::string error;
    } cases[] = {
        {"Intel(R) Core(TM) i5", "debian", nullptr, "Device Model 'Intel' not supported"},
        {"", "debian", nullptr, "Operation Not Supported unrecognized device"},
        {"Beagle", "debian", nullptr, "Operation Not Supported unrecognized device"},
        {"Raspberry Pi 4 Model B", "fedora", nullptr, "OS 'fedora' not supported"},
        {"Raspberry Pi 4 Model B", "debian", paths::kLed0Brightness,
         "Led 'led0' can not be blinked: no such file or directory"},
        {"Raspberry Pi 4 Model B", "ubuntu", paths::kLed0Trigger,
         "file '/sys/class/leds/led0/trigger': open /sys/class/leds/led0/trigger: no such file "
         "or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Builds both files anew for each row, because an earlier row may have deleted one.
        MakeLeds();
        if (c.remove) fs::remove(c.remove);
        testing::FakeClock clock;
        const auto [led, err] = managersystem::BlinkLeds(c.model, c.os);
        tasks::WaitAll();
        EXPECT_EQ(led, "");
        EXPECT_EQ(err.message(), c.error);
        // No recorded pause means the blink loop never ran.
        EXPECT_TRUE(clock.Sleeps().empty());
        // Rows that delete a file are left out here, since the brightness file may be the one that
        // is gone.
        if (!c.remove) {
            EXPECT_EQ(Read(paths::kLed0Brightness), "0");
        }
    }
    EXPECT_EQ(tavriksystem::BlinkLeds("Intel", "debian").second.message(),
              "Device Model 'Intel' not supported");
}

TEST_F(Leds, FailedBrightnessWriteEndsTheLoopWithoutRestoring) {
    fs::remove(paths::kLed0Brightness);
    fs::create_directory(paths::kLed0Brightness);  // writable, yet cannot be written as a file
    testing::FakeClock clock;
    CaptureStdout();
    // The call itself succeeds, because the path exists and the failing write happens later in the
    // task. That error can only be printed, so the output is collected after WaitAll.
    EXPECT_FALSE(tavriksystem::BlinkLeds("Raspberry Pi 4", "debian").second);
    tasks::WaitAll();
    EXPECT_EQ(GetCapturedStdout(),
              "Error: blink-leds file '/sys/class/leds/led0/brightness': open "
              "/sys/class/leds/led0/brightness: is a directory");
    // The trigger was switched to none before the first brightness write and stays there, as the
    // loop ends without putting mmc0 back.
    EXPECT_EQ(Read(paths::kLed0Trigger), "none");
    EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(Leds, BlinkLoopWithOtherTimes) {
    testing::FakeClock clock;
    CaptureStdout();
    // Called directly, the loop runs in this thread, so no WaitAll is needed. The 250 ms argument
    // sets only the lit pause; the dark pause stays at 500 ms, which gives 250, 500, 250, 500 for
    // two rounds.
    tavriksystem::blinkleds(paths::kLed0Trigger, paths::kLed0Brightness, "255", "0", 250ms, 2,
                            "heartbeat");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(clock.Sleeps(), (std::vector<clock::Duration>{250ms, 500ms, 250ms, 500ms}));
    EXPECT_EQ(Read(paths::kLed0Trigger), "heartbeat");

    fs::remove(paths::kLed0Trigger);
    // With a directory in place of the trigger file the round completes normally and only the
    // final restore fails, which is reported with the name it tried to write.
    fs::create_directory(paths::kLed0Trigger);
    CaptureStdout();
    tavriksystem::blinkleds(paths::kLed0Trigger, paths::kLed0Brightness, "1", "0", 1s, 1, "mmc0");
    EXPECT_EQ(GetCapturedStdout(),
              "Error: blink-leds restore trigger 'mmc0' - file '/sys/class/leds/led0/trigger': "
              "open /sys/class/leds/led0/trigger: is a directory");
}

}  // namespace
}  // namespace kelposmgr
