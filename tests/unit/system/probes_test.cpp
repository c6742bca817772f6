/*
 * Checks how the system probes turn program output and kernel files into routes, interfaces, Wi-Fi
 * links, CPU facts, a settings snapshot and identity values. Parser tests feed recorded or literal
 * text straight to the parse functions. Tests based on SandboxProbes script fake programs such as
 * ip, iw, uname and systemctl, then check the result, the printed messages and sometimes the
 * recorded calls. Messages on stdout are part of the expected behaviour, so many tests open a
 * capture right before a probe runs and read it right after. Probes that take a path argument are
 * pointed at recorded data or at a scratch directory instead of the real kernel files.
 */
#include "system/probes.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "support/fake_clock.hpp"
#include "support/fakes.hpp"
#include "system/exec.hpp"

namespace kelposmgr {
namespace {

namespace fs = std::filesystem;
using tavrikdevice::APISystemSettings;
using tavrikdevice::APIWifi;
using tavrikdevice::NetworkInterface;
using tavrikdevice::NetworkRoute;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Recorded program outputs and kernel files.
std::string DataPath(const std::string& name) {
    // __FILE__ may be relative to the build (ccache rewrites paths)
    return (fs::path(KELPOS_SOURCE_DIR) / "tests/unit/system/data" / name).string();
}
// A file that can't be read fails the test by name but still yields an empty string, so the caller
// runs on and may report further mismatches that follow from the first.
std::string Data(const std::string& name) {
    auto text = files::ReadFile(DataPath(name));
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or("");
}

// A scratch directory under /tmp, removed with the object.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in this buffer, so path_ is taken from it after
        // the call has succeeded.
        std::string tmpl = (fs::temp_directory_path() / "kelpos-probes-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() { fs::remove_all(path_); }
    // The name may contain directories, as in "eth0/type", which lets a test build a small
    // sysfs-like tree. The full path is returned so it can be handed to a probe or matched in a
    // message.
    std::string Write(const std::string& name, std::string_view text) const {
        const fs::path path = path_ / name;
        fs::create_directories(path.parent_path());
        EXPECT_FALSE(files::WriteFile(path.string(), text, 0644));
        return path.string();
    }
    std::string Path(const std::string& name) const { return (path_ / name).string(); }
    std::string Dir() const { return path_.string(); }

  private:
    fs::path path_;
};

// Tests that run the fake system programs or read the sandbox's paths.
class SandboxProbes : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so outside the sandbox neither the reset nor the test
        // body runs.
        if (!testing::InSandbox()) GTEST_SKIP() << "needs scripts/sandbox";
        testing::ResetFakes();
    }
};

// Sets PATH for the life of the object.
class ScopedPath {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // need not survive a change to the variable.
    explicit ScopedPath(const char* value) : old_(std::getenv("PATH")) {
        ::setenv("PATH", value, 1);
    }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

  private:
    std::string old_;
};

// --- routes ---

TEST(Routes, RecordedOutputOfARaspberryPi) {
    const std::vector<NetworkRoute> expected = {
        {"eth0", "default", "192.168.1.1", 202},     {"wlan0", "default", "192.168.1.1", 303},
        {"docker0", "172.17.0.0/16", "0.0.0.0", 0},  {"eth0", "192.168.1.0/24", "0.0.0.0", 202},
        {"wlan0", "192.168.1.0/24", "0.0.0.0", 303},
    };
    EXPECT_EQ(tavriksystem::ParseRoutes(Data("ip_route_show_pi.txt")), expected);
}

TEST(Routes, OddLinesAreDroppedOrFilledWithDefaults) {
    // Lines of four words or fewer go; a bad metric is 0; the last keyword wins; a keyword
    // at the end of the line is ignored.
    const std::vector<NetworkRoute> expected = {
        {"tun0", "10.2.0.0/16", "10.9.9.9", 0},
        {"eth1", "10.3.0.0/16", "10.0.0.2", 8},
        {"N/A", "10.4.0.0/16", "0.0.0.0", 0},
        {"eth0", "10.5.0.0/16", "0.0.0.0", 0},
    };
    EXPECT_EQ(tavriksystem::ParseRoutes(Data("ip_route_show_odd.txt")), expected);
    // The parser returns an empty list for empty text. The "N/A" placeholder comes from
    // GetDeviceRoutes, when running the program fails.
    EXPECT_TRUE(tavriksystem::ParseRoutes("").empty());
}

