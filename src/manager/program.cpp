#include "manager/program.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/flags.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/signals.hpp"
#include "common/tasks.hpp"
#include "common/version.hpp"
#include "config/config.hpp"
#include "manager/notify.hpp"
#include "system/appstore.hpp"

namespace kelposmgr::daemon {
namespace {

// True when stat succeeds. It follows symbolic links, so a dangling link counts as missing, and so
// does a path whose parent directory may not be searched.
bool Examinable(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

}  // namespace

void printVersion(std::string_view release) {
    Print("{}\n - release: {} runtime: {}\n", Version(), release, RuntimeVersion());
}

Expected<managerOptions> parseargs(const std::vector<std::string>& args) {
    bool version = false;
    std::string config = std::string(paths::kSettingsFile);
    flags::FlagSet set(std::string{kProgramName});
    set.Bool("version", &version, "Show kelpos-manager version and exit.");
    set.String("config", &config, "Configuration file location.");
    // A request for help also arrives here as an error; Main tells it apart with IsHelpRequest and
    // exits with 0.
    if (Error err = set.Parse(args)) return Fail(err);
    std::string release(kRelease);
    if (release.empty()) release = "stable";
    if (version) {
        printVersion(release);
        // Ends the process before the configuration is read, so showing the version needs no
        // readable record; Main's mode and file checks still come first.
        std::exit(0);
    }
    managerOptions options;
    options.config = config;
    options.release = release;
    if (Error err = config::ReadKelpOSConfig(options.kelpos_config)) return Fail(err);
    return options;
}

Expected<std::unique_ptr<Daemon>> manager_start(managerOptions& options) {
    auto shared = std::make_shared<config::SharedConfig>(options.kelpos_config);
    auto client = client::NewClient(shared, options.manager_config, true, "device");
    if (!client) {
        Log("Error: New Client failed: {}\n", client.error().message());
        return Fail(client.error());
    }
    // The reference is taken before the pointer is moved into NewDaemon. The move changes the
    // owner, not the object's address, so the calls below can still use it.
    client::Client& main_client = **client;
    auto daemon = NewDaemon(std::move(*client), nullptr);
    if (!daemon) {
        Log("Error: New Daemon failed: {}\n", daemon.error().message());
        return Fail(daemon.error());
    }
    if (Error err = main_client.CheckClient()) {
        Log("Error: Checking client failed: {}\n", err.message());
        return Fail(err);
    }
    // A failed status query does not stop the start: the device is then registered with an empty
    // status.
    const std::string status = managersystem::GetSystemStatus().value_or("");
    if (Error err = main_client.SetupDevice(options.release, Version(), status)) {
        Log("Error: Setup Device failed: {}\n", err.message());
        return Fail(err);
    }
    return daemon;
}

// A start that ends here on purpose: systemd would take an end before READY=1 for a broken
// start and count the unit as failed. Two datagrams: systemd reads one holding both as
// STOPPING=1 alone, still waiting for READY=1.
int Decline() {
    Notify("READY=1");
    NotifyBeforeExit("STOPPING=1");
    return 0;
}

int Main(const std::vector<std::string>& args) {
    const int mode = config::ReadDeviceRunningMode();
    if (mode == config::kModeUnregistered) {
        Print("Info: device is running in unregistered mode, exit now\n");
        return Decline();
    }
    // what cannot be read was printed; a failed start is one that systemd tries again
    if (mode == config::kModeUnknown) return 1;
    if (!Examinable(paths::kConfigFile)) {
        Print("Info: file '{}' does not exist, device is not managed\n", paths::kConfigFile);
        return 1;
    }
    if (!Examinable(paths::kBootSetupSuccess)) {
        Print(
            "Info: file '{}' does not exist, boot setup was not completed device is not "
            "managed\n",
            paths::kBootSetupSuccess);
        Print(
            "Info: for further information run as privileged 'systemctl status "
            "kelpos-boot-setup'\n");
        return Decline();
    }
    auto options = parseargs(args);
    if (!options) {
        if (flags::IsHelpRequest(options.error())) return 0;
        Print("Error: parsing arguments: {}\n", options.error().message());
        return 1;
    }

    // before any thread starts, so that every thread leaves these signals to the queue
    Handoff<int>& signals = signals::Route({SIGINT, SIGTERM, SIGQUIT, SIGABRT});
    // registration may wait for an hour and must not hold up a stop
    signals::EndProcessOnArrival(true);

    Print("Info: KelpOS Manager Starting: release: {}, version: {}\n", options->release, Version());
    Notify("STATUS=starting");
    auto daemon = manager_start(*options);
    if (!daemon) {
        Log("Error: {}\n", daemon.error().message());
        return 1;
    }
    Print("Info: KelpOS Manager Starting Action Handlers\n");
    if (Error err = (*daemon)->StartManagerServices()) {
        Log("Error: {}\n", err.message());
        return 1;
    }
    Print("Info: KelpOS Manager Starting Watchdog counters\n");
    auto interval = (*daemon)->GetWatchDogInterval();
    if (!interval) {
        Print("Error: starting watchdog counters: {}\n", interval.error().message());
        return 1;
    }
    Print("Info: KelpOS Manager Entered Watching State for services and actions\n");
    signals::EndProcessOnArrival(false);
    Notify("READY=1\nSTATUS=watching services and actions");

    client::Client& client = *(*daemon)->Client;
    const clock::Duration every = *interval;
    // a loop that cannot start is a start that failed; systemd starts the program again
    for (const Error& err :
         {tasks::Go(
              [&client, every] {
                  BestEffort(client.HandleDeviceStatus(paths::kStateFile, every),
                             "it prints its failure; the watchdog sees the loop stop");
              }),
          tasks::Go([&client, every] {
              BestEffort(client.HandleDeviceActions(every),
                         "it prints its failure; the watchdog sees the loop stop");
          })}) {
        if (err) {
            Log("Error: {}\n", err.message());
            return 1;
        }
    }
    BestEffort((*daemon)->WatchServicesState(every, signals), "it never fails");
    return 0;
}

}  // namespace kelposmgr::daemon
