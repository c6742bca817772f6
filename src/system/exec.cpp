#include "system/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/files.hpp"
#include "common/output.hpp"

extern char** environ;

namespace kelposmgr {
namespace {

using files::Fd;

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Searches the absolute directories of PATH. Empty and relative entries would search the
// working directory, which is not where an agent should take programs from.
std::string FindOnPath(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return name;
    const char* path_env = std::getenv("PATH");
    std::string_view rest = path_env ? path_env : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += name;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

std::string_view EnvName(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// The agent's environment followed by the extra entries; an extra entry replaces an inherited
// one of the same name (and a later extra an earlier one), so the child sees the extra value.
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    auto overridden = [&](std::string_view entry, size_t from) {
        return std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(from), extra.end(),
                           [&](const std::string& e) { return EnvName(e) == EnvName(entry); });
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!overridden(*e, 0)) env.emplace_back(*e);
    }
    for (size_t i = 0; i < extra.size(); ++i) {
        if (!overridden(extra[i], i + 1)) env.push_back(extra[i]);
    }
    return env;
}

std::vector<char*> PointerArray(std::vector<std::string>& strings) {
    std::vector<char*> ptrs;
    ptrs.reserve(strings.size() + 1);
    for (auto& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

// Moves fd above the standard descriptors, so that setting up the child's 0, 1 and 2 can
// never overwrite a pipe end that is still to be duplicated (the agent may run with some of
// them closed).
int AboveStandardFds(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// A close-on-exec pipe, so that children started concurrently by other threads do not hold
// its write end open and delay the end of the output.
Error MakePipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error("pipe: " + ErrnoText(errno), ErrorKind::Generic, errno);
    read_end = Fd(AboveStandardFds(fds[0]));
    write_end = Fd(AboveStandardFds(fds[1]));
    if (!read_end.valid() || !write_end.valid()) {
        return Error("pipe: " + ErrnoText(errno), ErrorKind::Generic, errno);
    }
    return {};
}

std::string SignalText(int sig) {
    const char* description = ::sigdescr_np(sig);
    std::string text = description ? description : "signal " + std::to_string(sig);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Error WaitStatusError(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return Error("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        std::string message = "signal: " + SignalText(WTERMSIG(status));
        if (WCOREDUMP(status)) message += " (core dumped)";
        return Error(std::move(message));
    }
    return Error("exit status unknown");
}

using Clock = std::chrono::steady_clock;

// Children that outlived even SIGKILL (stuck in the kernel): reaped at later runs once they
// end, so that they do not stay zombies for the life of the agent.
std::mutex abandoned_mutex;
std::vector<pid_t> abandoned;

void ReapAbandoned() {
    std::lock_guard lock(abandoned_mutex);
    std::erase_if(abandoned, [](pid_t pid) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
    });
}

void Abandon(pid_t pid) {
    std::lock_guard lock(abandoned_mutex);
    abandoned.push_back(pid);
}

std::string BaseName(const std::string& program) {
    return program.substr(program.rfind('/') + 1);
}

// systemctl's first argument that is not an option: "start", "show" ...; "" for none.
std::string SystemctlVerb(const std::vector<std::string>& args) {
    const auto verb = std::find_if(args.begin(), args.end(),
                                   [](const std::string& a) { return !a.starts_with('-'); });
    return verb == args.end() ? std::string() : *verb;
}

// The name a limit is known by, for the time-out's message: the program's base name, and
// systemctl's verb with it. Never the other arguments, which may be secrets.
std::string CommandName(const std::string& program, const std::vector<std::string>& args) {
    std::string name = BaseName(program);
    if (name == "systemctl") {
        const std::string verb = SystemctlVerb(args);
        if (!verb.empty()) name += " " + verb;
    }
    return name;
}

std::string DurationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// A descriptor that becomes readable when the child ends; invalid where the kernel (or an
// emulator) lacks pidfd_open, and then the wait polls.
Fd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return Fd();
#endif
}

// Waits for the child and reads both pipes until each reaches its end, at the same time, so
// that a child blocked on a full pipe never waits for a reader busy with the other one. Bytes
// beyond the cap are drained and dropped, so the child still runs to its end. Past the limit
// the child's process group is terminated, then killed; past the last grace the pipes are
// closed and the child is left to ReapAbandoned, so this never waits longer than
// run + 2 * grace. Returns the wait status, or nothing when the child was abandoned.
std::optional<int> Await(pid_t pid, Fd& out, std::string* out_sink, Fd& err, std::string* err_sink,
                         tavriksystem::Limit limit, bool& timed_out) {
    std::array<std::pair<Fd*, std::string*>, 2> streams{{{&out, out_sink}, {&err, err_sink}}};
    std::array<char, 65536> buf;
    Fd pidfd = OpenPidFd(pid);
    std::optional<int> status;
    // 0: running, 1: terminated, 2: killed
    int stage = 0;
    std::optional<Clock::time_point> next;
    if (limit.run.count() > 0) next = Clock::now() + limit.run;

    for (;;) {
        if (!status) {
            int st = 0;
            const pid_t got = ::waitpid(pid, &st, WNOHANG);
            if (got == pid) {
                status = st;
                pidfd.Close();
            } else if (got < 0 && errno != EINTR) {
                status = -1;  // not ours to wait for any more; nothing to report
                pidfd.Close();
            }
        }
        const bool open = out.valid() || err.valid();
        if (status && !open) return status;

        if (next && Clock::now() >= *next) {
            timed_out = true;
            if (stage == 2) {
                // even SIGKILL did not end it, or something outside its group holds the pipes
                out.Close();
                err.Close();
                if (!status) Abandon(pid);
                return status;
            }
            ::kill(-pid, stage == 0 ? SIGTERM : SIGKILL);
            ++stage;
            *next = Clock::now() + limit.grace;
        }

        std::array<pollfd, 3> pfds{};
        std::array<size_t, 3> index{};
        nfds_t count = 0;
        for (size_t i = 0; i < streams.size(); ++i) {
            if (!streams[i].first->valid()) continue;
            pfds[count] = pollfd{streams[i].first->get(), POLLIN, 0};
            index[count++] = i;
        }
        if (pidfd.valid()) {
            pfds[count] = pollfd{pidfd.get(), POLLIN, 0};
            index[count++] = streams.size();
        }
        int timeout = -1;
        if (next) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
        }
        // without a descriptor for the child's end, look at it now and then
        if (!status && !pidfd.valid() && (timeout < 0 || timeout > 20)) timeout = 20;
        if (::poll(pfds.data(), count, timeout) < 0) {
            if (errno == EINTR) continue;
            // Closing the read ends lets a writing child fail instead of blocking forever.
            out.Close();
            err.Close();
            continue;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (pfds[k].revents == 0 || index[k] == streams.size()) continue;
            auto& [fd, sink] = streams[index[k]];
            const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
            if (n > 0) {
                const size_t room = tavriksystem::kMaxCapturedOutput - sink->size();
                sink->append(buf.data(), std::min(room, static_cast<size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd->Close();
            }
        }
    }
}

enum class Sink { Discard, Capture };

tavriksystem::CommandResult Run(const std::string& program,
                                const std::vector<std::string>& extra_env, Sink stdout_sink,
                                Sink stderr_sink, const std::vector<std::string>& args,
                                tavriksystem::Limit limit) {
    ReapAbandoned();
    tavriksystem::CommandResult result;
    const std::string path = FindOnPath(program);
    if (path.empty()) {
        result.error = Error("exec: \"" + program + "\": executable file not found in $PATH",
                             ErrorKind::NotFound, ENOENT);
        return result;
    }

    Fd out_read, out_write, err_read, err_write;
    if (stdout_sink == Sink::Capture) result.error = MakePipe(out_read, out_write);
    if (!result.error && stderr_sink == Sink::Capture) result.error = MakePipe(err_read, err_write);
    if (result.error) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_write.valid()) {
        posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (err_write.valid()) {
        posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    // The child starts with no blocked signals and default dispositions, whatever the agent's
    // threads have blocked or ignored for their own signal handling, in a process group of its
    // own so that a time-out ends whatever it started too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size() + 1);
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = PointerArray(argv_strings);
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    if (!extra_env.empty()) {
        env_strings = BuildEnvironment(extra_env);
        envp = PointerArray(env_strings);
    }

    pid_t pid = -1;
    const int spawn_errno = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                                          envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawn_errno != 0) {
        result.error =
            Error("fork/exec " + path + ": " + ErrnoText(spawn_errno),
                  spawn_errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic, spawn_errno);
        return result;
    }

    // Only the child may hold the write ends, or the reads would never see the end.
    out_write.Close();
    err_write.Close();
    bool timed_out = false;
    const std::optional<int> status =
        Await(pid, out_read, &result.stdout_data, err_read, &result.stderr_data, limit, timed_out);
    if (timed_out) {
        result.error = Error("command \"" + CommandName(program, args) + "\" timed out after " +
                                 DurationText(limit.run),
                             ErrorKind::Timeout);
    } else if (status && *status >= 0) {
        result.error = WaitStatusError(*status);
    } else {
        result.error = Error("wait: " + ErrnoText(ECHILD), ErrorKind::Generic, ECHILD);
    }
    return result;
}

}  // namespace

namespace tavriksystem {

Limit CommandLimit(const std::string& program, const std::vector<std::string>& args) {
    using std::chrono::seconds;
    // probes: ip, iw, uname, hostname, wpa_cli, wpa_passphrase, systemd-escape, and anything
    // not named below
    constexpr seconds kProbe(5);
    constexpr seconds kQuery(10);  // systemctl show, status, --failed ...: systemd may be busy
    constexpr seconds kJob(180);   // past systemd's own 90 s for a start or a stop
    constexpr seconds kUnmount(30);
    // clang-format off
    static constexpr std::string_view kJobs[] = {
        "start", "stop", "restart", "try-restart", "reload", "reload-or-restart",
        "try-reload-or-restart", "enable", "disable", "reenable", "mask", "unmask",
        "daemon-reload", "reset-failed", "kill", "isolate", "reboot", "poweroff", "halt"};
    // clang-format on
    const std::string name = BaseName(program);
    if (name == "systemctl") {
        const std::string verb = SystemctlVerb(args);
        const bool job = std::find(std::begin(kJobs), std::end(kJobs), verb) != std::end(kJobs);
        return Limit{job ? kJob : kQuery};
    }
    if (name == "reboot" || name == "poweroff" || name == "halt" || name == "shutdown") {
        return Limit{kJob};
    }
    if (name == "umount") return Limit{kUnmount};
    return Limit{kProbe};
}

CommandResult ExecuteCommandOutput(const std::string& program,
                                   const std::vector<std::string>& extra_env, bool capture_output,
                                   const std::vector<std::string>& args) {
    return ExecuteCommandOutput(program, extra_env, capture_output, args,
                                CommandLimit(program, args));
}

CommandResult ExecuteCommandOutput(const std::string& program,
                                   const std::vector<std::string>& extra_env, bool capture_output,
                                   const std::vector<std::string>& args, Limit limit) {
    return Run(program, extra_env, capture_output ? Sink::Capture : Sink::Discard, Sink::Capture,
               args, limit);
}

}  // namespace tavriksystem

namespace managersystem {

std::string LookupCommand(const std::string& name) {
    std::string path = FindOnPath(name);
    if (path.empty()) Print("didn't find '{}' executable\n", name);
    return path;
}

Error ExecuteCommand(const std::string& program, const std::vector<std::string>& args) {
    return ExecuteCommand(program, args, tavriksystem::CommandLimit(program, args));
}

Error ExecuteCommand(const std::string& program, const std::vector<std::string>& args,
                     Limit limit) {
    return Run(program, {}, Sink::Discard, Sink::Discard, args, limit).error;
}

CommandResult ExecuteCommandOutput(const std::string& program,
                                   const std::vector<std::string>& args) {
    return ExecuteCommandOutput(program, args, tavriksystem::CommandLimit(program, args));
}

CommandResult ExecuteCommandOutput(const std::string& program, const std::vector<std::string>& args,
                                   Limit limit) {
    return Run(program, {}, Sink::Capture, Sink::Capture, args, limit);
}

CachedCommand::CachedCommand(std::string name, Lookup lookup)
    : name_(std::move(name)), lookup_(std::move(lookup)) {}

std::string CachedCommand::Path() {
    std::lock_guard lock(mutex_);
    if (path_.empty()) path_ = lookup_(name_);
    return path_;
}

void CachedCommand::Reset() {
    std::lock_guard lock(mutex_);
    path_.clear();
}

CachedCommand& SystemctlCommand() {
    static CachedCommand command("systemctl");
    return command;
}

CachedCommand& WpaPassphraseCommand() {
    static CachedCommand command("wpa_passphrase");
    return command;
}

CachedCommand& UnameCommand() {
    static CachedCommand command("uname");
    return command;
}

Error SystemctlExecute(const std::string& arg) {
    const std::string systemctl = SystemctlPath();
    if (!systemctl.empty()) {
        BestEffort(ExecuteCommand(systemctl, {arg}), "its callers see success, whatever it did");
    }
    return {};
}

Error StopTavrikAgents() {
    const std::string systemctl = SystemctlPath();
    if (systemctl.empty()) return {};
    // The actions service last: under systemd, stopping it ends this process and the
    // systemctl it runs, so nothing after that stop would run.
    for (const char* service :
         {"kelpos-manager", "kelpos-manager-journal", "kelpos-manager-actions"}) {
        BestEffort(ExecuteCommand(systemctl, {"stop", service}),
                   "each service is stopped whatever became of the one before");
    }
    return {};
}

}  // namespace managersystem

}  // namespace kelposmgr