// Separates three outcomes: parsed routes, a successful run without output, which gives an empty
// list, and a failed run, which gives exactly one placeholder entry.
TEST_F(SandboxProbes, RoutesFromIpOrOnePlaceholder) {
    const NetworkRoute placeholder{"N/A", "N/A", "N/A", 0};
    testing::ScriptProgram("ip", {"route", "show"}, Data("ip_route_show_pi.txt"), 0);
    EXPECT_EQ(tavriksystem::GetDeviceRoutes().size(), 5u);
    EXPECT_EQ(testing::Calls("ip"), (std::vector<std::vector<std::string>>{{"route", "show"}}));

    // Scripting the same arguments again replaces the earlier answer, so each step of this test
    // sets up its own reply.
    testing::ScriptProgram("ip", {"route", "show"}, "", 0);
    EXPECT_TRUE(tavriksystem::GetDeviceRoutes().empty());

    // The output holds a route line, yet exit status 2 makes the probe discard it and return the
    // placeholder. GetWifiNetworkInfo does the opposite and keeps output from a failed run.
    testing::ScriptProgram("ip", {"route", "show"}, "default via 10.0.0.1 dev eth0 x\n", 2,
                           "RTNETLINK answers: Operation not permitted\n");
    CaptureStdout();
    EXPECT_EQ(tavriksystem::GetDeviceRoutes(), std::vector<NetworkRoute>{placeholder});
    EXPECT_EQ(GetCapturedStdout(), "Error: failed to get Network routes: exit status 2\n");

    // From here to the end of the test no program can be found through PATH, so the failure is in
    // starting ip rather than in its exit status. The result is the same placeholder with a
    // different message.
    ScopedPath no_programs("/nonexistent");
    CaptureStdout();
    EXPECT_EQ(tavriksystem::GetDeviceRoutes(), std::vector<NetworkRoute>{placeholder});
    EXPECT_EQ(GetCapturedStdout(),
              "Error: failed to get Network routes: exec: \"ip\": executable file not found in "
              "$PATH\n");
}

// --- interfaces ---

TEST(Interfaces, FlagsText) {
    // The names come out in a fixed order, with MULTICAST ahead of BROADCAST, and IFF_RUNNING is
    // not shown. Without IFF_UP the text is just "DOWN", whatever other flags are set.
    const std::pair<unsigned, std::string> cases[] = {
        {IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING, "UP,MULTICAST,BROADCAST"},
        {IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST, "UP,MULTICAST,POINTOPOINT"},
        {IFF_UP, "UP"},
        {IFF_BROADCAST | IFF_MULTICAST | IFF_POINTOPOINT, "DOWN"},
        {0, "DOWN"},
    };
    for (const auto& [flags, text] : cases) EXPECT_EQ(tavriksystem::FlagsText(flags), text);
}

TEST(Interfaces, HardwareAddressText) {
    const std::vector<uint8_t> mac = {0xb8, 0x27, 0xeb, 0x4a, 0x10, 0x7e};
    // InfiniBand addresses have 20 bytes, so the text can't assume six. The value 0x8 also shows
    // that each byte is padded to two digits.
    const std::vector<uint8_t> infiniband(20, 0x8);
    EXPECT_EQ(tavriksystem::HardwareAddrText(mac), "b8:27:eb:4a:10:7e");
    EXPECT_EQ(tavriksystem::HardwareAddrText(infiniband),
              "08:08:08:08:08:08:08:08:08:08:08:08:08:08:08:08:08:08:08:08");
    // An empty address and one made only of zero bytes both count as having no address.
    EXPECT_EQ(tavriksystem::HardwareAddrText({}), "N/A");
    EXPECT_EQ(tavriksystem::HardwareAddrText(std::vector<uint8_t>(4, 0)), "N/A");
}

