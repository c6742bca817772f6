// Checks tests/unit/support/fakes.{hpp,cpp} against the real fakes. Runs
// inside scripts/sandbox.
#include "support/fakes.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Runs programs found on PATH as child processes and compares what they print and return with the
// rules scripted for them, then checks the call log those runs leave behind. A test scripts rules
// first, starts the program through RunProgram, and compares the captured Outcome or the recorded
// calls. Rules and log are state outside the test process, so the fixture clears them before each
// test. The last test also overwrites system paths and the host name, which is why the fixture
// insists on the sandbox.
extern char** environ;

namespace kelposmgr::testing {
namespace {

struct Outcome {
    // Both streams are kept as raw bytes, so NUL and non-UTF-8 output compare exactly.
    std::string out;
    std::string err;
    // Stays -1 unless the child exits normally, so a failed start or a death by signal can't pass
    // for an exit status of 0 to 255.
    int status = -1;
    bool operator==(const Outcome&) const = default;
};

// Lets a failed EXPECT_EQ show both outcomes; PrintToString quotes the text and escapes control
// bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{out=" << ::testing::PrintToString(o.out)
              << " err=" << ::testing::PrintToString(o.err) << " status=" << o.status << "}";
}

// Reads until end of file or an error, then closes fd, which it takes over from the caller.
std::string Drain(int fd) {
    std::string data;
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        data.append(buffer.data(), static_cast<size_t>(n));
    ::close(fd);
    return data;
}

// Runs a program found on PATH, as the agent does, without a shell.
Outcome RunProgram(const std::vector<std::string>& command) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    // The pointers refer to the strings in command, which outlive the spawn call; the cast only
    // satisfies the signature of posix_spawnp.
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Returns an error number instead of setting errno, and pid is meaningful only when that
    // number is 0.
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // End of file arrives only once no process holds a write end, so the parent's copies have to
    // be closed before this. Reading comes before waitpid because a child blocked on a full pipe
    // would never exit.
    Outcome outcome{Drain(out[0]), Drain(err[0]), -1};
    int wstatus = 0;
    if (spawned == 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        outcome.status = WEXITSTATUS(wstatus);
    }
    return outcome;
}

// Arguments that quoting, word splitting, globbing or a line-based log could mangle, including an
// empty one. They are used both for rule matching and for the call log.
const std::vector<std::string> kTricky = {
    "a b",          "q\"uo'te", "$HOME;x", "back\\slash", "line\nbreak\ttab\rreturn",
    "\x01\x1f\x7f", "",         "ünï€ode", "*",           "[a]?",
};

class FakesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so nothing is reset or
        // overwritten outside the sandbox.
        ASSERT_TRUE(InSandbox()) << SandboxProblem();
        ResetFakes();
    }
};

struct RuleCase {
    const char* name;
    std::vector<Rule> rules;
    std::vector<std::string> call;
    Outcome expected;
};

// Without this, GoogleTest would print the parameter as a dump of its bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleTest : public FakesTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleTest, AnswersAsScripted) {
    // Scripted in list order, so a later rule in a case is the newer one.
    for (const auto& rule : GetParam().rules) Script(rule);
    EXPECT_EQ(RunProgram(GetParam().call), GetParam().expected);
}

std::vector<std::string> With(std::string program, std::vector<std::string> args) {
    args.insert(args.begin(), std::move(program));
    return args;
}

// The kind of match outranks age: exact beats a newer prefix, and prefix beats a newer default. A
// call that no rule matches prints nothing and exits 0, so the prefix "Act" against "ActiveState"
// gives {"", "", 0}. OutputBytesKept passes the length 5 explicitly, since the string would
// otherwise end at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Fakes, RuleTest,
    ::testing::Values(
        RuleCase{"NoRule", {}, {"systemctl", "show"}, {"", "", 0}},
        RuleCase{"Exact",
                 {{"systemctl", Match::kExact, {"is-active", "a"}, {"active\n", 0, ""}}},
                 {"systemctl", "is-active", "a"},
                 {"active\n", "", 0}},
        RuleCase{"ExactBeatsNewerPrefix",
                 {{"systemctl", Match::kExact, {"show", "x"}, {"exact", 0, ""}},
                  {"systemctl", Match::kPrefix, {"show"}, {"prefix", 0, ""}}},
                 {"systemctl", "show", "x"},
                 {"exact", "", 0}},
        RuleCase{"PrefixBeatsNewerDefault",
                 {{"systemctl", Match::kPrefix, {"show"}, {"prefix", 0, ""}},
                  {"systemctl", Match::kDefault, {}, {"default", 0, ""}}},
                 {"systemctl", "show", "-p", "ActiveState"},
                 {"prefix", "", 0}},
        RuleCase{"PrefixComparesWholeArguments",
                 {{"systemctl", Match::kPrefix, {"show", "Act"}, {"prefix", 0, ""}}},
                 {"systemctl", "show", "ActiveState"},
                 {"", "", 0}},
        RuleCase{
            "Glob",
            {{"systemctl", Match::kGlob, {"show", "-p", "*State", "*.service"}, {"glob", 0, ""}}},
            {"systemctl", "show", "-p", "ActiveState", "web.service"},
            {"glob", "", 0}},
        RuleCase{"GlobNeedsAsManyArguments",
                 {{"iw", Match::kGlob, {"*"}, {"glob", 0, ""}}},
                 {"iw", "wlan0", "link"},
                 {"", "", 0}},
        RuleCase{"DefaultWithStatusAndStderr",
                 {{"wpa_cli", Match::kDefault, {}, {"", 3, "failed\n"}}},
                 {"wpa_cli", "-i", "wlan0", "reconfigure"},
                 {"", "failed\n", 3}},
        RuleCase{"TrickyArgumentsMatchExactly",
                 {{"hostname", Match::kExact, kTricky, {"matched", 0, ""}}},
                 With("hostname", kTricky),
                 {"matched", "", 0}},
        RuleCase{"OutputBytesKept",
                 {{"uname", Match::kExact, {}, {std::string("a\0b\n\xff", 5), 0, ""}}},
                 {"uname"},
                 {std::string("a\0b\n\xff", 5), "", 0}}),
    [](const ::testing::TestParamInfo<RuleCase>& param_info) {
        return std::string(param_info.param.name);
    });

