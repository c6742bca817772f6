/*
 * Checks the actions service from its command line to its shutdown: flag parsing, the version
 * output, the exit statuses of Main before any work starts, and the watch loop. The Main table
 * replaces the configuration file for each row and compares the output streams. The watch tests
 * run the job worker and the loop on two threads, with ManualClock holding the loop's timer. A
 * test waits until the timer is armed, fires it or sends a signal, and then calls Finish, which
 * collects the exit result before joining both threads.
 */
#include "actions/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "actions_fixture.hpp"
#include "support/emulated.hpp"
#include "transport/http_server.hpp"

namespace kelposmgr::actionsservice {
namespace {

using manageractions::testing::ActionsTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Compared byte for byte with standard error, so the tab and the indentation matter.
constexpr std::string_view kUsage =
    "Usage of kelpos-manager-actions:\n"
    "  -version\n"
    "    \tShow kelpos-manager-actions version and exit\n";

// The rules are those of Go's flag package: one or two dashes are equal, and a value is attached
// with "=".
TEST(ParseFlags, GoFlagRules) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: parsed
        bool version = false;
    };
    // In {"-version", "false", "-x"} the flag becomes true, "false" counts as the first
    // non-option, and parsing ends there, so the unknown "-x" is never refused. Error texts name a
    // flag with one dash and without its value: "--verbose=1" is reported as "-verbose".
    const Case cases[] = {
        {{}, "", false},
        {{"-version"}, "", true},
        {{"--version"}, "", true},
        {{"-version=true"}, "", true},
        {{"--version=T"}, "", true},
        {{"-version=0"}, "", false},
        // a boolean takes its value only after "="; parsing stops at the first non-option
        {{"-version", "false", "-x"}, "", true},
        {{"run", "-x"}, "", false},
        {{"-", "-x"}, "", false},
        {{"--", "-x"}, "", false},
        {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--verbose=1"}, "flag provided but not defined: -verbose"},
        {{"---version"}, "bad flag syntax: ---version"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"-h"}, std::string(kErrHelp)},
        {{"--help"}, std::string(kErrHelp)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ::testing::internal::CaptureStderr();
        auto flags = ParseFlags(c.args);
        const std::string complained = ::testing::internal::GetCapturedStderr();
        if (c.error.empty()) {
            ASSERT_TRUE(flags) << flags.error().message();
            EXPECT_EQ(flags->version, c.version);
            EXPECT_EQ(complained, "");
        } else {
            ASSERT_FALSE(flags);
            EXPECT_EQ(flags.error().message(), c.error);
            // A help request comes back as an error as well, so callers need this test to tell it
            // from a real mistake and to exit with 0.
            EXPECT_EQ(IsHelpRequest(flags.error()), c.error == kErrHelp);
            // help shows the usage alone, a complaint comes first otherwise
            EXPECT_EQ(complained, c.error == kErrHelp ? std::string(kUsage)
                                                      : c.error + "\n" + std::string(kUsage));
        }
    }
}

TEST(Version, PrintsTheBuildsVersionAndRuntime) {
    ::testing::internal::CaptureStdout();
    printVersion();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "v0.9.18-beta\nruntime: " + RuntimeVersion() + "\n");
    // __VERSION__ is the version text of the compiler building this test, so the check relies on
    // the service code being built with the same one.
    EXPECT_THAT(RuntimeVersion(), HasSubstr(__VERSION__));
}

TEST(VersionDeathTest, VersionOptionExitsZeroWithoutReadingTheConfiguration) {
    // an emulator cannot start the test program again; forking alone serves, as no thread runs yet
    GTEST_FLAG_SET(death_test_style, kelposmgr::testing::Emulated() ? "fast" : "threadsafe");
    // parseargs ends the process itself for this option, so it has to run in a child process whose
    // exit code can be examined.
    EXPECT_EXIT(parseargs({"--version"}), ::testing::ExitedWithCode(0), "");
}

class MainTest : public ActionsTest {};

