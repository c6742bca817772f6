#include "manager/daemon.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/timer.hpp"
#include "config/run.hpp"
#include "manager/notify.hpp"

namespace kelposmgr::daemon {
namespace {

constexpr const char* kApps = "/data/apps/";
constexpr const char* kStore = "/data/apps/store/";
constexpr const char* kExtract = "/data/apps/extract/";
constexpr const char* kDownload = "/data/apps/download/";
constexpr const char* kShared = "/data/apps/shared/";
constexpr const char* kDownloadRun = "/run/kelpos-manager/kelpos-download/";
constexpr const char* kDownloadUser = "kelpos-download";
constexpr const char* kRegisteredActions = "/run/kelpos-manager/manager/registered-actions";
constexpr const char* kRegisteredJournal = "/run/kelpos-manager/manager/registered-journal";

void MakeDirs(const char* path, mode_t mode) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    ::chmod(path, mode);  // creation errors are ignored; the modes are set below anyway
}

Expected<int64_t> Atoi(const char* name, std::string_view value) {
    auto parsed = text::Atoi(value);
    if (!parsed)
        return Fail(fmt::format("error converting {}: {}", name, parsed.error().message()));
    return parsed;
}

}  // namespace

// A new service starts at -1, so its first reading never counts as unchanged. Readings 5, 5, 5
// give 0, 1, 2 and fail at the third; 5, 5, 6 give 0, 1, 0 and pass. A lower counter counts as
// movement too.
Error WatchdogRule::Check(const std::string& service, uint64_t counter) {
    Seen& seen = seen_[service];
    if (seen.unchanged >= 0 && counter == seen.value) {
        ++seen.unchanged;
    } else {
        seen.unchanged = 0;
    }
    seen.value = counter;
    if (seen.unchanged >= 2) return Error(fmt::format("failed watchdog service '{}'", service));
    return {};
}

Expected<std::unique_ptr<Daemon>> NewDaemon(std::unique_ptr<client::Client> client,
                                            DaemonCtl* ctl) {
    MakeDirs(kApps, 0755);
    MakeDirs(kStore, 0700);
    MakeDirs(kExtract, 0700);
    MakeDirs(kDownload, 0700);
    MakeDirs(kShared, 0755);

    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(kDownloadUser, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return Fail(fmt::format("user: unknown user {}", kDownloadUser));
    }
    const uid_t uid = found->pw_uid;
    const gid_t gid = found->pw_gid;

    // the download unit's run directory holds root-written environment files: root's, so the
    // download user can replace none of them
    for (auto [path, owner, group] :
         {std::tuple{kApps, uid_t{0}, gid_t{0}}, std::tuple{kStore, uid_t{0}, gid_t{0}},
          std::tuple{kShared, uid_t{0}, gid_t{0}}, std::tuple{kDownload, uid, gid},
          std::tuple{kExtract, uid, gid}, std::tuple{kDownloadRun, uid_t{0}, gid_t{0}}}) {
        if (::chown(path, owner, group) != 0) return Fail(PathError("chown", path, errno));
    }
    for (auto [path, mode] :
         {std::pair{kApps, 0755}, std::pair{kStore, 0700}, std::pair{kExtract, 0700},
          std::pair{kDownload, 0700}, std::pair{kShared, 0755}, std::pair{kDownloadRun, 0700}}) {
        if (::chmod(path, static_cast<mode_t>(mode)) != 0) {
            return Fail(PathError("chmod", path, errno));
        }
    }
    if (Error err = run::CreateCounters()) return Fail(err);
    if (Error err = client->WriteDeviceStatus(paths::kStateFile, "ONLINE")) return Fail(err);
    auto daemon = std::make_unique<Daemon>();
    daemon->ctl = ctl;
    daemon->Client = std::move(client);
    return daemon;
}

Error Daemon::StartManagerServices() const {
    for (const char* path : {kRegisteredActions, kRegisteredJournal}) {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return PathError("open", path, errno);
        ::close(fd);
    }
    return {};
}

// Without WATCHDOG_PID the interval applies to this process; with another process's id it is
// refused like a missing WATCHDOG_USEC. The value "30000000" gives 30 s.
Expected<clock::Duration> WatchdogInterval(const char* usec, const char* pid, long own_pid) {
    const Error disabled("systemd service Watchdog Keep Alive");
    if (!usec) return Fail(disabled);
    auto micros = Atoi("WATCHDOG_USEC", usec);
    if (!micros) return Fail(micros.error());
    if (*micros < 1) return Fail("error WATCHDOG_USEC must be a positive number");
    if (pid) {
        auto owner = Atoi("WATCHDOG_PID", pid);
        if (!owner) return Fail(owner.error());
        if (*owner != own_pid) return Fail(disabled);
    }
    return std::chrono::duration_cast<clock::Duration>(std::chrono::microseconds(*micros));
}

Expected<clock::Duration> Daemon::GetWatchDogInterval() const {
    return WatchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                            static_cast<long>(::getpid()));
}

Error Daemon::UploadLogs(client::Client&, const std::string&) {
    return {};
}

Error Daemon::WatchServicesState(clock::Duration interval, Handoff<int>& signals) {
    signal_watchdog(interval, signals);
    for (const auto& [name, service] : run::WatchdogServices()) {
        Log("Daemon Notifying service '{}' to cleanup\n", name);
    }
    return {};
}

void Daemon::signal_watchdog(clock::Duration interval, Handoff<int>& signals) {
    for (;;) {
        // A new timer starts after each check; an interval of 30 s gives 15 s between checks, plus
        // the time the check took.
        clock::Timer timer(interval / 2);
        int value = 0;
        if (Select(Case{&signals, &value}, Case{&timer.tick(), &value}) == 0) {
            Log("Deamon received signal, cleaning states\n");
            return;
        }
        check_services(interval);
    }
}

void Daemon::check_services(clock::Duration interval) {
    // With 30 s and the last keep-alive at 0 s, a failure at 15 s sleeps until 30 s and the next
    // check comes at 45 s, too late for systemd even if the loop has recovered.
    if (Error err = services_state()) {
        Log("Error services state: {}\n", err.message());
        clock::Sleep(interval / 2);  // lets systemd's watchdog time run out
        return;
    }
    Notify("WATCHDOG=1");
}

Error Daemon::services_state() {
    // The first failing service ends the round, so the services after it are not read and their
    // unchanged counts stay put.
    for (const auto& [name, service] : run::WatchdogServices()) {
        auto counter = run::ReadCounter(service);
        if (!counter) {
            return Error(fmt::format("failed service '{}': {}", name, counter.error().message()));
        }
        if (Error err = rule_.Check(name, *counter)) return err;
    }
    ++count_;
    return {};
}

}  // namespace kelposmgr::daemon