TEST_F(FakesTest, TimesRetireARule) {
    ScriptDefault("systemctl", "inactive\n", 0);
    // The final 1 limits the rule to one use: the first call prints "activating", the second falls
    // through to the default's "inactive".
    Script({"systemctl", Match::kExact, {"is-active", "a"}, {"activating\n", 0, ""}, 1});
    EXPECT_EQ(RunProgram({"systemctl", "is-active", "a"}).out, "activating\n");
    EXPECT_EQ(RunProgram({"systemctl", "is-active", "a"}).out, "inactive\n");
}

TEST_F(FakesTest, CallsKeepArgumentsAndOrder) {
    RunProgram(With("systemctl", kTricky));
    RunProgram({"ip", "route", "show"});
    RunProgram({"systemctl"});
    // Calls drops the program name, so the bare systemctl run appears as an empty list, while
    // AllCalls keeps the name as the first element.
    EXPECT_EQ(Calls("systemctl"), (std::vector<std::vector<std::string>>{kTricky, {}}));
    EXPECT_EQ(Calls("iw"), std::vector<std::vector<std::string>>{});
    EXPECT_EQ(AllCalls(), (std::vector<Call>{
                              With("systemctl", kTricky), {"ip", "route", "show"}, {"systemctl"}}));
}

TEST_F(FakesTest, ResetForgetsRulesAndCalls) {
    ScriptDefault("uname", "Linux\n", 0);
    RunProgram({"uname"});
    ResetFakes();
    EXPECT_EQ(RunProgram({"uname"}), (Outcome{"", "", 0}));
    // One entry rather than two: the run before the reset is gone and the one after it is logged.
    EXPECT_EQ(AllCalls(), std::vector<Call>{{"uname"}});
}

TEST_F(FakesTest, MalformedLogIsReported) {
    // The JSON string is cut off in mid-word. The temporary stream closes at the end of this
    // statement, so the text is on disk before the log is read.
    std::ofstream(FakesDir() + "/calls.log") << "[\"ip\",\"rou\n";
    auto calls = ReadCallLog();
    ASSERT_FALSE(calls.has_value());
    EXPECT_NE(calls.error().find("call log line"), std::string::npos) << calls.error();
}

TEST_F(FakesTest, BadRuleAborts) {
    // EXPECT_DEATH runs the statement in a child process, so the abort doesn't end the test run.
    // 256 is the first value above the 0 to 255 range.
    EXPECT_DEATH(ScriptProgram("systemctl", {}, "", 256), "exit status out of range");
    // A glob pattern may not hold a line break, although exact arguments may, as kTricky shows.
    EXPECT_DEATH(ScriptGlob("systemctl", {"a\nb"}, "", 0), "line break");
}

TEST_F(FakesTest, ResetSandboxEmptiesAgentPathsAndRestoresHostName) {
    const char* files[] = {"/data/x",
                           "/boot/x",
                           "/run/kelpos-manager/x",
                           "/etc/systemd/system/x.service",
                           "/etc/kelpos/manager.conf",
                           "/etc/wpa_supplicant/x",
                           "/sys/class/leds/led0"};
    // Each file must really be created, or the check for its absence after the reset would prove
    // nothing.
    for (const char* file : files) ASSERT_TRUE(std::ofstream(file) << "x") << file;
    ASSERT_EQ(::sethostname("elsewhere", 9), 0);
    std::ofstream("/etc/hostname") << "elsewhere\n";
    // Leaves an entry in the call log, so that the empty log expected at the end shows the reset
    // cleared it.
    RunProgram({"uname"});

    // An empty string means success; otherwise the assertion prints the returned text.
    ASSERT_EQ(ResetSandbox(), "");

    for (const char* file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    char name[64] = {};
    // The kernel's host name and /etc/hostname are changed separately above, so each is checked
    // for itself.
    ASSERT_EQ(::gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, "kelpos-test");
    std::ifstream hostname("/etc/hostname");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(hostname), {}), "kelpos-test\n");
    EXPECT_EQ(AllCalls(), std::vector<Call>{});
}

}  // namespace
}  // namespace kelposmgr::testing
