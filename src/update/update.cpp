/*
 * Updates the manager's own Debian package from its configured repository, and puts the old
 * version back when the new one does not come up. A run first undoes an update that was cut short,
 * then writes a private apt source, compares the candidate with the installed version, keeps a
 * copy of the running package and installs. Two files carry state across a restart: the under-way
 * record, from which recovery learns which package to put back, and the update state, which holds
 * the action id. Observe gathers what dpkg, systemd and the actions service say, and Judge decides
 * from that and the Expectation taken before the change. So the package copy, the Expectation and
 * the record must all exist before apt installs.
 */
#include "update/update.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "config/markers.hpp"
#include "config/settings.hpp"
#include "system/exec.hpp"
#include "transport/http_client.hpp"
#include "transport/managerhttp.hpp"

namespace kelposmgr::update {
namespace {

using namespace std::chrono_literals;
using tavriksystem::Limit;

constexpr std::string_view kHealthURL = "http://unix:/actions/v1.0/health";
constexpr const char* kActionsUnit = "kelpos-manager-actions.service";
constexpr const char* kManagerUnit = "kelpos-manager.service";
// apt fetches a few MiB at most; dpkg restarts both agents in its postinst
constexpr Limit kFetchLimit{10min};
// Also bounds the dpkg run of a rollback. It has to exceed the 300 s that AptOptions lets apt wait
// for the dpkg lock, which leaves about 10 minutes for the installation itself.
constexpr Limit kInstallLimit{15min};
constexpr Limit kQueryLimit{30s};
// In bytes; Trimmed cuts the texts taken from apt's output, the environment file and the settings
// to this length.
constexpr size_t kMaxReason = 400;
constexpr const char* kSystemCAs = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kCaBundle = "/run/kelpos-manager/update/ca.pem";
// the proxy settings for apt, root's alone: they may hold a password
constexpr const char* kProxyConfig = "/run/kelpos-manager/update/proxy.conf";

// How long the new version has to come up; tests shorten it.
int WaitSeconds() {
    if (const char* test = std::getenv("KELPOS_TEST_UPDATE_WAIT_SECONDS")) {
        // A value that is not a number, or lies outside 1 to 3600, falls back to the default: "0"
        // and "4000" both give 180.
        if (auto seconds = text::ParseInt(test); seconds && *seconds > 0 && *seconds <= 3600) {
            return static_cast<int>(*seconds);
        }
    }
    return 180;
}

// Debian's character order within the non-digit parts: '~' before everything, even the end;
// letters before the other characters.
int Order(char c) {
    // A digit weighs the same as the end of the text, because the non-digit part ends at either.
    if (std::isdigit(static_cast<unsigned char>(c))) return 0;
    if (std::isalpha(static_cast<unsigned char>(c))) return c;
    if (c == '~') return -1;
    // The offset lifts these above the letters: '+' is 43 in ASCII and becomes 299, while 'z' is
    // 122.
    if (c != 0) return c + 256;
    return 0;
}

// Compares one upstream or revision part, taking non-digit runs and numbers in turn, and returns a
// negative, zero or positive value whose size means nothing. "1.0~rc1" is below "1.0": after the
// equal "1.0", '~' weighs -1 against 0 for the end.
int CompareParts(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    // Reading past the end yields NUL, so a shorter text can be compared without separate bounds
    // checks.
    auto at = [](std::string_view s, size_t k) { return k < s.size() ? s[k] : '\0'; };
    auto digit = [&](std::string_view s, size_t k) {
        return std::isdigit(static_cast<unsigned char>(at(s, k))) != 0;
    };
    while (i < a.size() || j < b.size()) {
        // Goes on while either side still has a non-digit, so that a letter or '~' on one side is
        // weighed against a digit or the end on the other.
        while ((i < a.size() && !digit(a, i)) || (j < b.size() && !digit(b, j))) {
            const int ac = Order(at(a, i)), bc = Order(at(b, j));
            if (ac != bc) return ac - bc;
            ++i;
            ++j;
        }
        while (at(a, i) == '0') ++i;
        while (at(b, j) == '0') ++j;
        // Leading zeros are gone by now, so the longer run of digits is the larger number, and the
        // first differing digit counts only for runs of equal length. For 10 against 9, first_diff
        // is -8, but the left side still has a digit and wins.
        int first_diff = 0;
        while (digit(a, i) && digit(b, j)) {
            if (first_diff == 0) first_diff = at(a, i) - at(b, j);
            ++i;
            ++j;
        }
        if (digit(a, i)) return 1;
        if (digit(b, j)) return -1;
        if (first_diff != 0) return first_diff;
    }
    return 0;
}

// The views point into the text given to SplitVersion, which must outlive this.
struct Version {
    int64_t epoch = 0;
    std::string_view upstream, revision;
};

// Splits epoch:upstream-revision at the first colon and the last dash: "1:2.0-rc-3" gives epoch 1,
// upstream "2.0-rc" and revision "3". A missing or unreadable epoch counts as 0. A missing
// revision stays empty, which CompareParts finds equal to "0".
Version SplitVersion(std::string_view v) {
    Version parsed;
    if (size_t colon = v.find(':'); colon != std::string_view::npos) {
        parsed.epoch = text::ParseInt(v.substr(0, colon)).value_or(0);
        v.remove_prefix(colon + 1);
    }
    if (size_t dash = v.rfind('-'); dash != std::string_view::npos) {
        parsed.revision = v.substr(dash + 1);
        v = v.substr(0, dash);
    }
    parsed.upstream = v;
    return parsed;
}

// Makes foreign text fit for a one-line message: control characters, line breaks among them,
// become blanks, and the result is cut at kMaxReason.
std::string Trimmed(std::string_view text) {
    std::string out(text::TrimSpace(text));
    for (char& c : out) {
        if (text::HasControl(std::string_view(&c, 1))) c = ' ';
    }
    return out.size() > kMaxReason ? out.substr(0, kMaxReason) : out;
}

// apt and dpkg, never asking anything
tavriksystem::CommandResult Run(const std::string& program, const std::vector<std::string>& args,
                                Limit limit) {
    return tavriksystem::ExecuteCommandOutput(
        program, {"DEBIAN_FRONTEND=noninteractive", "APT_LISTCHANGES_FRONTEND=none"}, true, args,
        limit);
}

// apt's own summary of what it fetched ("Fetched 1,234 kB in 0s (5,678 kB/s)")
void PrintFetched(const tavriksystem::CommandResult& done) {
    for (std::string_view line : text::Split(done.stdout_data, '\n')) {
        if (line.starts_with("Fetched ")) Print("Info: Update-Manager: {}\n", Trimmed(line));
    }
}

// Prefers apt's own words from either stream; the command's error is used only when it printed
// nothing but blanks.
Error Failure(std::string_view what, const tavriksystem::CommandResult& done) {
    const std::string why = AptReason(done.stderr_data + "\n" + done.stdout_data);
    return Error(fmt::format("{}: {}", what, why.empty() ? done.error.message() : why));
}

// apt restricted to the agent's own source: the device's other sources are neither refreshed
// nor used, and their lists stay. A beta update knows stable too, where the running version may
// come from; the job's suite is preferred (apt's priority 990), and apt never takes a lower
// version for the candidate.
// apt's CaInfo replaces the system's trust store; the extra CA is trusted besides it, as the
// programs trust it, so both go into one bundle.
Expected<std::string> CaBundle(const std::string& extra) {
    auto added = files::ReadFile(extra, 4u << 20);
    if (!added) return Fail(fmt::format("certificate {}: {}", extra, added.error().message()));
    // A missing system bundle is no failure: the extra CA then stands alone.
    std::string bundle = files::ReadFile(kSystemCAs, 4u << 20).value_or("");
    // Without the line break, the last END line of the system's bundle could run into the first
    // BEGIN line of the added certificate.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle += *added;
    if (Error err = files::WriteFileAtomic(kCaBundle, bundle, 0644)) return Fail(err);
    return std::string(kCaBundle);
}

// Builds the options shared by the apt calls of one run; an empty ca_bundle or proxy_config leaves
// its option out. The refresh, the candidate query, the download and the installation must use the
// same list, or they would look at different sources.
std::vector<std::string> AptOptions(const std::string& ca_bundle, const std::string& proxy_config,
                                    const std::string& suite) {
    std::vector<std::string> options;
    if (!proxy_config.empty()) options = {"-c", proxy_config};
    options.insert(options.end(), {"-o", std::string("Dir::Etc::sourcelist=") + kSourceList, "-o",
                                   "APT::Default-Release=" + suite, "-o", "Dir::Etc::sourceparts=-",
                                   "-o", "APT::Get::List-Cleanup=0",
                                   // an unattended upgrade may hold dpkg for a while
                                   "-o", "DPkg::Lock::Timeout=300"});
    if (!ca_bundle.empty())
        options.insert(options.end(), {"-o", "Acquire::https::CaInfo=" + ca_bundle});
    return options;
}

// Takes head by value, so the shared options stay unchanged for the next call.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Both fields are empty when dpkg-query fails, as it does for a package dpkg does not know;
// callers therefore test status before they rely on version.
struct Installed {
    std::string status;  // dpkg's, "installed" when whole
    std::string version;
};

Installed InstalledPackage() {
    auto done =
        Run("dpkg-query", {"-W", "-f=${db:Status-Status} ${Version}", kPackage}, kQueryLimit);
    Installed installed;
    if (done.error) return installed;
    const std::string_view out = text::TrimSpace(done.stdout_data);
    // "installed 1.4.0" splits into the status and the version. Without a blank the whole output
    // is the status and version stays empty.
    const size_t blank = out.find(' ');
    installed.status = std::string(out.substr(0, blank));
    if (blank != std::string_view::npos) installed.version = std::string(out.substr(blank + 1));
    return installed;
}

// The version apt would install from the suite: the newest there, or the installed one when
// none is newer.
Expected<std::string> Candidate(const std::vector<std::string>& options) {
    auto done = Run("apt-cache", With(options, {"policy", kPackage}), kQueryLimit);
    if (done.error) return Fail(Failure("apt-cache policy", done));
    for (std::string_view line : text::Split(done.stdout_data, '\n')) {
        line = text::TrimSpace(line);
        if (line.starts_with("Candidate:")) {
            std::string version(text::TrimSpace(line.substr(10)));
            // The version goes on into command arguments and file names, so anything outside the
            // version characters, a slash for instance, ends in the failure below.
            if (version == "(none)" || !IsValidVersion(version)) break;
            return version;
        }
    }
    return Fail("the repository holds no kelpos-manager for this device");
}

std::string Architecture() {
    auto done = Run("dpkg", {"--print-architecture"}, kQueryLimit);
    return std::string(text::TrimSpace(done.stdout_data));
}

std::string KeptPath(std::string_view version, std::string_view arch) {
    return fmt::format("{}/{}", kKeptDir, DebName(version, arch));
}

// The running version's package, from apt's cache or fetched by its exact version, so that it
// can be put back without the repository.
Expected<std::string> KeepRunning(const std::vector<std::string>& options,
                                  const std::string& version) {
    // Tries the cheapest source first: a copy already kept, then apt's cache, then a download. The
    // result is a path directly inside kKeptDir, the form Recover insists on.
    const std::string arch = Architecture();
    // The architecture becomes part of a file name, where a slash would lead out of the directory.
    if (arch.empty() || arch.find('/') != std::string::npos) {
        return Fail("the device's architecture is unknown");
    }
    const std::string kept = KeptPath(version, arch);
    const std::string cached = "/var/cache/apt/archives/" + DebName(version, arch);
    if (files::Exists(kept)) return kept;
    // CopyFile returns an error, so the negated test is the success case; what a failed copy may
    // have left is removed before the download.
    if (!files::CopyFile(cached, kept, 0600)) return kept;
    ::unlink(kept.c_str());
    // apt-get download writes into the working directory
    if (::chdir(kKeptDir) != 0) return Fail(fmt::format("cannot enter {}", kKeptDir));
    auto done = Run("apt-get", With(options, {"download", fmt::format("{}={}", kPackage, version)}),
                    kFetchLimit);
    // The working directory belongs to the whole process, so it is set back before the download's
    // outcome is looked at.
    if (::chdir("/") != 0) return Fail("cannot leave the kept directory");
    // A download that succeeds but saves under a name other than DebName's is a failure too, since
    // a rollback could not find the file.
    if (done.error || !files::Exists(kept)) {
        return Fail(Failure(fmt::format("keeping version {}", version), done));
    }
    return kept;
}

// Deletes the files but leaves the directory; a directory that cannot be listed is passed over.
void RemoveKept() {
    auto names = files::ListNames(kKeptDir);
    if (!names) return;
    for (const std::string& name : *names) ::unlink((std::string(kKeptDir) + "/" + name).c_str());
}

std::string UnitProperty(const char* unit, const char* property) {
    auto done = managersystem::ExecuteCommandOutput(managersystem::SystemctlPath(),
                                                    {"show", "-p", property, "--value", unit});
    return std::string(text::TrimSpace(done.stdout_data));
}

std::string UnitState(const char* unit) {
    return UnitProperty(unit, "ActiveState");
}

// What the checks compare the new version with: the manager now.
Expectation Expect(const std::string& version) {
    // The manager's process id is taken at this moment, so the call has to come before the step
    // that restarts the manager: Judge tells the new process from the old by it.
    return {version, UnitState(kManagerUnit) == "active", UnitProperty(kManagerUnit, "MainPID")};
}

// Only status 200 counts; a failed connection, usual while the service starts, is simply a no.
bool ActionsAnswer() {
    transport::HttpClient client(managerhttp::ActionsSocketClientOptions());
    transport::Request request;
    request.method = "GET";
    request.url = std::string(kHealthURL);
    auto reply = client.Do(request);
    return reply && reply->status == 200;
}

Observed Observe() {
    Observed seen;
    const Installed installed = InstalledPackage();
    // The version is filled in only for a whole package, so a half-configured one looks to Judge
    // as if none were installed.
    if (installed.status == "installed") seen.installed = installed.version;
    seen.actions_active = UnitState(kActionsUnit) == "active";
    // The health request is made only when systemd calls the unit active.
    seen.actions_healthy = seen.actions_active && ActionsAnswer();
    seen.manager_ready = UnitState(kManagerUnit) == "active";
    seen.manager_pid = UnitProperty(kManagerUnit, "MainPID");
    return seen;
}

// Waits, within the bound, for the version to come up.
Judgement WaitUp(const Expectation& expected) {
    // Looks once per second and ends early on Up or Failed. Whether time is up is settled before
    // each look, so a last look is made at or after the limit and Judge then no longer answers
    // Wait. The steady clock keeps changes of the system time out of the count.
    const int limit = WaitSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto waited = std::chrono::steady_clock::now() - start;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        Judgement judged = Judge(Observe(), expected, seconds >= limit, static_cast<int>(seconds));
        if (judged.verdict != Verdict::Wait) return judged;
        clock::Sleep(1s);
    }
}

// The actions service may be starting again: a few tries over half a minute.
int Report(int64_t action_id, bool failed, std::string_view message) {
    // Returns whether the report was delivered, not how the update went: a failed update that was
    // reported gives 0. The 15 tries have 14 pauses of 2 s, 28 s in all, besides the time of the
    // calls.
    Print("{}: {}\n", failed ? "Error" : "Info", message);
    const auto job = FeedbackJob(action_id, failed, message);
    Error err;
    for (int attempt = 0; attempt < 15; ++attempt) {
        if (attempt > 0) clock::Sleep(2s);
        err = managerhttp::PostToActions(job);
        if (!err) return 0;
    }
    Print("Error: Update-Manager: reporting to the actions service: {}\n", err.message());
    return 1;
}

// Puts the kept version back and lets the agents start it.
Error RollBack(const std::string& kept) {
    // Cleared before dpkg restarts the agents, so that the actions service of the old version does
    // not find an update to report. An empty Error means only that the package was reinstalled;
    // RunUpdate checks with WaitUp that it came up.
    managersystem::ClearManagerUpdateState();
    (void)managersystem::ExecuteCommand(managersystem::SystemctlPath(),
                                        {"reset-failed", kActionsUnit, kManagerUnit});
    // The two options settle configuration file questions without a prompt and keep the device's
    // own changed files.
    auto done = Run("dpkg", {"-i", "--force-confdef", "--force-confold", kept}, kInstallLimit);
    if (done.error) return Failure("reinstalling the kept version", done);
    // the postinst restarts them (reset above, in case systemd gave up on the failed starts);
    // one that is still not running is started here
    (void)managersystem::ExecuteCommand(managersystem::SystemctlPath(),
                                        {"start", "--no-block", kActionsUnit, kManagerUnit});
    return {};
}

// An update that a power cut or a kill ended is undone: the kept version is put back unless it
// is the one installed, whole.
int Recover() {
    auto record = files::ReadRegularNoFollow(kUnderWay, 4096);
    if (!record) return 0;
    const std::string kept = std::string(text::TrimSpace(*record));
    const std::string prefix = std::string(kKeptDir) + "/";
    // The path is handed to dpkg, so it must name an existing file directly inside the kept
    // directory. For any other record nothing is reinstalled and only the cleanup below is done.
    if (kept.starts_with(prefix) && kept.find('/', prefix.size()) == std::string::npos &&
        files::Exists(kept)) {
        const Installed installed = InstalledPackage();
        const std::string name = DebName(installed.version, Architecture());
        // A new version that was installed whole but not yet confirmed also has another file name
        // than the kept one, so it is undone as well.
        if (installed.status != "installed" || kept != prefix + name) {
            Print("Info: Update-Manager: an update was cut short; putting back {}\n", kept);
            if (Error err = RollBack(kept)) {
                Print("Error: Update-Manager: {}\n", err.message());
                // The record and the kept package stay, so a later run can try again.
                return 1;
            }
        }
    }
    ::unlink(kUnderWay);
    // The record goes first: an interruption between the two steps leaves a spare package, not a
    // record that names a missing one.
    RemoveKept();
    return 0;
}

int RunUpdate() {
    auto text = files::ReadRegularNoFollow(paths::kManagerUpdateEnvironment, 4096);
    if (!text) {
        Print("Error: Update-Manager: {}\n", text.error().message());
        return 1;
    }
    UpdateRequest request;
    if (Error err = ParseEnvironment(*text, request)) {
        const std::string message = "Update-Manager: Error failed: " + err.message();
        // ParseEnvironment reads on after a bad line, so the id may be known even though the
        // request is refused, and the failure can then reach the actions service.
        if (request.action_id > 0) return Report(request.action_id, true, message);
        Print("Error: {}\n", message);
        return 1;
    }
    const int64_t id = request.action_id;
    auto fail = [id](std::string_view reason) {
        return Report(id, true, fmt::format("Update-Manager: Error failed: {}", reason));
    };
    // Must come before this run keeps a package and writes its own record, which would replace the
    // earlier one and lose the version to go back to.
    if (Recover() != 0) return fail("an earlier update could not be undone");

    auto settings = config::LoadSettings();
    if (!settings) return fail(settings.error().message());
    auto line = SourceLine(settings->repository, request.suite);
    if (!line) return fail(line.error().message());
    // apt's https method runs as the user _apt and reads the CA bundle from here
    files::MakeDirs(kRunDir, 0755);
    files::MakeDirs(kKeptDir, 0700);
    if (Error err = files::WriteFileAtomic(kSourceList, *line, 0644)) return fail(err.message());
    std::string ca_bundle;
    if (!settings->certificate.empty()) {
        auto bundle = CaBundle(settings->certificate);
        if (!bundle) return fail(bundle.error().message());
        ca_bundle = *bundle;
    }
    std::string proxy_config;
    if (const std::string proxy = config::AptProxyConfig(*settings); !proxy.empty()) {
        if (Error err = files::WriteFileAtomic(kProxyConfig, proxy, 0600))
            return fail(err.message());
        proxy_config = kProxyConfig;
    } else {
        ::unlink(kProxyConfig);
    }
    const auto options = AptOptions(ca_bundle, proxy_config, request.suite);

    Print("Info: Update-Manager: refreshing {} ({})\n", settings->repository, request.suite);
    // By default apt-get update treats some failed downloads as warnings and succeeds with old
    // lists; this option turns them into a failure, so the candidate comes from fresh lists.
    auto refreshed = Run("apt-get", With(options, {"update", "--error-on=any"}), kFetchLimit);
    if (refreshed.error) return fail(Failure("refreshing the repository", refreshed).message());
    PrintFetched(refreshed);
    const Installed installed = InstalledPackage();
    auto candidate = Candidate(options);
    if (!candidate) return fail(candidate.error().message());
    // Zero or below means there is nothing newer: 1.4.0 against 1.4.0 gives 0 and ends the job as
    // a success.
    if (installed.status == "installed" && CompareVersions(*candidate, installed.version) <= 0) {
        return Report(id, false,
                      fmt::format("Update-Manager: manager version {} is the newest of {}",
                                  installed.version, request.suite));
    }
    // A rollback needs a whole version to return to, and its version string names the package to
    // keep.
    if (installed.status != "installed" || !IsValidVersion(installed.version)) {
        return fail(fmt::format("{} is not installed whole ({})", kPackage, installed.status));
    }

    auto kept = KeepRunning(options, installed.version);
    if (!kept) return fail(kept.error().message());
    const Expectation expected = Expect(*candidate);
    // From here until the record is removed, an interrupted run is undone by Recover; hence it is
    // written after the package is kept and before anything is installed.
    if (Error err = files::WriteFileAtomic(kUnderWay, *kept + "\n", 0600))
        return fail(err.message());
    // read by the new actions service at its start, which reports the update under this id
    if (Error err = files::WriteFileAtomic(paths::kManagerUpdateState, std::to_string(id), 0644)) {
        ::unlink(kUnderWay);
        return fail(err.message());
    }
    Print("Info: Update-Manager: installing version {} over {}\n", *candidate, installed.version);
    auto done = Run("apt-get",
                    With(options, {"install", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                                   "Dpkg::Options::=--force-confold",
                                   fmt::format("{}={}", kPackage, *candidate)}),
                    kInstallLimit);
    PrintFetched(done);
    std::string why;
    if (done.error) {
        why = Failure(fmt::format("installing version {}", *candidate), done).message();
        // nothing was unpacked: the running version stays as it was
        if (const Installed now = InstalledPackage();
            now.status == "installed" && now.version == installed.version) {
            // Clears the action id just written, since this failure is reported here and no new
            // version will start.
            managersystem::ClearManagerUpdateState();
            ::unlink(kUnderWay);
            RemoveKept();
            return fail(why);
        }
    } else {
        const Judgement judged = WaitUp(expected);
        if (judged.verdict == Verdict::Up) {
            Print("Info: Update-Manager: version {} is up\n", *candidate);
            ::unlink(kUnderWay);
            RemoveKept();
            // Success is not reported from here; that is left to the new actions service, which
            // has the id from the state file.
            return 0;
        }
        why = judged.reason;
    }
    Print("Error: Update-Manager: {}; rolling back to {}\n", why, installed.version);
    // Taken afresh because the rollback must replace the process running now. Whether the manager
    // has to be ready comes from before the update: it may be down at this point, and the check
    // would then ask too little of the old version.
    Expectation previous = Expect(installed.version);
    previous.manager_ready = expected.manager_ready;
    // When the reinstallation fails, the record and the kept package remain for Recover.
    if (Error err = RollBack(*kept)) return fail(fmt::format("{}; {}", why, err.message()));
    const Judgement back = WaitUp(previous);
    ::unlink(kUnderWay);
    RemoveKept();
    if (back.verdict != Verdict::Up) {
        return fail(
            fmt::format("{}; version {} put back, but {}", why, installed.version, back.reason));
    }
    // The job counts as failed even when the old version is running again.
    return fail(fmt::format("{}: rolled back to {}", why, installed.version));
}

}  // namespace

