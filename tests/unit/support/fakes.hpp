// Test support for code that runs system programs and writes system paths.
//
// Tests run inside scripts/sandbox, where the agent's paths are fresh tmpfs
// and the programs it runs (systemctl, ip, iw, uname, ...) are fakes that log
// each call and answer from rules written here. See tests/fakes/fake for the
// on-disk formats.
//
// The functions that need the sandbox's fakes directory (everything except
// InSandbox, SandboxProblem and ResetSandbox) print a message and abort when
// it is missing: a test that scripts fakes outside the sandbox is broken, and
// should stop loudly rather than run against the host.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelposmgr::testing {

// How a rule's argument list is compared with a call's arguments.
enum class Match {
    kExact,    // the same arguments
    kPrefix,   // the call's arguments start with these
    kGlob,     // as many arguments, each matching a shell pattern (* ? [...])
    kDefault,  // any call of the program
};

struct Reply {
    std::string out;  // written to standard output
    int status = 0;   // exit status, 0 to 255
    std::string err;  // written to standard error
};

struct Rule {
    std::string program;  // base name, e.g. "systemctl"
    Match match = Match::kExact;
    std::vector<std::string> args;  // without the program; unused by kDefault
    Reply reply;
    int times = 0;  // the rule answers this many calls, then retires; 0: always
};

// One logged call: the program name, then its arguments.
using Call = std::vector<std::string>;

// Empty when this process runs inside scripts/sandbox; otherwise why not.
// Checks the namespaces against the host's (recorded by the sandbox) and
// that the agent's paths are tmpfs, not the host's name, which tests may change.
std::string SandboxProblem();
bool InSandbox();

// $KELPOS_FAKES.
std::string FakesDir();

// Adds a rule. An exact match beats a prefix or glob match, which beats a
// default; among rules of the same rank the newest wins, so a test can
// override what its fixture scripted. Without any rule a fake exits 0 silently.
void Script(const Rule& rule);
void ScriptProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& out, int status, const std::string& err = "");
void ScriptPrefix(const std::string& program, const std::vector<std::string>& args,
                  const std::string& out, int status, const std::string& err = "");
void ScriptGlob(const std::string& program, const std::vector<std::string>& patterns,
                const std::string& out, int status, const std::string& err = "");
void ScriptDefault(const std::string& program, const std::string& out, int status,
                   const std::string& err = "");

// Removes every rule and empties the call log.
void ResetFakes();

// The arguments of each call of `program`, oldest first.
std::vector<std::vector<std::string>> Calls(std::string_view program);
// Every call of every fake, oldest first, program name first.
std::vector<Call> AllCalls();
// As AllCalls, with a message instead of aborting on an unreadable log.
std::expected<std::vector<Call>, std::string> ReadCallLog();

// Inside the sandbox only: empties the agent's locations (/data, /boot,
// /run/kelpos-manager, /etc/systemd/system, /etc/kelpos, /etc/wpa_supplicant,
// /sys/class/leds), restores the sandbox's host name in the kernel and in
// /etc/hostname, and resets the fakes. Returns an error message, empty on
// success; does nothing outside the sandbox.
std::string ResetSandbox();

}  // namespace kelposmgr::testing
