#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "records/tavrikdevice.hpp"

// kelpos-manager-update: started by the actions service for an "update-manager" job, it
// installs the newest kelpos-manager of the job's suite from the agent's own APT repository,
// and puts back the version that ran before when the new one does not come up. It runs as
// root (apt and dpkg need it); apt fetches as its own unprivileged user and checks the
// repository's signature against the package's keyring.
//   run      the update: refresh the agent's source only, keep the running version's package,
//            write the update state marker, install, watch the agents come up, or roll back;
//            a failure is told to the cloud through the actions socket ("feedback-device").
//   recover  finishes what a power cut left of an update (run before every update, and at
//            boot by kelpos-manager-update-recover.service when an update was under way).
namespace kelposmgr::update {

inline constexpr const char* kPackage = "kelpos-manager";
inline constexpr const char* kKeyring = "/usr/share/keyrings/kelpos-manager-archive-keyring.gpg";
// the source the update refreshes and installs from, generated at each run (written by root)
inline constexpr const char* kRunDir = "/run/kelpos-manager/update";
inline constexpr const char* kSourceList = "/run/kelpos-manager/update/kelpos-manager.list";
// the running version's package, kept until the new one has come up, and the record of an
// update under way; both survive a power cut
inline constexpr const char* kKeptDir = "/data/kelpos-manager/update";
inline constexpr const char* kUnderWay = "/data/kelpos-manager/update/under-way";
// the name the agent reports itself under in the update's result
inline constexpr const char* kAppName = "tavrik-kelpos-manager";

// The request the actions service wrote.
struct UpdateRequest {
    int64_t action_id = 0;
    std::string suite;  // "stable" (no branch) or "beta"
};

// Reads the environment file's text: "API_PROJECT_ACTION_ID=<digits>", and
// "BRANCH=\"beta\"" before it for the beta suite. Anything else is refused, naming what; a
// valid action id is kept in request all the same, so that the refusal can be answered.
Error ParseEnvironment(std::string_view text, UpdateRequest& request);

// dpkg's order of two versions: negative, zero or positive as a sorts before, with or after b.
int CompareVersions(std::string_view a, std::string_view b);
// Whether text is a version dpkg accepts, so that it may go into a command line and a name.
bool IsValidVersion(std::string_view text);

// The component this build's packages are published in: "main", or the ARMv6 build's own, so
// that a Pi Zero's update never installs a build its processor cannot run.
inline constexpr std::string_view kRepoComponent = KELPOS_REPO_COMPONENT;

// The APT source lines of the repository's suite (and of stable after beta, where the running
// version may come from), signed by the package's keyring; refused when the base is not https
// or holds what would change the lines' meaning.
Expected<std::string> SourceLine(std::string_view repository, std::string_view suite,
                                 std::string_view component = kRepoComponent);

// The file name of a version's package: "kelpos-manager_1%3a2.0_amd64.deb" for "1:2.0".
std::string DebName(std::string_view version, std::string_view arch);

// What the checks after the install saw.
struct Observed {
    std::string installed;         // the installed version, "" when dpkg has none installed
    bool actions_active = false;   // systemd has the actions service active
    bool actions_healthy = false;  // and it answered its health check
    bool manager_ready = false;    // the manager has reached READY
    std::string manager_pid;       // its main process
};
struct Expectation {
    std::string version;         // the version that was installed
    bool manager_ready = false;  // the manager was READY before the install
    std::string manager_pid;     // and its process then, which the install restarts without waiting
};
enum class Verdict { Wait, Up, Failed };
struct Judgement {
    Verdict verdict = Verdict::Wait;
    std::string reason;  // why it failed
};
// The new version is up once it is installed, its actions service answers and the manager is
// READY again, in a new process, when it was before; it has failed once a check still fails at the
// end of the wait (time_up) or another version is installed.
Judgement Judge(const Observed& seen, const Expectation& expected, bool time_up,
                int waited_seconds);

// The job that tells the cloud how the update ended, for the actions service to publish.
tavrikdevice::APIActionDeviceJob FeedbackJob(int64_t action_id, bool failed,
                                             std::string_view message);

// The last "E: " lines of apt's output, else its last line, at most a few hundred bytes.
std::string AptReason(std::string_view output);

int Main(const std::vector<std::string>& args);

}  // namespace kelposmgr::update
