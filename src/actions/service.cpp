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

#include "actions/startup.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "config/config.hpp"
#include "transport/http_server.hpp"

#ifndef KELPOS_VERSION
#define KELPOS_VERSION ""
#endif

namespace kelposmgr::actionsservice {
namespace {

using manageractions::ManagerAction;

void WriteStderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Go's %q for the few texts a complaint quotes.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::optional<bool> ParseBool(std::string_view text) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) return false;
    }
    return std::nullopt;
}

Error Complain(std::string message) {
    WriteStderr(message + "\n");
    PrintUsage();
    return Error(std::move(message));
}

// SIGINT, SIGTERM and SIGQUIT, taken by one thread with sigwait: blocked everywhere else from
// here on (threads inherit the mask), so they never interrupt or end other threads.
Handoff<int>& SignalQueue() {
    static Handoff<int> queue;
    return queue;
}

void RouteSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // A signal that arrives while the watch loop is busy waits in this thread.
        std::thread([set] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) == 0) SignalQueue().Send(sig);
            }
        }).detach();
    });
}

// A one-shot timer on the clock facility: one tick after the duration, unless cancelled (by
// its destruction) first. The sleeping thread keeps the shared state alive.
class Timer {
  public:
    explicit Timer(clock::Duration duration) : state_(std::make_shared<State>()) {
        std::thread([state = state_, duration] {
            clock::Sleep(duration);
            state->tick.SendUnless(0, [&] { return state->cancelled.load(); });
        }).detach();
    }
    ~Timer() {
        state_->cancelled = true;
        WakeSenders();
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    Handoff<int>& tick() { return state_->tick; }

  private:
    struct State {
        Handoff<int> tick;
        std::atomic<bool> cancelled{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace

std::string_view Version() {
    constexpr std::string_view version = KELPOS_VERSION;
    return version.empty() ? "N/A" : version;
}

std::string RuntimeVersion() {
#if defined(__clang__)
    return "clang " __clang_version__;
#else
    return "g++ " __VERSION__;
#endif
}

bool IsHelpRequest(const Error& err) {
    return err && err.message() == kErrHelp;
}

void PrintUsage() {
    WriteStderr(fmt::format("Usage of {}:\n  -version\n    \tShow {} version and exit\n",
                            kProgramName, kProgramName));
}

Expected<Flags> ParseFlags(const std::vector<std::string>& args) {
    Flags flags;
    for (const std::string& arg : args) {
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg == "--") break;
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return Fail(Complain("bad flag syntax: " + arg));
        }
        std::optional<std::string> value;
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "version") {
            auto set = value ? ParseBool(*value) : true;
            if (!set) {
                return Fail(Complain("invalid boolean value " + Quote(*value) +
                                     " for -version: parse error"));
            }
            flags.version = *set;
        } else if (name == "help" || name == "h") {
            PrintUsage();
            return Fail(std::string(kErrHelp));
        } else {
            return Fail(Complain("flag provided but not defined: -" + name));
        }
    }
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
        if (!config::IsKelpOSConfigMissing(paths::kConfigFile)) return Fail(err);
        options.unmanaged = true;
    }
    if (options.kelpos_config.Api_Device_UUID.empty()) return Fail("Failed to find Device UUID");
    return options;
}

void watch_actions(Handoff<int>& signals, ManagerAction& action, Error& slot,
                   clock::Duration interval) {
    int code = 0;
    for (;;) {
        Timer timer(interval);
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

    RouteSignals();
    transport::Router router;

    // Listen removes a stale socket first and sets the mode before anyone can connect; the
    // server removes the socket file again when it stops, on every return path.
    transport::HttpServer server;
    if (auto err = server.Listen(paths::kActionsSocket, 0700)) return err;

    auto made = manageractions::NewManagerAction(options.kelpos_config, "device");
    if (!made) return made.error();
    std::shared_ptr<ManagerAction> action = std::move(*made);

    Print("Handling Actions with version: {}\n", Version());
    manageractions::SendStartupNotifications(*action, Version());
    // the worker and the watch loop run for the whole service, not as action tasks
    tasks::Go([action] { action->ExecuteActionJobs(); });

    // the health check answers on the event loop, whatever the job requests wait for
    router.Handle(
        "/actions/v1.0/health",
        [action](const auto& request, auto& reply) { action->ServeHealthCheck(request, reply); },
        true);
    router.Handle("/actions/v1.0/actions", [action](const auto& request, auto& reply) {
        action->ServeHTTP(request, reply);
    });

    Error slot;
    tasks::Go([action, &slot] { watch_actions(SignalQueue(), *action, slot); });

    if (auto err = server.Start(
            [&router](const auto& request, auto& reply) { router.Serve(request, reply); },
            [&router](const auto& request) { return router.IsQuick(request); })) {
        Log("http: Serve error: {}", err.message());
    }

    if (auto err = action->WaitForExit()) {
        Print("Error: wait for handlers failed with: {}\n", err.message());
    }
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
