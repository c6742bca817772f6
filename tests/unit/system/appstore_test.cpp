/*
 * Checks the state files kept in an app's slot and the status reports built from them and from
 * systemctl, against a real file system in the sandbox and a fake systemctl. A test lays out slots
 * and an active link under the store, scripts the replies systemctl will give, calls the code
 * under test, then compares the result, the printed complaints, the log of calls and the pauses
 * taken. The fixture empties the sandbox before each test and installs the fake clock after it.
 * The fakes answer by exact argument list, so the expected command lines are part of what is
 * tested.
 */
#include "system/appstore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "support/fake_clock.hpp"
#include "support/fakes.hpp"
#include "system/probes.hpp"

namespace kelposmgr::managersystem {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Calls;
using testing::ScriptProgram;

// The check of the .disabled file spells this number out as text, so the two have to change
// together.
constexpr int64_t kNow = 1700000000;
const std::string kStore = "/data/apps/store";

// A status display as systemd prints it, with the relative time on the third line.
constexpr const char* kWebDisplay =
    "\xe2\x97\x8f web.service - web\n"
    "     Loaded: loaded (/etc/systemd/system/web.service; enabled; preset: enabled)\n"
    "     Active: active (running) since Tue 2024-05-14 10:00:00 UTC; 3h 2min ago\n"
    "   Main PID: 812 (server)\n"
    "     CGroup: /system.slice/web.service\n"
    "             \xe2\x94\x94\xe2\x94\x80"
    "812 /bin/server\n"
    "\n"
    "May 14 10:00:00 dev systemd[1]: Started web.service - web.  \n";
// What the summary makes of the display above: each line loses its spaces at both ends, and the
// third line is cut at its semicolon, while the second keeps its own. The final newline of the
// display yields one more empty line, hence the last "\n". The literal is split before 812 because
// a hex escape takes in every hex digit that follows it, and would swallow the number.
constexpr const char* kWebSummary =
    "\xe2\x97\x8f web.service - web\n"
    "Loaded: loaded (/etc/systemd/system/web.service; enabled; preset: enabled)\n"
    "Active: active (running) since Tue 2024-05-14 10:00:00 UTC\n"
    "Main PID: 812 (server)\n"
    "CGroup: /system.slice/web.service\n"
    "\xe2\x94\x94\xe2\x94\x80"
    "812 /bin/server\n"
    "\n"
    "May 14 10:00:00 dev systemd[1]: Started web.service - web.\n"
    "\n";

// Every test starts from an empty /data and unscripted fakes, with a clock that never sleeps.
class AppStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs, with clock_
        // empty.
        if (!testing::InSandbox()) GTEST_SKIP() << "needs scripts/sandbox";
        ASSERT_EQ(testing::ResetSandbox(), "");
        ::umask(022);
        // Built in place because FakeClock registers its own address as the program's clock and
        // cannot be copied or moved. Coming last, it is not installed when the steps above skip or
        // fail.
        clock_.emplace(kNow);
    }
    // Destroying the fake gives the clock back, so nothing points at it once the fixture is gone.
    void TearDown() override { clock_.reset(); }

    // Makes the missing parent directories first, so a test can write straight into a slot it has
    // not created. The ASSERT leaves this helper alone: the calling test is marked failed but runs
    // on.
    static void Write(const std::string& path, std::string_view text) {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_FALSE(files::WriteFile(path, text, 0644)) << path;
    }
    // The marker stands in for a failed read, so a missing file shows up in a comparison as a
    // readable difference instead of ending the test.
    static std::string Read(const std::string& path) {
        return files::ReadFile(path).value_or("<missing>");
    }
    // Uses lstat, so a symbolic link is measured itself and not its target. A file that cannot be
    // examined gives 0, which matches no mode expected here.
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    }

    // An app whose active link points to slot A, holding the given state files.
    static std::string MakeApp(const std::string& name,
                               const std::map<std::string, std::string>& slot_files) {
        std::string root = kStore + "/" + name;
        // The closing slash serves twice: file names are appended directly to it, and the active
        // link's target keeps it, as in "/data/apps/store/web/A/".
        const std::string slot = root + "/A/";
        fs::create_directories(slot);
        for (const auto& [file, content] : slot_files) Write(slot + file, content);
        fs::create_directory_symlink(slot, root + "/.###current");
        return root;
    }
    // Unit names are quoted so that one such as "-Hroot@evil" is still a plain YAML key.
    // Manifest("web", {"api"}) gives name web, version 1.0 and one entry "api" whose command is
    // /bin/run.
    static std::string Manifest(const std::string& name, const std::vector<std::string>& units,
                                const std::string& version = "1.0") {
        std::string yaml = "name: " + name + "\nversion: " + version + "\napps:\n";
        for (const auto& unit : units) yaml += "  \"" + unit + "\":\n    command: /bin/run\n";
        return yaml;
    }
    // The rule matches these exact arguments. If the code asked in another form, the fake would
    // find no rule and answer with nothing, which reads as ERRORS.
    static void ScriptState(const std::string& unit, const std::string& state) {
        ScriptProgram("systemctl", {"show", "-p", "ActiveState", unit},
                      "ActiveState=" + state + "\n", 0);
    }
    // Exits with 3, as systemctl status does for a unit that is not running. The tests still
    // expect the full summary, so a non-zero exit must not discard the text.
    static void ScriptDisplay(const std::string& unit, const std::string& display) {
        ScriptProgram("systemctl", {"--no-pager", "-n", "10", "status", unit}, display, 3);
    }

    std::optional<testing::FakeClock> clock_;
};