TEST_F(MainTest, ExitStatusesBeforeStart) {
    struct Case {
        std::string config;  // "" : no configuration file
        std::vector<std::string> args;
        int status;
        std::string printed;
        std::string logged;  // without the date prefix; "" : nothing logged
    };
    // Help and an unregistered device both end with 0. A bad option, a missing UUID and a UUID of
    // the wrong JSON type end with 1.
    const Case cases[] = {
        {"", {"-h"}, 0, "", ""},
        {"", {"-nope"}, 1, "", "flag provided but not defined: -nope\n"},
        {"", {}, 1, "", "Failed to find Device UUID\n"},
        {"{\"API_DEVICE_UUID\":7}",
         {},
         1,
         "",
         "Error parsing KelpOS configuration '/data/tavrik/boot/config.json': "},
        {"{\"API_DEVICE_UUID\":\"uuid-1\"}",
         {},
         0,
         "Info: device is running in unregistered mode, no 'API_RESOURCE_ORG_ID' in config "
         "'/data/tavrik/boot/config.json'\n"
         "Info: device is running in unregistered mode, exit now\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config + " " + ::testing::PrintToString(c.args));
        // Both files are removed before each row; a configuration or mode left by the previous row
        // would otherwise decide the outcome.
        std::filesystem::remove(paths::kConfigFile);
        std::filesystem::remove(paths::kModeFile);
        if (!c.config.empty()) Write(paths::kConfigFile, c.config);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = Main(c.args);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(printed, c.printed);
        if (c.logged.empty()) {
            // Help still writes its usage to standard error, so the stream need not be empty; it
            // must just not begin with a dated log line.
            EXPECT_THAT(logged, ::testing::Not(::testing::MatchesRegex("^[0-9]{4}/.*")));
        } else {
            // the complaint and usage of a bad option come first, unprefixed
            const auto line = logged.rfind('\n', logged.size() - 2);
            // The search began before the final newline, so it found the end of the line before
            // the last one. If there is none, the whole text is a single line and is taken from 0.
            const std::string last = logged.substr(line == std::string::npos ? 0 : line + 1);
            EXPECT_THAT(last, ::testing::MatchesRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} "
                                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} .*"));
            // The date prefix is 20 characters long: 10 for the date, 8 for the time and a space
            // after each. The prefix match leaves room for the parser's own detail after the fixed
            // text.
            EXPECT_THAT(last.substr(20), StartsWith(c.logged));
        }
    }
}

// A clock whose pauses last until the test ends them, so the watch loop's timer fires on cue.
class ManualClock : public clock::Source {
  public:
    ManualClock() { clock::Replace(this); }
    // The global clock is given back first. Pauses under way are then released and waited for,
    // because a sleeping thread still uses the mutex and condition variable that are about to be
    // destroyed.
    ~ManualClock() override {
        clock::Replace(nullptr);
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return sleepers_ == 0; });
    }
    int64_t Now() override { return 1700000000; }
    // The duration is recorded but never waited for in real time. The pause lasts until Fire or
    // the destructor ends it.
    void Sleep(clock::Duration d) override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(d);
        ++sleepers_;
        ++armed_;
        changed_.notify_all();
        // Remembering the number instead of testing a flag lets one Fire end just the pauses
        // already under way. A pause begun at 0 ends when the number becomes 1; one begun
        // afterwards remembers 1 and waits for the next Fire.
        const int generation = generation_;
        changed_.wait(lock, [&] { return generation_ != generation || closed_; });
        --sleepers_;
        // Wakes the destructor, which may be waiting for the number of sleepers to reach zero.
        changed_.notify_all();
    }
    // Waits until a pause has begun since the last Fire (the timer is armed).
    bool WaitArmed() {
        std::unique_lock lock(mutex_);
        // The real-time limit turns a loop that never arms its timer into a failed test instead of
        // a hang.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return armed_ > 0; });
    }
    // Ends the pauses under way once the timer is armed: the timer fires.
    bool Fire() {
        if (!WaitArmed()) return false;
        std::lock_guard lock(mutex_);
        // Cleared so that a second Fire waits until the loop has armed its timer again. Without
        // this it could fire before the new pause began and have no effect.
        armed_ = 0;
        ++generation_;
        changed_.notify_all();
        return true;
    }
    std::vector<clock::Duration> Sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    // Guards the fields below, which the test thread and the sleeping threads share.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<clock::Duration> sleeps_;
    int sleepers_ = 0;  // pauses under way
    int armed_ = 0;     // pauses begun since the last Fire
    int generation_ = 0;
    bool closed_ = false;
};