// Reads NAME=value lines into request, which starts from the stable suite. All lines are read even
// after a bad one, and the first error is returned, so action_id may be set despite a failure.
Error ParseEnvironment(std::string_view text, UpdateRequest& request) {
    request = UpdateRequest{0, "stable"};
    // With these flags a second BRANCH or API_PROJECT_ACTION_ID line falls through to the last
    // branch and is refused as not expected.
    bool have_branch = false, have_id = false;
    Error refused;
    for (std::string_view line : text::Split(text, '\n')) {
        if (line.empty()) continue;
        const size_t at = line.find('=');
        const std::string_view name = line.substr(0, at);
        const std::string_view value = at == std::string_view::npos ? "" : line.substr(at + 1);
        Error err;
        if (at == std::string_view::npos) {
            err = Error(fmt::format("line \"{}\" is not NAME=value", Trimmed(line)));
        } else if (name == "BRANCH" && !have_branch) {
            have_branch = true;
            // Accepts the value bare or in double quotes; an empty value or an empty pair of
            // quotes leaves the suite at stable.
            if (value == "\"beta\"" || value == "beta") {
                request.suite = "beta";
            } else if (!value.empty() && value != "\"\"") {
                err = Error(fmt::format("branch {} is not supported", Trimmed(value)));
            }
        } else if (name == "API_PROJECT_ACTION_ID" && !have_id) {
            have_id = true;
            // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the number cannot
            // overflow; signs and blanks are refused.
            const bool digits =
                !value.empty() && value.size() <= 18 &&
                std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
            if (digits) {
                request.action_id = *text::ParseInt(value);
            } else {
                err = Error(fmt::format("action id \"{}\" is not valid", Trimmed(value)));
            }
        } else {
            err = Error(fmt::format("\"{}\" is not expected", Trimmed(name)));
        }
        if (err && !refused) refused = err;
    }
    if (refused) return refused;
    if (!have_id) return Error("no action id");
    return {};
}