TEST(Interfaces, TypeFromSysClassNet) {
    // Stands in for /sys/class/net. eth0 and wlan0 have the same type number, and the phy80211
    // directory alone adds the "Wi-Fi:" prefix. The type of tun0 is a valid number without a name,
    // so it gives empty text and no message. For odd0 the newline is stripped but the space stays,
    // which makes the conversion fail. gone0 is deliberately not created.
    TempDir net;
    net.Write("eth0/type", "1\n");
    net.Write("wlan0/type", "1\n");
    fs::create_directories(net.Path("wlan0/phy80211"));
    net.Write("tun0/type", "65534\n");
    net.Write("odd0/type", "1 \n");
    struct Case {
        std::string name, type, printed;
    } cases[] = {
        {"eth0", "Ethernet", ""},
        {"wlan0", "Wi-Fi:Ethernet", ""},
        {"tun0", "", ""},
        {"odd0", "",
         "Error: failed to convert iface 'odd0' info: strconv.Atoi: parsing \"1 \": invalid "
         "syntax\n"},
        {"gone0", "",
         "Error: failed to read file '" + net.Path("gone0/type") + "': open " +
             net.Path("gone0/type") + ": no such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing inside the loop ties each message to its own interface, and the cases that
        // expect no message prove the probe stayed silent.
        CaptureStdout();
        EXPECT_EQ(tavriksystem::getIfaceType(c.name, net.Dir()), c.type);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
    }
}

// The real interfaces differ between machines, so this checks properties that hold anywhere
// instead of a fixed list.
TEST_F(SandboxProbes, InterfacesOfThisMachineWithoutLoopback) {
    auto ifaces = tavriksystem::ListDeviceIfaces();
    ASSERT_TRUE(ifaces.has_value()) << ifaces.error().message();
    for (const NetworkInterface& iface : *ifaces) {
        SCOPED_TRACE(iface.Name);
        EXPECT_NE(iface.Name, "lo");
        // if_nametoindex returns 0 for an unknown name, so a nonzero index confirms that the
        // kernel knows this interface.
        EXPECT_NE(::if_nametoindex(iface.Name.c_str()), 0u);
        EXPECT_TRUE(iface.Flags == "DOWN" || iface.Flags.starts_with("UP")) << iface.Flags;
        for (const std::string& addr : iface.Addrs) EXPECT_NE(addr.find('/'), std::string::npos);
    }
}

// --- Wi-Fi ---

TEST(Wifi, ConnectedLinkFromRecordedOutput) {
    // The byte counters and the bit rate are kept as text with their units. The signal is the one
    // value converted to a number.
    APIWifi expected;
    expected.BSS = "b8:27:eb:4a:10:7e";
    expected.Associated = "true";
    expected.SSID = "HomeNet";  // cut at the first space
    expected.RxRateS = "1843902 bytes";
    expected.TxRateS = "204517 bytes";
    expected.Signal_Quality = 100;
    expected.TxBitrate = "72.2 MBit/s";
    EXPECT_EQ(tavriksystem::ParseIwLink(Data("iw_link_connected.txt")), expected);
}

TEST(Wifi, NotConnectedEmptyOrTruncatedOutput) {
    EXPECT_EQ(tavriksystem::ParseIwLink(Data("iw_link_not_connected.txt")), std::nullopt);
    EXPECT_EQ(tavriksystem::ParseIwLink(""), std::nullopt);
    // The first line decides whether there is a link. Here it is empty, so the "Connected to" on
    // the second line does not count.
    EXPECT_EQ(tavriksystem::ParseIwLink("\nConnected to aa:bb"), std::nullopt);
    // Keys without values and a non-numeric signal are skipped.
    APIWifi truncated;
    // The link still counts as associated although most of its details are missing, and the fields
    // not set here must keep their defaults.
    truncated.Associated = "true";
    truncated.RxRateS = "12 bytes";
    EXPECT_EQ(tavriksystem::ParseIwLink(Data("iw_link_truncated.txt")), truncated);
}

TEST(Wifi, SignalQualityIsTwiceDbmPlus100Clamped) {
    // The quality is 2 * (dBm + 100), held between 0 and 100: -80 gives 2 * 20 = 40, -45 gives 110
    // and is cut to 100, -110 gives -20 and is raised to 0. The two 19-digit values are the limits
    // of a 64-bit integer, where plain arithmetic on the formula would overflow, so the range has
    // to be handled before multiplying. "-8o" is not a number and leaves the quality at 0.
    const std::pair<const char*, uint32_t> cases[] = {
        {"-45", 100},
        {"-50", 100},
        {"-80", 40},
        {"-99", 2},
        {"-110", 0},
        {"-9223372036854775808", 0},
        {"9223372036854775807", 100},
        {"-8o", 0},
    };
    for (const auto& [dbm, quality] : cases) {
        SCOPED_TRACE(dbm);
        // The first line is needed for the text to count as a link at all; without it there would
        // be no result to read a signal from.
        auto wifi = tavriksystem::ParseIwLink(fmt::format("Connected to x\n\tsignal: {} dBm", dbm));
        ASSERT_TRUE(wifi.has_value());
        EXPECT_EQ(wifi->Signal_Quality, quality);
    }
}

TEST_F(SandboxProbes, WifiInfoFromIwEvenWhenItFails) {
    testing::ScriptProgram("iw", {"wlan0", "link"}, Data("iw_link_not_connected.txt"), 0);
    std::vector<APIWifi> networks;
    CaptureStdout();
    tavriksystem::GetWifiNetworkInfo("wlan0", networks);
    // Splitting at newlines leaves an empty last element after the final one, and that element
    // shows up as the space before the bracket.
    EXPECT_EQ(GetCapturedStdout(), "lines: [Not connected. ]\n");
    EXPECT_TRUE(networks.empty());

    // Output that came before the failure is still used.
    testing::ScriptProgram("iw", {"wlan1", "link"}, "Connected to 02:00:00:00:00:01\n", 1,
                           "command failed: No such device (-19)\n");
    CaptureStdout();
    tavriksystem::GetWifiNetworkInfo("wlan1", networks);
    // The failure, the program's error output and the parsed lines are reported in that order. The
    // error output ends with its own newline and the message adds another, hence the blank line.
    EXPECT_EQ(GetCapturedStdout(),
              "Error: reading Wi-Fi info of Interface 'wlan1' failed: exit status 1\n"
              "Error: reading Wi-Fi info of Interface 'wlan1' more errors: command failed: No "
              "such device (-19)\n\n"
              "lines: [Connected to 02:00:00:00:00:01 ]\n");
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].BSS, "02:00:00:00:00:01");
}

