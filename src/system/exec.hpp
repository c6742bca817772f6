#pragma once

#include <sys/types.h>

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
// "exit status 3" or "signal: killed".
struct CommandResult {
    std::string stdout_data;
    std::string stderr_data;
    Error error;
};

// Runs program (searched on PATH when it has no slash) with args, never through a shell, with
// standard input from /dev/null, and waits for it. Standard error is always captured; standard
// output only when capture_output is true (otherwise it goes to /dev/null). Non-empty
// extra_env entries ("name=value") are added to the agent's environment, replacing entries of
// the same name.
CommandResult ExecuteCommandOutput(const std::string& program,
                                   const std::vector<std::string>& extra_env, bool capture_output,
                                   const std::vector<std::string>& args);

}  // namespace tavriksystem

namespace managersystem {

using tavriksystem::CommandResult;

// The full path of an executable found on PATH; a name with a slash is returned unchanged.
// Empty and relative PATH entries are skipped, so the working directory is never searched.
// When nothing is found, prints "didn't find '<name>' executable" and returns "".
std::string LookupCommand(const std::string& name);

// Runs program with args and waits; its output is discarded. Returns the start or exit failure.
Error ExecuteCommand(const std::string& program, const std::vector<std::string>& args);

// Runs program with args and waits, capturing standard output and standard error.
CommandResult ExecuteCommandOutput(const std::string& program,
                                   const std::vector<std::string>& args);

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