TEST_F(AppStore, StateFilesRoundTripWithoutNewlines) {
    const std::string slot = kStore + "/web/A";
    fs::create_directories(slot);

    // Each file has its own answer when it is missing: a fixed text or 0 for most, while the
    // environment alone reports an error that names the path.
    EXPECT_EQ(ReadAppPreviousVersion(slot), "NO DEPLOYMENT");
    EXPECT_EQ(ReadAppFormat(slot), "N/A");
    EXPECT_EQ(ReadAppDeploymentDate(slot), 0);
    EXPECT_EQ(GenericReadFile(slot + "/.url", "N/A"), "N/A");
    EXPECT_EQ(ReadAppEnvironment(slot).error().message(),
              "open " + slot + "/.environment: no such file or directory");

    EXPECT_FALSE(WriteAppVersion(slot, "2.1"));
    EXPECT_FALSE(WriteAppFormat(slot, "compressed"));
    EXPECT_FALSE(WriteAppDeploymentDate(slot, 1715680000));
    EXPECT_FALSE(GenericWriteFile(slot + "/.previous_version", "2.0", 0644));
    // Holds an empty line and a value with an equals sign: the first must be skipped and the
    // second split at its first sign, so X reads back as "a=b".
    EXPECT_FALSE(WriteAppEnvironment(slot, "PORT=8080\nX=a=b\n\nAPI_PROJECT_ID=p1"));
    EXPECT_FALSE(WriteAppDisabledState(slot));

    EXPECT_EQ(Read(slot + "/.version"), "2.1");
    EXPECT_EQ(ReadAppFormat(slot), "compressed");
    EXPECT_EQ(Read(slot + "/.deployment_date"), "1715680000");
    EXPECT_EQ(ReadAppDeploymentDate(slot), 1715680000);
    EXPECT_EQ(ReadAppPreviousVersion(slot), "2.0");
    // The file holds the time of disabling, taken from the fake clock, which has not moved since
    // SetUp as nothing here pauses.
    EXPECT_EQ(Read(slot + "/.disabled"), "1700000000");
    EXPECT_EQ(*ReadAppEnvironment(slot),
              (StringMap{{"PORT", "8080"}, {"X", "a=b"}, {"API_PROJECT_ID", "p1"}}));
    for (const char* file :
         {".version", ".appformat", ".deployment_date", ".environment", ".disabled"}) {
        EXPECT_EQ(Mode(slot + "/" + file), 0644u) << file;
    }

    // rewritten whole, never appended
    EXPECT_FALSE(WriteAppVersion(slot, "3"));
    // The new text is shorter than the old "2.1" on purpose: a write over the old bytes without
    // truncation would leave "3.1".
    EXPECT_EQ(Read(slot + "/.version"), "3");

    EXPECT_FALSE(CleanAppDisabledState(slot));
    EXPECT_FALSE(files::Exists(slot + "/.disabled"));
    EXPECT_FALSE(CleanAppDisabledState(slot));  // already gone: still no error
}

