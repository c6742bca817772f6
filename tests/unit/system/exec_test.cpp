#include "system/exec.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"
#include "support/emulated.hpp"

namespace kelposmgr {
namespace {

namespace fs = std::filesystem;
using tavriksystem::CommandResult;

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // Restores the earlier value, or removes the variable if there was none. Nested objects for
    // the same name unwind correctly because destructors run in reverse order.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Empty optional means the variable was not set, which differs from being set to an empty
    // string.
    std::optional<std::string> old_;
};

class Exec : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir_
        // can only be set from it afterwards.
        std::string tmpl = (fs::temp_directory_path() / "kelpos-exec-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string MakeDir(const std::string& name) const {
        fs::create_directories(dir_ / name);
        return Path(name);
    }
    // The shebang and mode 0755 make the file directly executable. The check is EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    std::string WriteScript(const std::string& name, const std::string& body) const {
        const std::string path = Path(name);
        EXPECT_FALSE(files::WriteFile(path, "#!/bin/sh\n" + body, 0755));
        return path;
    }
    // The placeholder makes an unreadable file fail a comparison visibly instead of looking like
    // an empty one.
    std::string Read(const std::string& path) const {
        return files::ReadFile(path).value_or("<missing>");
    }

    fs::path dir_;
};

// Runs a script through /bin/sh. The empty second argument is the extra environment, so the child
// gets just what this process has.
CommandResult Shell(const std::string& script, bool capture = true) {
    return tavriksystem::ExecuteCommandOutput("/bin/sh", {}, capture, {"-c", script});
}

// Turning capture off drops stdout only: stderr is still returned. Output written before a failure
// is kept next to the error, as in the row that prints "partial" and then exits with 3.
TEST_F(Exec, CapturesStreamsAndReportsHowTheChildEnded) {
    struct Case {
        std::string script;
        bool capture;
        std::string out, err, error;
    };
    // In the two kill rows $$ is the shell's own process id, so the direct child dies from the
    // signal rather than reporting an exit status. The cat row ends at once with no output because
    // it reads end of file.
    const Case cases[] = {
        {"echo out; echo err >&2", true, "out\n", "err\n", ""},
        {"echo out; echo err >&2", false, "", "err\n", ""},
        {"echo partial; echo why >&2; exit 3", true, "partial\n", "why\n", "exit status 3"},
        {"kill -KILL $$", true, "", "", "signal: killed"},
        {"kill -TERM $$", true, "", "", "signal: terminated"},
        {"exec /bin/cat", true, "", "", ""},  // stdin is /dev/null, not the agent's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script + (c.capture ? " (capture)" : " (no capture)"));
        CommandResult r = Shell(c.script, c.capture);
        EXPECT_EQ(r.stdout_data, c.out);
        EXPECT_EQ(r.stderr_data, c.err);
        EXPECT_EQ(r.error.message(), c.error);
        // Checked apart from the message, so that an error with an empty text cannot pass for
        // success.
        EXPECT_EQ(static_cast<bool>(r.error), !c.error.empty());
    }
}

// A name without a slash is searched for in PATH, while one with a slash goes straight to exec.
// The same 0644 file therefore gives two messages: "plain" is passed over by the search and
// reported as not found, but its full path reaches exec and is refused with "permission denied".
TEST_F(Exec, StartFailuresNameTheProgram) {
    ASSERT_FALSE(files::WriteFile(Path("plain"), "#!/bin/sh\n", 0644));
    ScopedEnv path("PATH", dir_.string());
    const std::pair<std::string, std::string> cases[] = {
        {"", "exec: \"\": executable file not found in $PATH"},
        {"plain", "exec: \"plain\": executable file not found in $PATH"},
        {Path("missing"), "fork/exec " + Path("missing") + ": no such file or directory"},
        {Path("plain"), "fork/exec " + Path("plain") + ": permission denied"},
    };
    for (const auto& [program, message] : cases) {
        SCOPED_TRACE(program);
        // Under emulation just the two rows that get as far as exec are left out; the PATH search
        // rows still run.
        if (testing::Emulated() && message.starts_with("fork/exec")) continue;
        CommandResult r = tavriksystem::ExecuteCommandOutput(program, {}, true, {"x"});
        EXPECT_EQ(r.error.message(), message);
        EXPECT_EQ(r.stdout_data, "");
        EXPECT_EQ(r.stderr_data, "");
        // This helper returns the error alone, and its text must match the one from the capturing
        // function.
        EXPECT_EQ(managersystem::ExecuteCommand(program, {}).message(), message);
    }
}