// The epoch outranks the rest, so "1:0.1" is newer than "9.9"; the revision decides only when the
// upstream parts are equal.
int CompareVersions(std::string_view a, std::string_view b) {
    const Version va = SplitVersion(a), vb = SplitVersion(b);
    if (va.epoch != vb.epoch) return va.epoch < vb.epoch ? -1 : 1;
    if (int c = CompareParts(va.upstream, vb.upstream); c != 0) return c;
    return CompareParts(va.revision, vb.revision);
}

// The leading digit keeps a version from being read as a command option, and the short list of
// characters leaves out slashes and blanks, as versions end up in file names and in arguments such
// as package=version.
bool IsValidVersion(std::string_view text) {
    if (text.empty() || text.size() > 128 || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    return std::ranges::all_of(text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view(".+~:-").find(c) != std::string_view::npos;
    });
}

Expected<std::string> SourceLine(std::string_view repository, std::string_view suite,
                                 std::string_view component) {
    // The prefix alone is 8 characters long, so at least one more must follow.
    if (!repository.starts_with("https://") || repository.size() <= 8) {
        return Fail(fmt::format("repository '{}' is not an https location", Trimmed(repository)));
    }
    // a blank or a bracket would add options (trusted=yes) or suites to the line
    const bool plain = std::ranges::all_of(repository, [](char c) {
        return c > ' ' && c != 0x7f && c != '[' && c != ']' && c != '#';
    });
    if (!plain) return Fail(fmt::format("repository '{}' is not a plain URL", Trimmed(repository)));
    std::string lines =
        fmt::format("deb [signed-by={}] {} {} {}\n", kKeyring, repository, suite, component);
    // For beta this gives two lines, beta and stable; for stable just the one.
    if (suite != "stable") {
        lines += fmt::format("deb [signed-by={}] {} stable {}\n", kKeyring, repository, component);
    }
    return lines;
}