TEST_F(SandboxProbes, ConnectedWifiOfTheSnapshotsInterfaces) {
    testing::ScriptProgram("iw", {"wlan0", "link"}, Data("iw_link_connected.txt"), 0);
    APISystemSettings snapshot;
    // The fields are name, hardware address, addresses, flags and type. eth0 is present to show
    // that iw is not run for it.
    snapshot.Network_Interfaces = {{"eth0", "", {}, "UP", "Ethernet"},
                                   {"wlan0", "", {}, "UP", "Wi-Fi:Ethernet"}};
    CaptureStdout();
    tavriksystem::GetConnectedWiFisList(snapshot, DataPath("proc_net_wireless.txt"));
    const std::string printed = GetCapturedStdout();
    // Only the start is compared, because the rest repeats the recorded file and the lines read
    // from iw.
    EXPECT_TRUE(printed.starts_with("Vialble wireless info: [Inter-| sta-|")) << printed;
    // wlp2s0 is listed by the kernel but is not one of the snapshot's interfaces.
    EXPECT_EQ(testing::Calls("iw"), (std::vector<std::vector<std::string>>{{"wlan0", "link"}}));
    ASSERT_EQ(snapshot.System_Network.ConnectedWifiNetworks.size(), 1u);
    EXPECT_EQ(snapshot.System_Network.ConnectedWifiNetworks[0].SSID, "HomeNet");

    // Not connected: the list stays unset.
    testing::ScriptProgram("iw", {"wlan0", "link"}, "Not connected.\n", 0);
    // A fresh snapshot is needed because the first one already holds a network, which would hide a
    // wrongly added entry.
    APISystemSettings idle;
    idle.Network_Interfaces = snapshot.Network_Interfaces;
    CaptureStdout();
    tavriksystem::GetConnectedWiFisList(idle, DataPath("proc_net_wireless.txt"));
    // The text is of no interest, but the call ends the capture, and gtest allows one stdout
    // capture at a time.
    GetCapturedStdout();
    EXPECT_TRUE(idle.System_Network.ConnectedWifiNetworks.empty());
}