class WatchTest : public ActionsTest {
  protected:
    void SetUp() override {
        ActionsTest::SetUp();
        if (IsSkipped()) return;
        action_ = MakeAction();
        ASSERT_TRUE(action_);
        // The worker runs beside the loop as it does in the service, so the tests can check that
        // ending the loop also stops it.
        worker_ = std::thread([this] { worker_result_ = action_->ExecuteActionJobs(); });
        watch_ = std::thread([this] { watch_actions(signals_, *action_, slot_); });
    }
    // Finish normally has joined both threads already, and joining twice throws, hence the
    // joinable checks. A std::thread destroyed while joinable would terminate the program.
    void TearDown() override {
        if (watch_.joinable()) watch_.join();
        if (worker_.joinable()) worker_.join();
    }
    // What the service's start does after the watch loop: wait for the exit code.
    Error Finish() {
        // The exit result is awaited before the joins. worker_result_ and slot_ are plain members
        // written by the threads, so they may be read only after these joins.
        Error waited = action_->WaitForExit();
        watch_.join();
        worker_.join();
        EXPECT_EQ(worker_result_, 200);  // the worker was stopped first
        return waited;
    }

    // Declared first, so it is destroyed after the other members declared here and its destructor
    // can release pauses still under way.
    ManualClock clock_;
    std::shared_ptr<manageractions::ManagerAction> action_;
    Handoff<int> signals_;
    Error slot_;
    int worker_result_ = 0;
    std::thread worker_;
    std::thread watch_;
};

TEST_F(WatchTest, SignalStopsTheWorkerThenEndsWithSuccess) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Ensures that the first pause has been recorded before the signal arrives; the check for
    // exactly one pause of 60 seconds depends on it.
    ASSERT_TRUE(clock_.WaitArmed());
    signals_.Send(SIGTERM);
    EXPECT_FALSE(Finish());
    EXPECT_FALSE(slot_);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "execute-job: exit work and terminating\n");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::EndsWith(" Actions received signal, cleaning\n"));
    EXPECT_EQ(clock_.Sleeps(), std::vector<clock::Duration>{std::chrono::seconds(60)});
}

TEST_F(WatchTest, HealthyChecksRearmTheTimer) {
    transport::HttpServer server;
    // Listen and Start return an error object that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(server.Listen(paths::kActionsSocket, 0700));
    ASSERT_FALSE(server.Start(
        [&](const auto& request, auto& reply) { action_->ServeHealthCheck(request, reply); }));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(clock_.Fire());
    ASSERT_TRUE(clock_.Fire());
    // A third arming shows that the second check has succeeded too, as a failed one ends the loop.
    // The expected three pauses are the first one plus one after each of the two checks.
    ASSERT_TRUE(clock_.WaitArmed());
    signals_.Send(SIGINT);
    EXPECT_FALSE(Finish());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "execute-job: exit work and terminating\n");
    EXPECT_EQ(clock_.Sleeps(), std::vector<clock::Duration>(3, std::chrono::seconds(60)));
}

TEST_F(WatchTest, FailedHealthCheckEndsWithItsError) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(clock_.Fire());  // nothing answers on the socket
    Error waited = Finish();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // Two errors are involved: the one from waiting is general, while slot_ keeps the cause, which
    // is also printed before the worker's closing line.
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited.message(), "failed wait returned non zero");
    ASSERT_TRUE(slot_);
    EXPECT_THAT(printed, StartsWith("Healtch check failed: " + slot_.message() + "\n"));
    EXPECT_THAT(slot_.message(), HasSubstr("/actions/v1.0/health"));
    EXPECT_THAT(printed, ::testing::EndsWith("execute-job: exit work and terminating\n"));
}

}  // namespace
}  // namespace kelposmgr::actionsservice
