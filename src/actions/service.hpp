#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "actions/manager_action.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/flags.hpp"
#include "common/handoff.hpp"
#include "common/version.hpp"
#include "records/kelpos.hpp"

// The program kelpos-manager-actions: command line, start-up, watch loop and shutdown.
namespace kelposmgr::actionsservice {

inline constexpr std::string_view kProgramName = "kelpos-manager-actions";
inline constexpr std::chrono::seconds kHealthCheckInterval{60};

using kelposmgr::RuntimeVersion;
using kelposmgr::Version;

struct managerOptions {
    bool unmanaged = false;  // the configuration file is missing
    kelpos::APIKelpOSConfig kelpos_config;
};

struct Flags {
    bool version = false;
};

using flags::IsHelpRequest;
using flags::kErrHelp;

// The options as Go's flag package reads them (common/flags.hpp).
Expected<Flags> ParseFlags(const std::vector<std::string>& args);

// "<version>\nruntime: <runtime>\n" on standard output.
void printVersion();

// Parses the options (-version prints the version and exits 0) and reads the configuration.
Expected<managerOptions> parseargs(const std::vector<std::string>& args);

// Builds and runs the service until a signal (success) or a failed self health check (its
// error).
Error manager_actions_start(managerOptions& options);

// Waits for a signal or, every interval, checks the service's own endpoint; then stops the
// worker and hands the exit code (0 after a signal, 1 after a failed check) to exit_work.
void watch_actions(Handoff<int>& signals, manageractions::ManagerAction& action, Error& slot,
                   clock::Duration interval = kHealthCheckInterval);

// The program without its process exit: the status to exit with.
int Main(const std::vector<std::string>& args);

}  // namespace kelposmgr::actionsservice