TEST_F(SandboxProbes, ConnectedWifiWithoutSourcesChangesNothing) {
    TempDir dir;
    // Has the two header lines of /proc/net/wireless and no interface rows, as on a machine
    // without an active wireless device.
    const std::string headers_only =
        dir.Write("wireless", "Inter-| sta-|   Quality\n face | tus | link level noise\n");
    const std::string missing = dir.Path("missing");
    APISystemSettings snapshot;
    // No interfaces: the file is not even read.
    CaptureStdout();
    // The path does not exist, so reading it would print an error. Empty output therefore proves
    // that the probe returned earlier.
    tavriksystem::GetConnectedWiFisList(snapshot, missing);
    EXPECT_EQ(GetCapturedStdout(), "");

    snapshot.Network_Interfaces = {{"wlan0", "", {}, "UP", "Wi-Fi:Ethernet"}};
    CaptureStdout();
    tavriksystem::GetConnectedWiFisList(snapshot, missing);
    EXPECT_EQ(GetCapturedStdout(), "Error: failed to read '" + missing + "': open " + missing +
                                       ": no such file or directory\n");
    CaptureStdout();
    tavriksystem::GetConnectedWiFisList(snapshot, headers_only);
    // Lines are joined with one space. The double space before "face" is that separator plus the
    // space the second header line starts with.
    EXPECT_EQ(GetCapturedStdout(),
              "Vialble wireless info: [Inter-| sta-|   Quality  face | tus "
              "| link level noise ]\n");
    // Covers all three calls above: without a matching interface row, iw must not be started.
    EXPECT_TRUE(testing::Calls("iw").empty());
    EXPECT_TRUE(snapshot.System_Network.ConnectedWifiNetworks.empty());
}

// --- CPU ---

TEST(Cpu, RecordedCpuInfo) {
    const tavrikdevice::StringMap pi = {{"model name", "ARMv7 Processor rev 4 (v7l)"},
                                        {"Hardware", "BCM2835"},
                                        {"Revision", "a020d3"},
                                        {"Serial", "00000000c5f2a9e1"}};
    EXPECT_EQ(tavriksystem::ParseCpuInfo(Data("cpuinfo_pi3bplus.txt")), pi);
    // Of the fields in the x86 recording only the model name is kept, so the other keys are absent
    // instead of being stored empty.
    const tavrikdevice::StringMap x86 = {
        {"model name", "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"}};
    EXPECT_EQ(tavriksystem::ParseCpuInfo(Data("cpuinfo_x86.txt")), x86);
}

TEST(Cpu, LastLineWinsAndValuesEndAtTheSecondColon) {
    // "first" is replaced by the later "second", which is also trimmed of its spaces. "hardware"
    // matches despite its lower case and is stored as "Hardware", and its value "a:b" ends at the
    // second colon, leaving "a". The line without a colon is ignored.
    const tavrikdevice::StringMap expected = {{"model name", "second"}, {"Hardware", "a"}};
    EXPECT_EQ(tavriksystem::ParseCpuInfo("model name : first\nno colon here\n"
                                         "model name\t:  second \nhardware: a:b\n"),
              expected);
}

TEST(Cpu, UnreadableOrEmptyFileLeavesCpuInfoUnset) {
    TempDir dir;
    const std::string empty = dir.Write("empty", "");
    // Text without any newline is treated like an empty file, even though this line would
    // otherwise parse.
    const std::string one_line = dir.Write("one", "model name : x");
    const std::string missing = dir.Path("missing");
    const std::pair<std::string, std::string> cases[] = {
        {empty, "Error: failed to read '" + empty + "' no content"},
        {one_line, "Error: failed to read '" + one_line + "' no content"},
        {missing, "Error: failed to read '" + missing + "': open " + missing +
                      ": no such file or directory"},
    };
    for (const auto& [path, printed] : cases) {
        APISystemSettings snapshot;
        CaptureStdout();
        tavriksystem::GetCpuInfo(snapshot, path);
        // These messages end without a newline, unlike those of the Wi-Fi and route probes.
        EXPECT_EQ(GetCapturedStdout(), printed);
        // In all three cases the map must stay empty, so a caller can tell unknown CPU data from
        // parsed data.
        EXPECT_TRUE(snapshot.Cpu_Info.empty());
    }
}