TEST_F(AppStore, AStateFileWriteThatFailsOnAFullDiskLeavesTheOldContent) {
    const std::string slot = kStore + "/web/A";
    fs::create_directories(slot);
    // A small file system of its own over the slot lets the test fill a disk completely without
    // touching the rest of the sandbox.
    ASSERT_EQ(::mount("tmpfs", slot.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k"), 0)
        << ErrnoText(errno);
    // A failed ASSERT returns from the test at once, so the unmount sits in a destructor. The
    // object is declared before filler and so destroyed after it, when the descriptor on this file
    // system is already closed.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{slot};
    ASSERT_FALSE(WriteAppVersion(slot, "1.0"));
    ASSERT_FALSE(WriteAppEnvironment(slot, "PORT=80"));
    // the rest of the disk taken, to the last block
    files::Fd filler(::open((slot + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const std::string block(4096, 'x');
    // Ends when write returns -1. errno is checked straight after, before another call can change
    // it, to make sure that a full disk and not some other failure stopped the loop.
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);

    // Two blocks' worth of text, which cannot fit now that the last block is taken.
    const std::string longer(8192, '2');
    EXPECT_TRUE(WriteAppVersion(slot, longer));
    EXPECT_TRUE(WriteAppEnvironment(slot, "PORT=" + longer));
    // The old text survives only if the target is not truncated before the new content is known to
    // be stored. The three entries counted below are .version, .environment and filler, so a
    // leftover temporary file would make four.
    EXPECT_EQ(Read(slot + "/.version"), "1.0");
    EXPECT_EQ(Read(slot + "/.environment"), "PORT=80");
    // nothing of the failed attempts is left behind
    EXPECT_EQ(std::distance(fs::directory_iterator(slot), fs::directory_iterator()), 3);
}

// The whole text has to be one number: a leading space, a trailing newline, an exponent or a
// second sign gives 0, as does a value too large for 64 bits. One plus or minus sign is accepted.
// A malformed file thus reads the same as a missing one.
TEST_F(AppStore, DeploymentDateIsAWholeDecimalOrZero) {
    const std::string slot = kStore + "/web/A";
    const std::pair<std::string, int64_t> cases[] = {
        {"1715680000", 1715680000},
        {"4102444800", 4102444800},  // past 2038
        {"-5", -5},
        {"+7", 7},
        {"", 0},
        {"12\n", 0},
        {" 12", 0},
        {"1e3", 0},
        {"+-1", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& [text, want] : cases) {
        Write(slot + "/.deployment_date", text);
        EXPECT_EQ(ReadAppDeploymentDate(slot), want) << "'" << text << "'";
    }
    // The largest value of int64_t, to show that the upper end survives both formatting and
    // parsing.
    EXPECT_FALSE(WriteAppDeploymentDate(slot, 9223372036854775807));
    EXPECT_EQ(ReadAppDeploymentDate(slot), 9223372036854775807);
}

// A slot is the root directory of the app's own units, so its files may be anything.
TEST_F(AppStore, PlantedLinksFifosAndHugeFilesAreNotFollowedOrRead) {
    const std::string slot = kStore + "/web/A";
    fs::create_directories(slot);
    Write("/data/secret", "keep me");
    fs::create_symlink("/data/secret", slot + "/.version");
    // Nothing ever opens the other end, so an ordinary blocking open for reading would hang the
    // test here.
    ASSERT_EQ(::mkfifo((slot + "/.url").c_str(), 0644), 0);
    // The two sizes sit on either side of the limit: one byte over falls back to the default text,
    // exactly at the limit is read whole.
    Write(slot + "/.previous_version", std::string(kMaxStateFileBytes + 1, 'v'));
    Write(slot + "/.appformat", std::string(kMaxStateFileBytes, 'f'));

    // The target exists and is readable, so "N/A" shows that the link was refused, not that it led
    // nowhere.
    EXPECT_EQ(GenericReadFile(slot + "/.version", "N/A"), "N/A");
    // a write replaces what was planted at the name, never writes through it
    EXPECT_FALSE(WriteAppVersion(slot, "1.0"));
    EXPECT_EQ(Read("/data/secret"), "keep me");
    // The write put a regular file in the link's place, which is why the same read now succeeds.
    EXPECT_FALSE(fs::is_symlink(slot + "/.version"));
    EXPECT_EQ(GenericReadFile(slot + "/.version", "N/A"), "1.0");

    EXPECT_EQ(GenericReadFile(slot + "/.url", "N/A"), "N/A");   // returns, no writer needed
    EXPECT_FALSE(GenericWriteFile(slot + "/.url", "x", 0644));  // nor blocks on a FIFO
    EXPECT_EQ(GenericReadFile(slot + "/.url", "N/A"), "x");

    EXPECT_EQ(ReadAppPreviousVersion(slot), "NO DEPLOYMENT");
    EXPECT_EQ(ReadAppFormat(slot).size(), kMaxStateFileBytes);
}

TEST_F(AppStore, ActiveLinkIsInvalidOnlyWhenItsTargetDoesNotExist) {
    const std::string root = kStore + "/web";
    fs::create_directories(root + "/A");
    const std::string link = root + "/.###current";
    EXPECT_FALSE(isAppActiveLinkValid(root));  // no link

    fs::create_symlink(root + "/B/", link);
    EXPECT_FALSE(isAppActiveLinkValid(root));  // slot removed

    fs::remove(link);
    // A link to itself fails to resolve with a loop error, not with "no such file". The full
    // report depends on this difference: such an app is listed with ERRORS, while one whose slot
    // was removed is left out.
    fs::create_symlink(link, link);
    EXPECT_TRUE(isAppActiveLinkValid(root));  // a loop exists, it is just unreadable

    fs::remove(link);
    fs::create_symlink(root + "/A/", link);
    EXPECT_TRUE(isAppActiveLinkValid(root));
}

TEST_F(AppStore, InstallLimitCountsAppDirectoriesOnly) {
    // A missing store is an error and not a count of zero, so the install check refuses to answer
    // instead of allowing the install.
    auto missing = IsAllowedToInstallApps();
    EXPECT_EQ(missing.error().message(), "open /data/apps/store: no such file or directory");
    EXPECT_FALSE(getAppsCount().has_value());

    for (int i = 0; i < 10; ++i) fs::create_directories(kStore + "/app" + std::to_string(i));
    Write(kStore + "/notes", "not an app");
    // The store now holds twelve entries, but the file and the link to a directory are not
    // counted, which leaves ten.
    fs::create_directory_symlink(kStore + "/app0", kStore + "/linked");
    EXPECT_EQ(getAppsCount().value(), 10);
    EXPECT_TRUE(IsAllowedToInstallApps().value());  // ten present: one more may come

    fs::create_directories(kStore + "/app10");
    // The refusal starts above ten, not at ten: with 10 present the answer was yes, with 11 it is
    // an error that still quotes the limit of 10.
    EXPECT_EQ(getAppsCount().value(), 11);
    EXPECT_EQ(IsAllowedToInstallApps().error().message(), "Max Apps '10' can not install more");
}

TEST_F(AppStore, UnitStatusComesFromActiveState) {
    struct Case {
        std::string output;
        std::string status;
        bool complains;
    };
    // "failed" is a state the code knows, so it gives ERRORS quietly. An unknown or empty state
    // gives ERRORS too, but with a complaint. The newline at the end may be missing, but a second
    // one becomes part of the state and makes it unknown.
    const Case cases[] = {
        {"ActiveState=active\n", "ACTIVE", false},
        {"ActiveState=reloading\n", "ACTIVE", false},
        {"ActiveState=activating", "ACTIVE", false},
        {"ActiveState=inactive\n", "INACTIVE", false},
        {"ActiveState=failed\n", "ERRORS", false},
        {"ActiveState=deactivating\n", "DEACTIVATING", false},
        {"ActiveState=maintenance\n", "ERRORS", true},
        {"ActiveState=active\n\n", "ERRORS", true},  // only one newline is removed
        {"", "ERRORS", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        testing::ResetFakes();
        ScriptProgram("systemctl", {"show", "-p", "ActiveState", "web"}, c.output, 0);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(GetAppStatus("web"), c.status);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  c.complains ? "Error: failed to get App 'web' status\n" : "");
    }

    // never an option: "-H" would make systemctl reach another host
    testing::ResetFakes();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(GetAppStatus("-Hroot@evil"), "ERRORS");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error: failed to get App '-Hroot@evil' status\n");
    // The empty call log is the real proof. An unscripted fake answers with nothing, which would
    // also give ERRORS and the same complaint, but the call would have been logged.
    EXPECT_TRUE(Calls("systemctl").empty());
}

TEST_F(AppStore, UnitSummaryTrimsLinesAfterAOneSecondPause) {
    std::string lines;
    // 5000 lines of 2 bytes make 10000, which is still accepted; the case with one more "x" is
    // 10001 and refused. The limit applies to the text as read: the accepted summary is itself one
    // byte longer, through the newline added for the empty last piece.
    for (int i = 0; i < 5000; ++i) lines += "x\n";  // exactly 10000 bytes
    const struct {
        std::string display;
        std::string summary;
        std::string error;
    } cases[] = {
        {kWebDisplay, kWebSummary, ""},
        {lines, lines + "\n", ""},
        {lines + "x", "Status: unknown\nLogs: failed status and log entries too large",
         "failed status and log entries too large"},
        {"a\nb\nc", "Status: unknown\nLogs: failed to capture status and log entries",
         "failed to capture status and log entries"},
        {"", "Status: unknown\nLogs: failed to capture status and log entries",
         "failed to capture status and log entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display.substr(0, 40));
        testing::ResetFakes();
        ScriptDisplay("web", c.display);
        StatusSummary got = GetAppStatusSummary("web");
        EXPECT_EQ(got.summary, c.summary);
        EXPECT_EQ(got.error.message(), c.error);
        EXPECT_EQ(
            Calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"--no-pager", "-n", "10", "status", "web"}}));
    }
    // One pause for each case, the failed ones included. The fake clock records them and returns
    // at once, so the test does not wait.
    EXPECT_EQ(clock_->Sleeps(), std::vector<clock::Duration>(std::size(cases), 1000ms));
}

TEST_F(AppStore, DeviceStatusAndFailedUnits) {
    const struct {
        std::string state;
        std::string status;
        std::string error;
    } states[] = {
        {"running\n", "ONLINE", ""},
        {"degraded\n", "ERRORS", ""},
        {"maintenance", "MAINTENANCE", ""},
        {"exploded\n", "", "failed to translate system state 'exploded'"},
        {"", "", "failed to translate system state ''"},
    };
    for (const auto& s : states) {
        testing::ResetFakes();
        // systemctl exits non-zero for every state but running, so the status has to come from the
        // printed word and not from the exit code.
        ScriptProgram("systemctl", {"is-system-running"}, s.state, s.status == "ONLINE" ? 0 : 1);
        auto got = GetSystemStatus();
        EXPECT_EQ(got.value_or(""), s.status) << s.state;
        EXPECT_EQ(got ? "" : got.error().message(), s.error) << s.state;
    }

    testing::ResetFakes();
    ScriptProgram("systemctl", {"is-system-running"}, "degraded\n", 1);
    // Besides the two unit rows, marked with a bullet or a star, the listing has a heading, a bare
    // "failed", a legend line that contains the word and a closing count. None of these may be
    // taken for a unit.
    ScriptProgram("systemctl", {"--failed"},
                  "  UNIT            LOAD   ACTIVE SUB    DESCRIPTION\n"
                  "\xe2\x97\x8f web.service     loaded failed failed web\n"
                  "* getty@tty1.service loaded failed failed Getty\n"
                  "failed\n"
                  "\n"
                  "LOAD   = Reflects whether the unit definition was properly loaded; failed\n"
                  "2 loaded units listed.\n",
                  0);
    // Only web.service gets a display. The one for getty comes back empty, so its entry holds the
    // fallback text and the complaint is printed once.
    ScriptDisplay("web.service", kWebDisplay);
    ::testing::internal::CaptureStdout();
    DeviceStatusAndErrors got = GetDeviceStatusAndErrors();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error: failed to capture status and log entries\n");
    EXPECT_EQ(got.status, "ERRORS");
    EXPECT_EQ(got.errors,
              (StringMap{{"web.service", kWebSummary},
                         {"getty@tty1.service",
                          "Status: unknown\nLogs: failed to capture status and log entries"}}));

    // a given status replaces the system's; only errors and maintenance list failed units
    testing::ResetFakes();
    // is-system-running has no rule here, and the call log below confirms that a status passed in
    // spares that call.
    ScriptProgram("systemctl", {"--failed"}, "0 loaded units listed.\n", 0);
    EXPECT_EQ(GetDeviceStatusAndErrors("MAINTENANCE").errors, StringMap{});
    EXPECT_EQ(Calls("systemctl"), (std::vector<std::vector<std::string>>{{"--failed"}}));

    testing::ResetFakes();
    ScriptProgram("systemctl", {"is-system-running"}, "running\n", 0);
    got = GetDeviceStatusAndErrors();
    EXPECT_EQ(got.status, "ONLINE");
    EXPECT_TRUE(got.errors.empty());
    EXPECT_EQ(Calls("systemctl"), (std::vector<std::vector<std::string>>{{"is-system-running"}}));
}

TEST_F(AppStore, FullReportOfEveryKindOfApp) {
    // One active and one failed unit: the failure decides the app's status. The display of worker
    // is too short to summarise, so its log entry is the fallback text, which does not disturb
    // web's.
    MakeApp("alpha", {{"app.yaml", Manifest("alpha", {"web", "worker"})},
                      {".version", "1.0"},
                      {".previous_version", "0.9"},
                      {".appformat", "compressed"},
                      {".url", "https://example.com/alpha.tgz"},
                      {".deployment_date", "1715680000"},
                      {".environment", "PORT=8080\n\nAPI_PROJECT_ID=p1"}});
    ScriptState("web", "active");
    ScriptState("worker", "failed");
    ScriptDisplay("web", kWebDisplay);
    ScriptDisplay("worker", "short");

    MakeApp("beta", {{"app.yaml", Manifest("beta", {"b1", "b2"})}});
    ScriptState("b1", "active");
    ScriptState("b2", "deactivating");
    MakeApp("gamma", {{"app.yaml", Manifest("gamma", {"g1", "g2"})}});
    ScriptState("g1", "inactive");
    ScriptState("g2", "inactive");
    // disabled while its units run: nothing is asked of systemd
    MakeApp("delta", {{"app.yaml", Manifest("delta", {"d1"})}, {".disabled", "1715000000"}});
    // Scripted as active so that a mistaken query would show, both in the status and in the call
    // list checked at the end.
    ScriptState("d1", "active");
    // disabled, but the manifest fails validation: its units count, and the unit name that
    // systemctl would take as an option is never passed to it
    MakeApp("epsilon", {{"app.yaml", Manifest("epsilon", {"e1", "-Hroot@evil"})},
                        {".disabled", "1715000000"}});
    ScriptState("e1", "active");
    MakeApp("zeta", {});  // no manifest
    MakeApp("iota", {});  // active link made a loop below
    fs::remove(kStore + "/iota/.###current");
    // The link now points to itself, which counts as existing, so iota stays in the report.
    fs::create_symlink(kStore + "/iota/.###current", kStore + "/iota/.###current");
    fs::create_directories(kStore + "/eta/A");  // no active link
    MakeApp("theta", {});
    fs::remove_all(kStore + "/theta/A");  // link to a removed slot
    MakeApp("bad name", {{"app.yaml", Manifest("x", {"x1"})}});
    // A link to a complete, working app: it is left out because it is not a directory itself.
    fs::create_directory_symlink(kStore + "/alpha", kStore + "/kappa");

    ::testing::internal::CaptureStdout();
    auto report = GetStatusTavrikApps("p1", "dev-1");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(report.has_value()) << report.error().message();

    APIAppDevice alpha;
    alpha.Api_Project_App_Name = "alpha";
    alpha.Api_Project_App_Id = "p1/alpha";
    alpha.Api_Project_App_Format = "compressed";
    alpha.Api_Project_App_Url = "https://example.com/alpha.tgz";
    alpha.Api_Project_App_Status = "ERRORS";
    alpha.Api_Device_UUID = "dev-1";
    // Each pause moves the fake clock on by a second, so exactly kNow means that alpha was stamped
    // before the first pause of the run.
    alpha.Api_Project_App_Last_Status_Time = kNow;
    alpha.Api_Project_App_Version = "1.0";
    alpha.Api_Project_App_Previous_Version = "0.9";
    alpha.Api_Project_App_Deployment_Date = 1715680000;
    alpha.Api_Project_App_Env_Vars = {{"PORT", "8080"}, {"API_PROJECT_ID", "p1"}};
    alpha.Api_Project_App_Commands["web"].Command = "/bin/run";
    alpha.Api_Project_App_Commands["worker"].Command = "/bin/run";
    alpha.Api_Project_App_Commands_Status = {{"web", "ACTIVE"}, {"worker", "ERRORS"}};
    alpha.Api_Project_App_Commands_Logs = {
        {"web", kWebSummary},
        {"worker", "Status: unknown\nLogs: failed to capture status and log entries"}};
    EXPECT_EQ(report->at("alpha"), alpha);

    // Shows how unit states combine: one deactivating unit outweighs an active one, and INACTIVE
    // needs all of them inactive. A disabled app is INACTIVE and lists no units, but a manifest
    // that fails validation gives ERRORS even when the app is disabled.
    const struct {
        std::string name;
        std::string status;
        StringMap units;
    } want[] = {
        {"beta", "DEACTIVATING", {{"b1", "ACTIVE"}, {"b2", "DEACTIVATING"}}},
        {"gamma", "INACTIVE", {{"g1", "INACTIVE"}, {"g2", "INACTIVE"}}},
        {"delta", "INACTIVE", {}},
        {"epsilon", "ERRORS", {{"-Hroot@evil", "ERRORS"}, {"e1", "ACTIVE"}}},
        {"zeta", "ERRORS", {}},
        {"iota", "ERRORS", {}},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(report->contains(w.name));
        const APIAppDevice& app = report->at(w.name);
        EXPECT_EQ(app.Api_Project_App_Status, w.status);
        EXPECT_EQ(app.Api_Project_App_Commands_Status, w.units);
        EXPECT_EQ(app.Api_Project_App_Commands.size(), w.units.size());
        EXPECT_EQ(app.Api_Project_App_Commands_Logs.size(), w.units.size());
    }
    EXPECT_EQ(report->size(), std::size(want) + 1);  // not eta, theta, "bad name", kappa

    const APIAppDevice& zeta = report->at("zeta");
    EXPECT_EQ(zeta.Api_Project_App_Version, "N/A");
    EXPECT_EQ(zeta.Api_Project_App_Url, "N/A");
    EXPECT_EQ(zeta.Api_Project_App_Format, "N/A");
    EXPECT_EQ(zeta.Api_Project_App_Previous_Version, "NO DEPLOYMENT");
    EXPECT_EQ(zeta.Api_Project_App_Deployment_Date, 0);
    EXPECT_TRUE(zeta.Api_Project_App_Env_Vars.empty());

    const std::string epsilon_link = kStore + "/epsilon/.###current";
    EXPECT_NE(printed.find("Error: failed to validate App 'epsilon' '" + epsilon_link +
                           "/app.yaml' file: Error: App 'epsilon': Unit name not valid\n\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Error: failed to validate App 'zeta' '" + kStore +
                           "/zeta/.###current/app.yaml' file: Error: can not find app.yaml: "
                           "open " +
                           kStore +
                           "/zeta/.###current/app.yaml: no such file or "
                           "directory\n\n"),
              std::string::npos)
        << printed;

    // one show per unit and one status per unit; nothing for the disabled app or the
    // option-like name
    std::multiset<std::string> units;
    // Sorts the calls by shape: four arguments for a state query, five for a display. A multiset
    // keeps duplicates, so a unit asked twice would be noticed.
    for (const auto& call : Calls("systemctl")) {
        if (call.size() == 4 && call[0] == "show") units.insert("show " + call[3]);
        if (call.size() == 5 && call[3] == "status") units.insert("status " + call[4]);
    }
    EXPECT_EQ(units, (std::multiset<std::string>{"show web", "show worker", "show b1", "show b2",
                                                 "show g1", "show g2", "show e1", "status web",
                                                 "status worker", "status b1", "status b2",
                                                 "status g1", "status g2", "status e1"}));
    // The filter above ignores calls of another shape, so the total catches them: seven state
    // queries and seven displays.
    EXPECT_EQ(Calls("systemctl").size(), 14u);
    // Eight pauses against seven displays: the option-like name is refused only after its pause.
    EXPECT_EQ(clock_->Sleeps().size(), 8u);  // the pause comes before any unit check
}

TEST_F(AppStore, FullReportCoversTheFirstTenLinkedAppsByName) {
    auto missing = GetStatusTavrikApps("p1", "dev-1");
    EXPECT_EQ(missing.error().message(), "open /data/apps/store: no such file or directory");

    // Created from last to first, so the expected order cannot come from the order of creation. Of
    // the twelve, app10 and app11 fall outside the ten.
    for (int i = 11; i >= 0; --i) {
        MakeApp(fmt::format("app{:02}", i), {});
    }
    // Its name sorts before app00, so if it were counted before the link is checked, app09 would
    // drop out of the result.
    fs::create_directories(kStore + "/aaa-unlinked/A");  // does not take a place
    ::testing::internal::CaptureStdout();
    auto report = GetStatusTavrikApps("p1", "dev-1");
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(report.has_value());
    std::vector<std::string> names;
    for (const auto& [name, app] : *report) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"app00", "app01", "app02", "app03", "app04", "app05",
                                               "app06", "app07", "app08", "app09"}));
}