// printf reuses its format until the arguments run out, so the ten strings after the format give
// ten bracketed lines. That shows where each argument begins and ends: the empty string appears as
// [], and "a b" stays on one line.
TEST_F(Exec, ArgumentsReachTheChildLiterally) {
    // Three of the arguments would create this file if a shell ever interpreted them, so its
    // absence at the end shows that none did.
    const std::string marker = Path("pwned");
    const std::vector<std::string> args = {"[%s]\n",
                                           "a b",
                                           "\"q\"",
                                           "'s'",
                                           "$(touch " + marker + ")",
                                           "; touch " + marker,
                                           "`touch " + marker + "`",
                                           "",
                                           "*",
                                           "$HOME",
                                           "\\n"};
    CommandResult r = tavriksystem::ExecuteCommandOutput("/usr/bin/printf", {}, true, args);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.stdout_data, "[a b]\n[\"q\"]\n['s']\n[$(touch " + marker + ")]\n[; touch " +
                                 marker + "]\n[`touch " + marker + "`]\n[]\n[*]\n[$HOME]\n[\\n]\n");
    EXPECT_FALSE(files::Exists(marker));
}

TEST_F(Exec, ChildStartsWithDefaultSignalHandling) {
    // What an agent thread blocks or ignores for itself must not reach the programs it runs.
    sigset_t block, old_mask;
    // Blocked and ignored signals survive exec, unlike handlers, so a child would inherit both
    // unless they are reset before it starts. Here cat prints its own status file, which lists
    // both sets as hex masks.
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    CommandResult r =
        tavriksystem::ExecuteCommandOutput("/bin/cat", {}, true, {"/proc/self/status"});
    ::signal(SIGPIPE, old_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Asserted only after the mask and the SIGPIPE setting are restored, since a fatal failure
    // returns from the test at once and would leave them changed for later tests.
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_NE(r.stdout_data.find("\nSigBlk:\t0000000000000000\n"), std::string::npos);
    // Only the standard signals 1 to 31: the C library keeps its own real-time signals 32 and
    // 33 ignored in children it spawns.
    const size_t ignored = r.stdout_data.find("\nSigIgn:\t");
    ASSERT_NE(ignored, std::string::npos);
    // The label "\nSigIgn:\t" is 9 characters long and 16 hex digits follow it. Signal n is bit
    // n-1, so 0x7fffffff keeps signals 1 to 31; an inherited ignored SIGPIPE (13) would show up as
    // 0x1000.
    EXPECT_EQ(std::stoull(r.stdout_data.substr(ignored + 9, 16), nullptr, 16) & 0x7fffffffu, 0u);
}

TEST_F(Exec, ExtraEnvironmentFollowsTheAgentsAndWins) {
    ScopedEnv inherited("EXECTEST_INHERITED", "yes");
    ScopedEnv replaced("EXECTEST_REPLACED", "old");
    // Keeps only the variables with the test's prefix, in the order the child printed them, so the
    // rest of the environment cannot affect the result.
    auto test_vars = [](const std::vector<std::string>& extra) {
        CommandResult r = tavriksystem::ExecuteCommandOutput("/usr/bin/env", extra, true, {});
        EXPECT_FALSE(r.error) << r.error.message();
        std::vector<std::string> vars;
        std::istringstream lines(r.stdout_data);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("EXECTEST_")) vars.push_back(line);
        }
        return vars;
    };
    EXPECT_EQ(test_vars({}),
              (std::vector<std::string>{"EXECTEST_INHERITED=yes", "EXECTEST_REPLACED=old"}));
    // Each name must appear once with its last value: "new" replaces the inherited "old", and of
    // the two EXECTEST_EXTRA entries the later one stays.
    EXPECT_EQ(test_vars({"EXECTEST_EXTRA=a b", "EXECTEST_REPLACED=new", "EXECTEST_EXTRA=last"}),
              (std::vector<std::string>{"EXECTEST_INHERITED=yes", "EXECTEST_REPLACED=new",
                                        "EXECTEST_EXTRA=last"}));
}