// --- the whole snapshot ---

TEST_F(SandboxProbes, SystemSettingsSnapshot) {
    testing::ScriptProgram("ip", {"route", "show"}, Data("ip_route_show_pi.txt"), 0);
    CaptureStdout();
    const APISystemSettings snapshot = tavriksystem::GetDeviceSystemSettings();
    GetCapturedStdout();
    EXPECT_EQ(snapshot.Network_Route, tavriksystem::ParseRoutes(Data("ip_route_show_pi.txt")));
    // The interfaces are read a second time for the comparison, which holds as long as they don't
    // change between the two calls.
    EXPECT_EQ(snapshot.Network_Interfaces, tavriksystem::ListDeviceIfaces().value());
    EXPECT_EQ(snapshot.Kernel_Boot_Args, "N/A");
}

// A result of 0 means no relevant difference and 1 means a difference. Interface flags count too,
// as the last case shows.
TEST(Compare, OnlyServersRouteInterfacesAndInterfaceAddressesCount) {
    // Every list has one element, so the cases can change element 0 directly and also test a
    // different count by adding or clearing.
    APISystemSettings base;
    base.System_Dns_Servers = {"1.1.1.1"};
    base.System_Ntp_Servers = {"pool.ntp.org"};
    base.Network_Route = {{"eth0", "default", "192.168.1.1", 202}};
    base.Network_Interfaces = {
        {"eth0", "b8:27:eb:4a:10:7e", {"192.168.1.23/24"}, "UP,BROADCAST", "Ethernet"}};

    // Each change is a lambda without captures, which converts to a plain function pointer, and it
    // edits a copy of the base snapshot.
    struct Case {
        const char* what;
        void (*change)(APISystemSettings&);
        int result;
    } cases[] = {
        {"nothing", [](APISystemSettings&) {}, 0},
        {"gateway", [](APISystemSettings& s) { s.Network_Route[0].Gateway = "10.0.0.1"; }, 0},
        {"metric and destination",
         [](APISystemSettings& s) {
             // Of a route, the interface name is compared, while gateway, metric and destination
             // may change without being noticed.
             s.Network_Route[0].Metric = 1;
             s.Network_Route[0].Destination = "10.0.0.0/8";
         },
         0},
        {"name, address, type",
         [](APISystemSettings& s) {
             // Interfaces are compared by addresses and flags, so renaming eth0 to end0 alone is
             // not a difference.
             s.Network_Interfaces[0].Name = "end0";
             s.Network_Interfaces[0].HardwareAddr = "N/A";
             s.Network_Interfaces[0].Type = "";
         },
         0},
        {"cpu and wifi",
         [](APISystemSettings& s) {
             s.Cpu_Info["Serial"] = "1";
             s.System_Network.ConnectedWifiNetworks.emplace_back();
         },
         0},
        {"route interface", [](APISystemSettings& s) { s.Network_Route[0].Iface = "wlan0"; }, 1},
        {"route count", [](APISystemSettings& s) { s.Network_Route.emplace_back(); }, 1},
        {"dns server", [](APISystemSettings& s) { s.System_Dns_Servers[0] = "8.8.8.8"; }, 1},
        {"ntp count", [](APISystemSettings& s) { s.System_Ntp_Servers.clear(); }, 1},
        {"interface count", [](APISystemSettings& s) { s.Network_Interfaces.emplace_back(); }, 1},
        {"address", [](APISystemSettings& s) { s.Network_Interfaces[0].Addrs[0] = "10.0.0.2/8"; },
         1},
        {"address count",
         [](APISystemSettings& s) { s.Network_Interfaces[0].Addrs.push_back("fe80::1/64"); }, 1},
        {"flags", [](APISystemSettings& s) { s.Network_Interfaces[0].Flags = "DOWN"; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        APISystemSettings other = base;
        c.change(other);
        EXPECT_EQ(tavriksystem::CompareDeviceSystemSettings(&base, &other), c.result);
        // Both orders are checked because a comparison that walks just one side's lists could miss
        // extra entries on the other.
        EXPECT_EQ(tavriksystem::CompareDeviceSystemSettings(&other, &base), c.result);
    }
    // A missing snapshot on either side counts as a difference, so no caller has to test for null
    // before comparing with a real one.
    EXPECT_EQ(tavriksystem::CompareDeviceSystemSettings(nullptr, &base), 1);
    EXPECT_EQ(tavriksystem::CompareDeviceSystemSettings(&base, nullptr), 1);
}

// --- identity facts ---

TEST(Identity, ShortModel) {
    // The result depends on the order of the substring checks. "3" is tried before "Zero", so
    // revision 1.3 turns a Zero into a 3 Model B, and "Zero" is tried before "2", so revision 1.2
    // does not turn it into a 2. "Raspberry" must match in case, while "intel" is accepted in
    // lower case. Reordering the checks changes these results.
    const std::pair<const char*, const char*> cases[] = {
        {"", "N/A"},
        {"N/A", "N/A"},
        {"Raspberry Pi 3 Model B Plus Rev 1.3", "Raspberry Pi 3 Model B+"},
        {"Raspberry Pi 3 Model A Plus Rev 1.0", "Raspberry Pi 3 Model A+"},
        {"Raspberry Pi 3 Model B Rev 1.2", "Raspberry Pi 3 Model B"},
        {"Raspberry Pi Zero W Rev 1.1", "Raspberry Pi Zero W (wireless LAN)"},
        {"Raspberry Pi Zero Rev 1.3", "Raspberry Pi 3 Model B"},  // "3" of the revision first
        {"Raspberry Pi Zero Rev 1.2", "Raspberry Pi Zero"},
        {"Raspberry Pi 4 Model B Rev 1.4", "Raspberry Pi 4"},
        {"Raspberry Pi 2 Model B Rev 1.1", "Raspberry Pi 2 Model B"},
        {"Raspberry Pi Model B Rev 1", "Raspberry Pi"},
        {"BCM2835 Raspberry Pi 4 Model B",
         "Raspberry Pi 4"},  // the "2" before "Raspberry" is not seen
        {"Intel(R) Core(TM) i5", "Intel"},
        {"Genuine intel NUC", "Intel"},
        {"QEMU Standard PC (i440FX + PIIX, 1996)", "QEMU"},
        {"ARM Juno development board", "ARM"},
        {"raspberry pi", "N/A"},
    };
    for (const auto& [model, short_model] : cases) {
        EXPECT_EQ(arch::GetDeviceShortModel(model), short_model) << model;
    }
}

TEST(Identity, Architecture) {
    // "x86_64 " with a trailing space is unknown, so the caller must trim the output of uname
    // first. armv8l is reported as arm64, the same as aarch64.
    const std::pair<const char*, const char*> cases[] = {
        {"", "N/A"},          {"armv7l", "ARMv7"}, {"ARMv6l", "ARMv6"}, {"armv8l", "arm64"},
        {"aarch64", "arm64"}, {"x86_64", "amd64"}, {"AMD64", "amd64"},  {"x86-64", "amd64"},
        {"i686", "x86"},      {"i386", "x86"},     {"x86_64 ", "N/A"},  {"mips", "N/A"},
    };
    for (const auto& [machine, name] : cases) {
        EXPECT_EQ(arch::ParseDeviceArch(machine), name) << machine;
    }
}

TEST(Identity, SystemdVersionFromTheFirstLine) {
    // The first line must start with lower-case "systemd", one space and a plain number. Two
    // spaces, a "v" before the number or an empty first line give -1.
    const std::pair<std::string, int> cases[] = {
        {Data("systemctl_version.txt"), 252},
        {"systemd 241 (241)\n+PAM", 241},
        {"systemd 241", 241},
        {"Systemd 241 (241)", -1},
        {"systemd  241 (241)", -1},
        {"systemd v241", -1},
        {"systemd", -1},
        {"", -1},
        {"\nsystemd 241", -1},
    };
    for (const auto& [output, version] : cases) {
        EXPECT_EQ(managersystem::ParseSystemdVersion(output), version) << output;
    }
}

TEST(Identity, UptimeSeconds) {
    // The fraction is cut off, not rounded, so 12345.67 gives 12345. A lone number without a
    // second field is rejected, as are a negative and a non-numeric first field.
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"12345.67 45678.90\n", 12345},
        {"12345.67 45678.90", 12345},
        {"42 1", 42},
        {"12345.67\n", std::nullopt},
        {"12345.67  45678.90\n\n", 12345},
        {"abc 1\n", std::nullopt},
        {"-5.0 1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(managersystem::ParseUptime(text), seconds) << text;
    }
}

TEST(Identity, UptimeIsAddedToNow) {
    // With the clock fixed, the sum is exact: 1700000000 plus the whole seconds of 100.99 is
    // 1700000100. A bad or missing file adds nothing and returns the current time itself.
    testing::FakeClock clock(1700000000);
    TempDir dir;
    EXPECT_EQ(managersystem::GetDeviceUptime(dir.Write("uptime", "100.99 50.00\n")), 1700000100);
    EXPECT_EQ(managersystem::GetDeviceUptime(dir.Write("bad", "x\n")), 1700000000);
    EXPECT_EQ(managersystem::GetDeviceUptime(dir.Path("missing")), 1700000000);
    // The clock is still fake here, so a larger result can only come from the seconds read from
    // the kernel.
    EXPECT_GT(managersystem::GetDeviceUptime(), 1700000000);  // the real /proc/uptime
}

TEST_F(SandboxProbes, CommandsRunThroughTheirCachedPaths) {
    testing::ScriptProgram("systemctl", {"--version"}, Data("systemctl_version.txt"), 0);
    // The leading space and the newline must both be trimmed from the kernel text. Replies are
    // chosen by the full argument list, so this call and the plain "-m" call don't interfere.
    testing::ScriptProgram("uname", {"-m", "-r", "-s"}, " Linux 6.1.21-v8+ aarch64\n", 0);
    testing::ScriptProgram("uname", {"-m"}, "armv7l\n", 0);
    EXPECT_EQ(managersystem::GetSystemdVersion(), 252);
    EXPECT_EQ(managersystem::GetKernelVersion(), "Linux 6.1.21-v8+ aarch64");
    EXPECT_EQ(managersystem::GetDeviceArch(), "ARMv7");

    // The same calls now fail, which shows that results are not kept from the first round. "Linux"
    // is printed but dropped because of the exit status. The fallbacks differ: -1 for systemd,
    // empty text for the kernel and "N/A" for the architecture.
    testing::ScriptProgram("systemctl", {"--version"}, "", 1);
    testing::ScriptProgram("uname", {"-m", "-r", "-s"}, "Linux", 1);
    testing::ScriptProgram("uname", {"-m"}, "", 1);
    EXPECT_EQ(managersystem::GetSystemdVersion(), -1);
    EXPECT_EQ(managersystem::GetKernelVersion(), "");
    EXPECT_EQ(managersystem::GetDeviceArch(), "N/A");
}

TEST_F(SandboxProbes, DeviceModelFileIsReturnedUnchanged) {
    // Clears anything an earlier run left behind, so that the missing-file case is really tested.
    fs::remove(paths::kDeviceModelFile);
    EXPECT_EQ(managersystem::ReadDeviceModel(), "N/A");
    fs::create_directories(fs::path(paths::kDeviceModelFile).parent_path());
    // The text has 30 characters and the length of 31 includes the final NUL. Without an explicit
    // length the string would end before it, and the test could not show that the probe keeps that
    // byte.
    const std::string model("Raspberry Pi 4 Model B Rev 1.4\0", 31);  // as the device tree has it
    ASSERT_FALSE(files::WriteFile(paths::kDeviceModelFile, model, 0644));
    EXPECT_EQ(managersystem::ReadDeviceModel(), model);
    // The path is shared by the whole sandbox, so the file is removed to keep later tests from
    // seeing this model.
    fs::remove(paths::kDeviceModelFile);
}

}  // namespace
}  // namespace kelposmgr