// Writes the colon of an epoch as apt does in its file names, so that the name matches cached and
// downloaded packages: "1:2.0-3" for amd64 ends in "_1%3a2.0-3_amd64.deb".
std::string DebName(std::string_view version, std::string_view arch) {
    std::string quoted;
    for (char c : version) {
        if (c == ':') {
            quoted += "%3a";
        } else {
            quoted += c;
        }
    }
    return fmt::format("{}_{}_{}.deb", kPackage, quoted, arch);
}

// Decides from its arguments alone, without asking the system. A different whole version fails at
// once, since waiting would not change it, while a package that is not whole gets until time_up.
Judgement Judge(const Observed& seen, const Expectation& expected, bool time_up,
                int waited_seconds) {
    if (!seen.installed.empty() && seen.installed != expected.version) {
        return {Verdict::Failed, fmt::format("version {} is installed instead of {}",
                                             seen.installed, expected.version)};
    }
    // A manager that was not active before is not required now. Otherwise it must be active under
    // a new process id: with 812 before, 812 still means the old process and 1045 the new one.
    const bool manager_ok =
        !expected.manager_ready || (seen.manager_ready && seen.manager_pid != expected.manager_pid);
    if (seen.installed == expected.version && seen.actions_healthy && manager_ok) {
        return {Verdict::Up, ""};
    }
    if (!time_up) return {Verdict::Wait, ""};
    // Names the first unmet condition in the order package, actions service, manager; the last is
    // reached only when the other two hold.
    std::string what;
    if (seen.installed.empty()) {
        what = fmt::format("{} is not installed whole", kPackage);
    } else if (!seen.actions_healthy) {
        what = "the actions service does not answer its health check";
    } else {
        what = "the manager did not report ready";
    }
    return {Verdict::Failed,
            fmt::format("version {}: {} after {} s", expected.version, what, waited_seconds)};
}