TEST_F(Exec, BothStreamsFullDoNotDeadlockAndAreCapped) {
    const size_t cap = tavriksystem::kMaxCapturedOutput;
    // Stderr gets 3,000,000 bytes before stdout gets anything, far more than a pipe holds. A
    // parent that read stdout to its end first would wait forever on a child stuck writing stderr.
    // The two stderr parts add up to 4,000,000, and both totals have to stay below the cap for the
    // exact sizes to hold.
    CommandResult big = Shell(
        "/usr/bin/head -c 3000000 /dev/zero >&2; /usr/bin/head -c 5000000 /dev/zero; "
        "/usr/bin/head -c 1000000 /dev/zero >&2");
    ASSERT_FALSE(big.error) << big.error.message();
    EXPECT_EQ(big.stdout_data.size(), 5000000u);
    EXPECT_EQ(big.stderr_data.size(), 4000000u);

    // Past the cap the child still runs to its end: the rest is drained, not left blocking.
    const std::string over = std::to_string(cap + (1u << 20));
    CommandResult huge = Shell("/usr/bin/head -c " + over + " /dev/zero; /usr/bin/head -c " + over +
                               " /dev/zero >&2; exit 4");
    // Exit status 4 comes from the script's last command, so it proves that both oversized writes
    // finished instead of being cut off by a signal.
    EXPECT_EQ(huge.error.message(), "exit status 4");
    EXPECT_EQ(huge.stdout_data.size(), cap);
    EXPECT_EQ(huge.stderr_data.size(), cap);
}

// The managersystem variant takes no capture flag and returns both streams, while ExecuteCommand
// hands back only the error.
TEST_F(Exec, ManagerHelpersCaptureBothStreamsOrNone) {
    CommandResult r =
        managersystem::ExecuteCommandOutput("/bin/sh", {"-c", "echo o; echo e >&2; exit 2"});
    EXPECT_EQ(r.stdout_data, "o\n");
    EXPECT_EQ(r.stderr_data, "e\n");
    EXPECT_EQ(r.error.message(), "exit status 2");

    EXPECT_FALSE(managersystem::ExecuteCommand("/bin/true", {}));
    EXPECT_EQ(managersystem::ExecuteCommand("/bin/false", {}).message(), "exit status 1");
}

TEST_F(Exec, LookupSearchesOnlyAbsolutePathEntriesForExecutableFiles) {
    // Decoys: a directory, a file without execute bits, and copies reachable only through
    // the working directory (empty and relative entries).
    fs::create_directories(dir_ / "a" / "kelpos-tool");
    ASSERT_FALSE(files::WriteFile(MakeDir("b") + "/kelpos-tool", "#!/bin/sh\necho b\n", 0644));
    WriteScript("kelpos-tool", "echo cwd\n");
    MakeDir("rel");
    WriteScript("rel/kelpos-tool", "echo rel\n");
    MakeDir("c");
    const std::string found = WriteScript("c/kelpos-tool", "echo c\n");

    // Remembers the working directory before the test changes it and goes back on every way out,
    // so the process is not left inside a directory that TearDown deletes.
    struct Cwd {
        const fs::path old = fs::current_path();
        ~Cwd() { fs::current_path(old); }
    } restore;
    fs::current_path(dir_);
    // The entries are tried from left to right: empty, rel, a (where the name is a directory), b/
    // (where the file is not executable), and then c, the first valid match. The trailing colon
    // adds one more empty entry.
    ScopedEnv path("PATH", ":rel:" + Path("a") + ":" + Path("b") + "/:" + Path("c") + ":");
    struct Case {
        std::string name, path, printed;
    };
    // A name containing a slash is returned unchanged even though nothing exists there. Only a
    // failed search returns an empty path and prints a message.
    const Case cases[] = {
        {"kelpos-tool", found, ""},
        {"kelpos-missing", "", "didn't find 'kelpos-missing' executable\n"},
        {"", "", "didn't find '' executable\n"},
        {"/no/such/dir/tool", "/no/such/dir/tool", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        const std::string got = managersystem::LookupCommand(c.name);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(got, c.path);
    }
    // Running a plain name takes the same program as the lookup.
    CommandResult r = tavriksystem::ExecuteCommandOutput("kelpos-tool", {}, true, {});
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.stdout_data, "c\n");
}

