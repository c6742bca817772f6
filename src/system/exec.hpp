#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kelposmgr {

namespace tavriksystem {

// Captured output beyond this size per stream is read and dropped, so that a runaway program
// cannot exhaust the agent's memory.
inline constexpr size_t kMaxCapturedOutput = size_t{16} << 20;

// Outcome of running a program. error is empty on exit status 0; otherwise it reads like
// "exec: \"ip\": executable file not found in $PATH", "fork/exec /x: permission denied",
// "exit status 3", "signal: killed" or, past its time limit (kind Timeout),
// "command \"iw\" timed out after 5s". Output read before the end is kept.
struct CommandResult {
    std::string stdout_data;
    std::string stderr_data;
    Error error;
};

// How long a command may run. Each command runs in a process group of its own; when `run` has
// passed, the group is sent SIGTERM and, `grace` later, SIGKILL. A command also ends when its
// time is up if something it started still holds its output open. A child that even SIGKILL
// does not end within `grace` (stuck in the kernel) is left behind and reaped later, so that
// the caller always gets its answer. A zero `run` means no limit: only for programs meant to
// run long, and never on a loop that must keep its pace.
struct Limit {
    std::chrono::milliseconds run{0};
    std::chrono::milliseconds grace{std::chrono::seconds(2)};
};
inline constexpr Limit kNoLimit{};

// The limit of a command by its program's name, and systemctl's by its verb: seconds for
// probes and queries, minutes for systemctl jobs (which systemd bounds itself at 90 s by
// default) and reboots.
Limit CommandLimit(const std::string& program, const std::vector<std::string>& args);

// Runs program (searched on PATH when it has no slash) with args, never through a shell, with
// standard input from /dev/null, and waits for it within its CommandLimit (or the given one).
// Standard error is always captured; standard output only when capture_output is true
// (otherwise it goes to /dev/null). Non-empty extra_env entries ("name=value") are added to
// the agent's environment, replacing entries of the same name. Every command of the agent
// runs through here.
CommandResult ExecuteCommandOutput(const std::string& program,
                                   const std::vector<std::string>& extra_env, bool capture_output,
                                   const std::vector<std::string>& args);
CommandResult ExecuteCommandOutput(const std::string& program,
                                   const std::vector<std::string>& extra_env, bool capture_output,
                                   const std::vector<std::string>& args, Limit limit);

}  // namespace tavriksystem

namespace managersystem {

using tavriksystem::CommandResult;
using tavriksystem::Limit;

// The full path of an executable found on PATH; a name with a slash is returned unchanged.
// Empty and relative PATH entries are skipped, so the working directory is never searched.
// When nothing is found, prints "didn't find '<name>' executable" and returns "".
std::string LookupCommand(const std::string& name);

// Runs program with args and waits within its limit (see tavriksystem::CommandLimit); its output
// is discarded. Returns the start, exit or time-out failure.
Error ExecuteCommand(const std::string& program, const std::vector<std::string>& args);
Error ExecuteCommand(const std::string& program, const std::vector<std::string>& args, Limit limit);

// Runs program with args and waits within its limit, capturing standard output and standard
// error.
CommandResult ExecuteCommandOutput(const std::string& program,
                                   const std::vector<std::string>& args);
CommandResult ExecuteCommandOutput(const std::string& program, const std::vector<std::string>& args,
                                   Limit limit);

// A program path looked up at first use and kept for the life of the process. A failed lookup
// leaves it empty and is retried at the next use. Safe for concurrent callers: the lookup runs
// once while the others wait for its result.
class CachedCommand {
  public:
    using Lookup = std::function<std::string(const std::string&)>;

    explicit CachedCommand(std::string name, Lookup lookup = LookupCommand);

    std::string Path();
    // Forgets the path, so that the next use looks it up again (tests that script a program).
    void Reset();

  private:
    const std::string name_;
    const Lookup lookup_;
    std::mutex mutex_;
    std::string path_;
};

CachedCommand& SystemctlCommand();
CachedCommand& WpaPassphraseCommand();
CachedCommand& UnameCommand();

inline std::string SystemctlPath() {
    return SystemctlCommand().Path();
}
inline std::string WpaPassphrasePath() {
    return WpaPassphraseCommand().Path();
}
inline std::string UnamePath() {
    return UnameCommand().Path();
}

// Runs "systemctl <arg>" to completion; its outcome is ignored and success returned.
Error SystemctlExecute(const std::string& arg);

// Stops kelpos-manager, kelpos-manager-journal and kelpos-manager-actions in this order, one
// systemctl call each; outcomes are ignored and success returned.
Error StopTavrikAgents();

}  // namespace managersystem

}  // namespace kelposmgr