TEST_F(AppStore, OneAppTakesNoSummaries) {
    EXPECT_EQ(GetStatusOneTavrikApp("p1", "dev-1", "web").error().message(),
              "open /data/apps/store: no such file or directory");

    // Two active units and one inactive make the app ACTIVE: a stopped unit does not pull it down
    // while others run.
    MakeApp("web", {{"app.yaml", Manifest("web", {"api", "worker", "cron"})}});
    fs::create_directories(kStore + "/unlinked/A");
    ScriptState("api", "active");
    ScriptState("worker", "active");
    ScriptState("cron", "inactive");

    auto web = GetStatusOneTavrikApp("p1", "dev-1", "web");
    ASSERT_TRUE(web.has_value()) << web.error().message();
    EXPECT_EQ(web->Api_Project_App_Status, "ACTIVE");
    EXPECT_EQ(web->Api_Project_App_Commands_Status,
              (StringMap{{"api", "ACTIVE"}, {"cron", "INACTIVE"}, {"worker", "ACTIVE"}}));
    EXPECT_TRUE(web->Api_Project_App_Commands_Logs.empty());
    EXPECT_EQ(Calls("systemctl").size(), 3u);
    EXPECT_TRUE(clock_->Sleeps().empty());

    // The last name would lead to the real web app if it were simply joined to the store path. It
    // gets the same answer as an unknown name.
    for (const char* name : {"nope", "unlinked", "../store/web"}) {
        EXPECT_EQ(GetStatusOneTavrikApp("p1", "dev-1", name).error().message(),
                  fmt::format("Error: failed can not find App '{}'", name));
    }
}

}  // namespace