tavrikdevice::APIActionDeviceJob FeedbackJob(int64_t action_id, bool failed,
                                             std::string_view message) {
    tavrikdevice::APIActionDeviceJob job;
    job.Api_Project_Action_Id = action_id;
    job.Api_Project_Action = "feedback-device";
    job.Api_Project_Action_Extra = "update-manager";
    job.Api_Project_App_Name = kAppName;
    job.Api_Project_Action_Status = failed ? "ERRORS" : "UPDATE";
    job.Api_Project_Action_Progress.Result = failed ? "FAILED" : "SUCCESS";
    job.Api_Project_Action_Message = std::string(message);
    return job;
}

// Joins apt's error lines without their prefix: "E: a" and "E: b" give "a; b". Without such lines
// the last non-blank one is used, and output of blanks alone gives an empty string, which Failure
// relies on.
std::string AptReason(std::string_view output) {
    std::string errors;
    std::string_view last;
    for (std::string_view line : text::Split(output, '\n')) {
        line = text::TrimSpace(line);
        if (line.empty()) continue;
        last = line;
        if (line.starts_with("E: ")) {
            if (!errors.empty()) errors += "; ";
            errors += line.substr(3);
        }
    }
    return Trimmed(errors.empty() ? last : std::string_view(errors));
}

// Needs exactly one argument. Exit status 2 marks wrong usage, apart from the 0 and 1 that the two
// steps return.
int Main(const std::vector<std::string>& args) {
    const std::string step = args.size() == 1 ? args[0] : "";
    if (step == "run") return RunUpdate();
    if (step == "recover") return Recover();
    PrintRaw("Usage: kelpos-manager-update run|recover\n");
    return 2;
}

}  // namespace kelposmgr::update
