#include "actions/service.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "actions/apps.hpp"
#include "actions/reporting.hpp"
#include "actions/settings_deploy.hpp"
#include "actions/startup.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/signals.hpp"
#include "common/tasks.hpp"
#include "common/timer.hpp"
#include "config/config.hpp"
#include "config/markers.hpp"
#include "transport/http_server.hpp"

namespace kelposmgr::actionsservice {
namespace {

using manageractions::ManagerAction;

// SIGINT, SIGTERM and SIGQUIT go to one queue; a signal that arrives while the watch loop is
// busy waits there.
Handoff<int>& SignalQueue() {
    return signals::Route({SIGINT, SIGTERM, SIGQUIT});
}

}  // namespace

Expected<Flags> ParseFlags(const std::vector<std::string>& args) {
    Flags flags;
    flags::FlagSet set(std::string{kProgramName});
    set.Bool("version", &flags.version, fmt::format("Show {} version and exit", kProgramName));
    if (auto err = set.Parse(args)) return Fail(err);
    return flags;
}

void printVersion() {
    Print("{}\nruntime: {}\n", Version(), RuntimeVersion());
}

Expected<managerOptions> parseargs(const std::vector<std::string>& args) {
    auto flags = ParseFlags(args);
    if (!flags) return Fail(flags.error());
    if (flags->version) {
        printVersion();
        std::exit(0);
    }
    managerOptions options;
    if (auto err = config::ReadKelpOSConfig(options.kelpos_config)) {
        if (!config::IsKelpOSConfigMissing(paths::kConfigFile) ||
            !config::IsKelpOSConfigMissing(paths::kConfigBackup)) {
            return Fail(err);
        }
        options.unmanaged = true;
    }
    if (options.kelpos_config.Api_Device_UUID.empty()) return Fail("Failed to find Device UUID");
    return options;
}

void watch_actions(Handoff<int>& signals, ManagerAction& action, Error& slot,
                   clock::Duration interval) {
    int code = 0;
    for (;;) {
        clock::Timer timer(interval);
        int value = 0;
        if (Select(Case{&signals, &value}, Case{&timer.tick(), &value}) == 0) {
            Log("Actions received signal, cleaning\n");
            break;
        }
        if (auto err = action.DoHealthCheck()) {
            Print("Healtch check failed: {}\n", err.message());
            slot = err;
            code = 1;
            break;
        }
    }
    // The worker finishes the job step it is in before it takes the stop request.
    action.jobqueue().exit_chan.Send(0);
    action.exit_work.Send(code);
}

Error manager_actions_start(managerOptions& options) {
    std::error_code ignored;
    std::filesystem::create_directories(paths::kActionsRunDir, ignored);
    if (::chmod(paths::kActionsRunDir, 0700) != 0) {
        return PathError("chmod", paths::kActionsRunDir, errno);
    }

    SignalQueue();  // before the first thread starts
    transport::Router router;

    // Listen removes a stale socket first and sets the mode before anyone can connect; the
    // server removes the socket file again when it stops, on every return path.
    transport::HttpServer server;
    if (auto err = server.Listen(paths::kActionsSocket, 0700)) return err;

    // what was queued when the service last stopped, before the queue files are emptied
    std::vector<manageractions::APIActionDeviceJob> not_run;
    for (const char* path : {paths::kPendingApiJobs, paths::kPendingJobs}) {
        if (auto jobs = manageractions::readqueuedjobs(path)) {
            not_run.insert(not_run.end(), jobs->begin(), jobs->end());
        }
    }
    auto made = manageractions::NewManagerAction(options.kelpos_config, "device");
    if (!made) return made.error();
    std::shared_ptr<ManagerAction> action = std::move(*made);

    Print("Handling Actions with version: {}\n", Version());
    // before the start-up report, whose answer keeps a Wi-Fi change a restart cut short
    const int64_t watched = manageractions::ResumeNetworkWatch(*action);
    // read before the notifications consume the marker: that update's job is theirs to report
    const int64_t updating =
        managersystem::IsManagerUpdating() ? managersystem::ReadManagerUpdateActionId() : 0;
    manageractions::SendStartupNotifications(*action, Version());
    manageractions::ReportJobsNotRun(*action, not_run);
    manageractions::DropClaimedTrees();
    manageractions::ReportJobsInterrupted(*action, not_run, updating, watched);
    // the worker and the watch loop run for the whole service, not as action tasks
    // without them the service would take jobs and never run them: better to fail and restart
    if (Error err = tasks::Go([action] { action->ExecuteActionJobs(); })) return err;
    // results kept from before are sent once the cloud answers, oldest first
    if (Error err = tasks::Go([action] {
            action->outbox().Run(manageractions::OutboxSenders(*action), action->outbox_retry());
        })) {
        return err;
    }

    // the health check answers on the event loop, whatever the job requests wait for
    router.Handle(
        "/actions/v1.0/health",
        [action](const auto& request, auto& reply) { action->ServeHealthCheck(request, reply); },
        true);
    router.Handle("/actions/v1.0/actions", [action](const auto& request, auto& reply) {
        action->ServeHTTP(request, reply);
    });

    Error slot;
    if (Error err = tasks::Go([action, &slot] { watch_actions(SignalQueue(), *action, slot); })) {
        return err;
    }

    if (auto err = server.Start(
            [&router](const auto& request, auto& reply) { router.Serve(request, reply); },
            [&router](const auto& request) { return router.IsQuick(request); })) {
        Log("http: Serve error: {}", err.message());
    }

    if (auto err = action->WaitForExit()) {
        Print("Error: wait for handlers failed with: {}\n", err.message());
    }
    action->outbox().Stop();
    server.Stop();
    return slot;
}

int Main(const std::vector<std::string>& args) {
    auto options = parseargs(args);
    if (!options) {
        if (IsHelpRequest(options.error())) return 0;
        Log("{}", options.error().message());
        return 1;
    }
    if (config::ReadDeviceRunningMode() == config::kModeUnregistered) {
        Print("Info: device is running in unregistered mode, exit now\n");
        return 0;
    }
    if (options->unmanaged) {
        Print("Info: Seems in unmanaged mode, exit now!\n");
        return 0;
    }
    if (auto err = manager_actions_start(*options)) {
        Print("Error: {}\n", err.message());
        return 1;
    }
    return 0;
}

}  // namespace kelposmgr::actionsservice