// The status loop's view: the records of the full report without summaries, their unit states
// from one systemctl call, the same as one call per unit gives.
TEST_F(AppStore, StatesOfAllAppsComeFromOneCall) {
    // The unit web belongs to both alpha and beta, so the joined call has to name it once and give
    // its state to both.
    MakeApp("alpha", {{"app.yaml", Manifest("alpha", {"web", "worker"})}, {".version", "1.0"}});
    MakeApp("beta", {{"app.yaml", Manifest("beta", {"web", "b2", "-Hroot@evil"})}});
    MakeApp("delta", {{"app.yaml", Manifest("delta", {"d1"})}, {".disabled", "1715000000"}});
    MakeApp("zeta", {});
    const std::map<std::string, std::string> states = {
        {"web", "active"}, {"worker", "failed"}, {"b2", "maintenance"}};
    for (const auto& [unit, state] : states) ScriptState(unit, state);
    ::testing::internal::CaptureStdout();
    auto one_by_one = GetStatusTavrikApps("p1", "dev-1");
    const std::string printed_one_by_one = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(one_by_one.has_value());

    // systemctl answers in the order asked, each unit once
    testing::ResetFakes();
    // d1 is absent because its app is disabled, and the option-like name because it must never
    // reach systemctl. The second block has its two properties in reverse order, so blocks have to
    // be read by key. Each Id carries ".service" although the units were asked for without it.
    ScriptProgram("systemctl", {"show", "-p", "Id", "-p", "ActiveState", "web", "worker", "b2"},
                  "Id=web.service\nActiveState=active\n\nActiveState=failed\nId=worker.service\n"
                  "\nId=b2.service\nActiveState=maintenance\n",
                  0);
    // Resetting the fakes does not reset the clock, so the pauses of the first report are still
    // counted and have to be subtracted.
    const size_t pauses = clock_->Sleeps().size();
    ::testing::internal::CaptureStdout();
    auto together = GetStatesTavrikApps("p1", "dev-1");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(together.has_value());
    // Evens out the two differences that are expected: the joined report takes no logs, and its
    // times are later because the first report's pauses moved the clock. Everything else must be
    // equal.
    for (auto& [name, app] : *one_by_one) {
        app.Api_Project_App_Commands_Logs.clear();
        app.Api_Project_App_Last_Status_Time = together->at(name).Api_Project_App_Last_Status_Time;
    }
    EXPECT_EQ(*together, *one_by_one);
    EXPECT_EQ(together->at("beta").Api_Project_App_Commands_Status,
              (StringMap{{"-Hroot@evil", "ERRORS"}, {"b2", "ERRORS"}, {"web", "ACTIVE"}}));
    EXPECT_EQ(Calls("systemctl").size(), 1u);
    EXPECT_EQ(clock_->Sleeps().size(), pauses);
    // the same complaints, in another order
    auto lines = [](const std::string& text) {
        // A multiset ignores the order but keeps the count, so a complaint printed twice on one
        // side still fails the comparison.
        std::multiset<std::string> set;
        for (std::string_view line : tavriksystem::SplitLines(text)) {
            if (line.starts_with("Error: ")) set.emplace(line);
        }
        return set;
    };
    EXPECT_EQ(lines(printed), lines(printed_one_by_one));
    EXPECT_EQ(lines(printed).count("Error: failed to get App 'b2' status"), 1u);
}