// Each run echoes a number of its own, for example 74 for thread 7 and run 4, so output that
// strays into another run is noticed. Threads write only to their own slot in errors, which needs
// no lock, and the slots are read after the joins.
TEST_F(Exec, ConcurrentRunsKeepTheirOwnOutput) {
    constexpr int kThreads = 8;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&errors, i] {
            for (int k = 0; k < 5; ++k) {
                const std::string want = std::to_string(i * 10 + k);
                CommandResult r = Shell("echo " + want + "; echo " + want + " >&2");
                if (r.error || r.stdout_data != want + "\n" || r.stderr_data != want + "\n") {
                    errors[i] = want + ": " + r.stdout_data + "|" + r.stderr_data;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
}

// True once the process is gone or a zombie nobody has reaped yet.
bool Ended(const std::string& pid_text) {
    auto stat = files::ReadFile("/proc/" + pid_text + "/stat");
    if (!stat) return true;
    const size_t close = stat->rfind(')');
    return close != std::string::npos && stat->compare(close, 4, ") Z ") == 0;
}

bool EndsWithin(const std::string& pid_text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!Ended(pid_text)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(Exec, PastItsLimitTheWholeProcessGroupEndsAndTheCallerHearsWhy) {
    using std::chrono::milliseconds;
    const tavriksystem::Limit limit{milliseconds(300), milliseconds(200)};
    const std::string pids = Path("pids");
    struct Case {
        std::string name, script, out;
    };
    const Case cases[] = {
        {"ends on SIGTERM", "echo started; echo $$ > " + pids + "; exec sleep 100", "started\n"},
        {"ignores SIGTERM", "trap '' TERM; echo $$ > " + pids + "; echo started; exec sleep 100",
         "started\n"},
        // the child ends at once, the grandchild it left holds the output open
        {"grandchild holds the pipe", "sleep 100 & echo $! > " + pids + "; echo out; exit 0",
         "out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        CommandResult r =
            tavriksystem::ExecuteCommandOutput("/bin/sh", {}, true, {"-c", c.script}, limit);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.error.message(), "command \"sh\" timed out after 300ms");
        EXPECT_EQ(r.error.kind(), ErrorKind::Timeout);
        EXPECT_EQ(r.stdout_data, c.out);
        EXPECT_GE(took, milliseconds(300));
        EXPECT_LT(took, std::chrono::seconds(5));  // run + two graces, with room for a slow host
        const std::string pid = std::string(text::TrimSpace(Read(pids)));
        EXPECT_TRUE(EndsWithin(pid, milliseconds(2000))) << pid;
    }

    // no output captured: the wait for the child alone is bounded the same way
    EXPECT_EQ(managersystem::ExecuteCommand("/bin/sleep", {"100"}, limit).message(),
              "command \"sleep\" timed out after 300ms");
    // systemctl is named with its verb, never with the other arguments
    WriteScript("systemctl", "exec sleep 100\n");
    EXPECT_EQ(managersystem::ExecuteCommandOutput(
                  Path("systemctl"), {"--no-block", "start", "secret.service"},
                  tavriksystem::Limit{milliseconds(100), milliseconds(100)})
                  .error.message(),
              "command \"systemctl start\" timed out after 100ms");
}

TEST_F(Exec, SomethingOutsideTheGroupHoldingThePipeCannotHoldTheCaller) {
    using std::chrono::milliseconds;
    const std::string pids = Path("pids");
    const auto start = std::chrono::steady_clock::now();
    CommandResult r = tavriksystem::ExecuteCommandOutput(
        "/bin/sh", {}, true,
        {"-c", "/usr/bin/setsid /bin/sleep 100 & echo $! > " + pids + "; echo out; exit 0"},
        tavriksystem::Limit{milliseconds(200), milliseconds(100)});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.error.message(), "command \"sh\" timed out after 200ms");
    EXPECT_EQ(r.stdout_data, "out\n");
    EXPECT_LT(took, std::chrono::seconds(5));
    const std::string pid = std::string(text::TrimSpace(Read(pids)));
    ::kill(std::stoi(pid), SIGKILL);
}

TEST(CommandLimit, SecondsForProbesMinutesForSystemdJobs) {
    using std::chrono::seconds;
    struct Case {
        std::string program;
        std::vector<std::string> args;
        seconds limit;
    };
    const Case cases[] = {
        {"iw", {"wlan0", "link"}, seconds(5)},
        {"ip", {"route", "show"}, seconds(5)},
        {"hostname", {"device-2"}, seconds(5)},
        {"/usr/bin/uname", {"-m"}, seconds(5)},
        {"/usr/bin/systemctl", {"--version"}, seconds(10)},
        {"systemctl", {"show", "--property=Id", "a.service"}, seconds(10)},
        {"systemctl", {"--no-pager", "-n", "10", "status", "a.service"}, seconds(10)},
        {"systemctl", {"is-system-running"}, seconds(10)},
        {"systemctl", {"start", "a.service"}, seconds(180)},
        {"systemctl", {"restart", "--no-block", "kelpos-download.service"}, seconds(180)},
        {"systemctl", {"daemon-reload"}, seconds(180)},
        {"systemctl", {"reboot"}, seconds(180)},
        {"reboot", {}, seconds(180)},
        {"/usr/bin/umount", {"--force", "--recursive", "/x"}, seconds(30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + (c.args.empty() ? "" : " " + c.args[0]));
        EXPECT_EQ(tavriksystem::CommandLimit(c.program, c.args).run, c.limit);
    }
}

TEST(CachedCommand, ConcurrentFirstUseLooksUpOnce) {
    std::atomic<int> lookups{0};
    managersystem::CachedCommand command("tool", [&](const std::string& name) {
        ++lookups;
        return "/found/" + name;
    });
    constexpr int kThreads = 16;
    // Holds the threads until all 16 have arrived, so that their first calls to Path() overlap as
    // much as possible.
    std::latch start(kThreads);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = command.Path();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lookups.load(), 1);
    for (const auto& s : seen) EXPECT_EQ(s, "/found/tool");
}

// An empty answer is not cached, so the first three calls each look up again. The fourth uses the
// stored path, which leaves the count at 3. After Reset the next lookup reads answers[3], so that
// entry is added before Path() is called.
TEST(CachedCommand, FailedLookupStaysEmptyAndIsRetried) {
    std::vector<std::string> answers = {"", "", "/found/tool"};
    size_t lookups = 0;
    managersystem::CachedCommand command("tool",
                                         [&](const std::string&) { return answers[lookups++]; });
    EXPECT_EQ(command.Path(), "");
    EXPECT_EQ(command.Path(), "");
    EXPECT_EQ(command.Path(), "/found/tool");
    EXPECT_EQ(command.Path(), "/found/tool");
    EXPECT_EQ(lookups, 3u);
    command.Reset();
    answers.push_back("/other/tool");
    EXPECT_EQ(command.Path(), "/other/tool");
}

// The systemctl, wpa_passphrase and uname paths live in objects shared by the whole process, so
// each test has to start with them empty for its own PATH to count.
class Systemctl : public Exec {
  protected:
    void SetUp() override {
        Exec::SetUp();
        ResetAll();
    }
    void TearDown() override {
        ResetAll();  // later tests must not see paths into this test's directory
        Exec::TearDown();
    }
    static void ResetAll() {
        managersystem::SystemctlCommand().Reset();
        managersystem::WpaPassphraseCommand().Reset();
        managersystem::UnameCommand().Reset();
    }
};

TEST_F(Systemctl, CachedPathsEachFindTheirOwnProgram) {
    ScopedEnv path("PATH", dir_.string());
    for (const char* name : {"systemctl", "wpa_passphrase", "uname"}) WriteScript(name, "");
    EXPECT_EQ(managersystem::SystemctlPath(), Path("systemctl"));
    EXPECT_EQ(managersystem::WpaPassphrasePath(), Path("wpa_passphrase"));
    EXPECT_EQ(managersystem::UnamePath(), Path("uname"));
}

TEST_F(Systemctl, StopsTheAgentsInOrderAndIgnoresFailures) {
    const std::string log = Path("calls.log");
    // Logs every argument followed by a bar and every call on its own line, which makes argument
    // boundaries and call order visible. The exit status of 1 makes each call fail, yet both
    // functions must report success.
    WriteScript("systemctl", "for a in \"$@\"; do printf '%s|' \"$a\" >> " + log +
                                 "; done\nprintf '\\n' >> " + log + "\nexit 1\n");
    ScopedEnv path("PATH", dir_.string());
    EXPECT_FALSE(managersystem::StopTavrikAgents());
    EXPECT_FALSE(managersystem::SystemctlExecute("reset-failed"));
    EXPECT_EQ(Read(log),
              "stop|kelpos-manager|\nstop|kelpos-manager-journal|\nstop|kelpos-manager-actions|\n"
              "reset-failed|\n");
}

TEST_F(Systemctl, MissingSystemctlIsLookedUpAgainAndStillSucceeds) {
    ScopedEnv path("PATH", MakeDir("empty"));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(managersystem::StopTavrikAgents());
    EXPECT_FALSE(managersystem::SystemctlExecute("reset-failed"));
    // Two messages, not four: the three stops share one lookup, and SystemctlExecute searches
    // again because the failure was not cached.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "didn't find 'systemctl' executable\ndidn't find 'systemctl' executable\n");
}

}  // namespace
}  // namespace kelposmgr
