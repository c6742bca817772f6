#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manager/client.hpp"
#include "manager/daemon.hpp"
#include "records/kelpos.hpp"

// The program kelpos-manager: preconditions, command line, registration, the two loops and the
// supervision.
namespace kelposmgr::daemon {

inline constexpr std::string_view kProgramName = "kelpos-manager";
inline constexpr std::string_view kRelease = "stable";

struct managerOptions {
    int mode = 0;
    std::string config;  // the "config" flag, kept only
    std::string release;
    client::ManagerConfig manager_config;
    kelpos::APIKelpOSConfig kelpos_config;
};

// "<version>\n - release: <release> runtime: <runtime>\n" on standard output.
void printVersion(std::string_view release);

// Parses the options ("-version" prints the version and exits 0) and reads the configuration.
Expected<managerOptions> parseargs(const std::vector<std::string>& args);

// Builds the client and the daemon and registers the device.
Expected<std::unique_ptr<Daemon>> manager_start(managerOptions& options);

// The program without its process exit: the status to exit with.
int Main(const std::vector<std::string>& args);

}  // namespace kelposmgr::daemon