TEST_F(AppStore, UnitStatesFallBackToOneCallEachOnAnOddReply) {
    struct Case {
        std::string reply;
        int status;
    };
    const Case cases[] = {
        {"Id=a.service\nActiveState=active\n", 0},                        // a block short
        {"Id=a.service\nActiveState=active\n\nActiveState=active\n", 0},  // no Id
        {"", 1},                                                          // failed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        testing::ResetFakes();
        ScriptProgram("systemctl", {"show", "-p", "Id", "-p", "ActiveState", "a", "b"}, c.reply,
                      c.status);
        // The odd replies call a active, but its own query says inactive. The expected INACTIVE
        // shows that nothing from a rejected reply is kept.
        ScriptState("a", "inactive");
        ScriptState("b", "activating");
        EXPECT_EQ(GetAppStatuses({"a", "b", "a"}), (StringMap{{"a", "INACTIVE"}, {"b", "ACTIVE"}}));
        // The joined call, then one each for a and b: the repeated a is not asked again.
        EXPECT_EQ(Calls("systemctl").size(), 3u);
    }
    testing::ResetFakes();
    // With no units there is nothing to ask. A show without names would be about the manager
    // itself, so no call may be made.
    EXPECT_TRUE(GetAppStatuses({}).empty());
    EXPECT_TRUE(Calls("systemctl").empty());
}

}  // namespace kelposmgr::managersystem
