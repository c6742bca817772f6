/*
 * Carries out the app actions a job can ask for, from download and deployment to rollback and
 * deletion. A handler checks the job and starts a task; deployments and control actions also draw
 * a turn, so those for one app run one after another. Each app has two slots, A and B, and a link
 * to the active one: a deployment fills the other slot, starts its units, moves the link, and goes
 * back to the old version if the units do not come up. What systemctl returns is not looked at;
 * success is judged by the status that CommitAppStatus reads afterwards.
 */
#include "actions/apps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "actions/app_units.hpp"
#include "actions/reporting.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"
#include "records/tavrikapi.hpp"
#include "system/appstore.hpp"
#include "system/exec.hpp"
#include "transport/cloudapi.hpp"

namespace kelposmgr::manageractions {
namespace {

namespace fs = std::filesystem;
using tavrikapi::ActionStatusLabel;

// ---------------------------------------------------------------- per-app turns

struct Line {
    uint64_t next = 0;     // the ticket the next action gets
    uint64_t serving = 0;  // the ticket allowed to run
    // Tickets given up before their turn came. They are skipped when serving reaches them;
    // otherwise the line would stop at a ticket that nobody holds.
    std::set<uint64_t> abandoned;
};

// Guards turns and the lines in it. One condition variable serves all apps, so a change wakes the
// waiters of every app, and each checks its own line again.
std::mutex turns_mutex;
std::condition_variable turns_changed;
// An app has an entry while tickets of it are out. The turn that finds no later ticket erases it,
// and the next action starts again with ticket 0.
std::map<std::string, Line> turns;

// ---------------------------------------------------------------- paths and small helpers

std::string AppRoot(const std::string& app) {
    return std::string(paths::kAppsStore) + "/" + app;
}

std::string ActiveLink(const std::string& app) {
    return AppRoot(app) + "/" + paths::kAppActiveLink;
}

// Go's filepath.Base: the last element, trailing slashes ignored.
std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    // The result is never empty: /store/app/A/ gives A, "/" stays "/" and an empty path gives ".".
    // Callers that keep an empty string for a missing link can therefore tell the two apart.
    if (path.empty()) return ".";
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

// The active link's target, when it is a link that can be read.
Expected<std::string> ReadActiveLink(const std::string& app) {
    std::error_code ec;
    fs::path target = fs::read_symlink(ActiveLink(app), ec);
    if (ec) return Fail(PathError("readlink", ActiveLink(app), ec.value()));
    return target.string();
}

std::string AppStatusFailed() {
    return std::string(records::Find(tavrikapps::AppStatusFromState, "failed").value_or("ERRORS"));
}

// An empty part is found in every name, so callers first make sure that they have a slot letter.
bool AnyNameContains(const std::vector<std::string>& names, const std::string& part) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

// Exit status and output are dropped, and without systemctl nothing runs. Whether the units obeyed
// shows later, in the status read by CommitAppStatus.
void Systemctl(const std::vector<std::string>& args) {
    const std::string systemctl = managersystem::SystemctlPath();
    if (!systemctl.empty()) managersystem::ExecuteCommandOutput(systemctl, args);
}

// Copies a slot's ".version" to another slot's ".previous_version"; failures are ignored.
void CopyVersion(const std::string& from_slot, const std::string& to_slot) {
    // Empty on a first deployment, when no slot was active before.
    if (from_slot.empty()) return;
    auto version = files::ReadRegularNoFollow(from_slot + "/" + managersystem::kAppVersionFile,
                                              managersystem::kMaxStateFileBytes);
    // replaced whole, like every state file: a failed write leaves the previous one
    if (version) {
        BestEffort(managersystem::GenericWriteFile(
                       to_slot + "/" + managersystem::kAppPreviousVersionFile, *version,
                       managersystem::kAppStateFileMode),
                   "the previous version is shown in the status only");
    }
}

// ---------------------------------------------------------------- taking the app's tree

// A name in kAppsTaken of the app's deployment for job id, unique in this process.
std::string ClaimName(const std::string& app, int64_t id) {
    // The counter keeps two claims for the same job apart, and it is atomic because claims can
    // come from different tasks. The mark added here is what DropClaimedTrees counts, so the two
    // must change together.
    static std::atomic<uint64_t> claims{0};
    return fmt::format("{}{}{}", managersystem::TakenName(app, id), managersystem::kTakenMark,
                       ++claims);
}

// The tree of app in the extract directory, taken out of the download user's reach.
Expected<std::string> TakeExtractTree(const APIApp& app, const std::string& name) {
    // The tree is found by device and app name, so app needs its Api_Device_UUID, which AppFromJob
    // leaves empty.
    auto extract = tree::Tree::Open(kAppsExtract);
    if (!extract) return Fail(extract.error());
    return managersystem::TakeTree(*extract, app.Api_Device_UUID + "/" + app.Api_Project_App_Name,
                                   name);
}

// Renames the taken tree to the slot (taken from the extract directory first when none is
// given); the slot ends up root's with mode 0700, so that the download unit's user keeps no
// access inside a slot whose programs run as root.
Error MoveIntoSlot(const APIApp& app, const std::string& root, const std::string& letter,
                   std::string taken) {
    if (taken.empty()) {
        auto took = TakeExtractTree(app, ClaimName(app.Api_Project_App_Name, 0));
        if (!took) return took.error();
        taken = std::move(*took);
    }
    // Just the last part of the path is used and looked up again beneath kAppsTaken, so nothing
    // outside that directory can be moved into a slot.
    const std::string name = BaseName(taken);
    auto from = tree::Tree::Open(paths::kAppsTaken);
    if (!from) return from.error();
    auto store = tree::Tree::Open(root);
    if (!store) return store.error();
    // The slot must be gone by now, since a directory cannot be renamed over one that has content;
    // SetupApp removes it first. If the rename fails, the tree is dropped, as no later step would
    // pick it up.
    if (Error err = from->Rename(name, *store, letter)) {
        managersystem::DropTakenTree(name);
        return err;
    }
    return store->Chmod(letter, 0700);
}

// ---------------------------------------------------------------- results

void Failed(APIActionDeviceJob& result, int http_code, std::string message) {
    result.Api_Project_Action_Progress.Result = "FAILED";
    result.Api_Project_Action_Http_Code = http_code;
    result.Api_Project_Action_Status = AppStatusFailed();
    result.Api_Project_Action_Message = std::move(message);
}

void FeedbackTask(ManagerAction& action, const APIActionDeviceJob& job,
                  const APIActionDeviceJob& result) {
    // Job and result are copied into the task, which may still run after the handler has returned
    // and its locals are gone.
    BestEffort(action.Go([job, result](ManagerAction& a) {
                   ScheduleFeedback(a, nullptr, "ERRORS", job, result);
               }),
               "Go prints why the task could not start");
}

// Api_Device_UUID stays empty here; callers that need it take it from the device's configuration,
// not from the job.
APIApp AppFromJob(const APIActionDeviceJob& job) {
    APIApp app;
    app.Api_Project_App_Name = job.Api_Project_App_Name;
    app.Api_Project_App_Format = job.Api_Project_App_Format;
    app.Api_Project_App_Url = job.Api_Project_App_Url;
    app.Api_Project_App_Env_Vars = job.Api_Project_App_Env_Vars;
    return app;
}

// ---------------------------------------------------------------- control actions

enum class Control { Start, Stop, Disable, Delete, Rollback };

// The strings are patterns picked at run time, so the compiler does not check them. received and
// progress take the app name, failed and result_error the name and the error text, and not_named
// takes nothing. A pattern that asks for more arguments than it gets makes fmt throw.
struct ControlRow {
    Control kind;
    const char* received;      // "Action: Received ... App '%s'\n"
    const char* status_key;    // ActionStatusLabels key
    const char* progress;      // "Start App '%s'"
    const char* not_named;     // printed when the job names no app; may be empty
    const char* failed;        // "Error: failed ... APP '%s': %v\n"
    const char* result_error;  // "Error: ... App '%s': %s"
};

// RowOf uses the enum value as an index, so the rows must stand in the order of Control, and a new
// kind needs its row at the matching place.
constexpr ControlRow kControlRows[] = {
    {Control::Start, "Action: Received Start App '{}'\n", "start-app", "Start App '{}'", "",
     "Error: failed Starting APP '{}': {}\n", "Error: Starting App '{}': {}"},
    {Control::Stop, "Action: Received Stop App '{}'\n", "stop-app", "Stop App '{}'",
     "Error: failed Stop APP was not specified\n", "Error: failed Stopping APP '{}': {}\n",
     "Error: Stopping App '{}': {}"},
    {Control::Disable, "Action: Received Disable App '{}'\n", "deactivating", "Disable App '{}'",
     "Error: failed disabling APP, App was not specified\n",
     "Error: failed Disabling APP '{}': {}\n", "Error: Disable App '{}': {}"},
    {Control::Delete, "Action: Received Delete App '{}'\n", "deleting", "Delete App '{}'",
     "Error: failed deleting APP, App was not specified\n", "Error: failed Deleting APP '{}': {}\n",
     "Error: Delete App '{}': {}"},
    {Control::Rollback, "Action: Received Rollback App '{}'\n", "rollingback", "Rollback App '{}'",
     "Error: failed Rollback APP was not specified\n", "Error: failed Rolling Back APP '{}': {}\n",
     "Error: Rollback App '{}': {}"},
};

const ControlRow& RowOf(Control kind) {
    return kControlRows[static_cast<int>(kind)];
}

// Reports IN PROGRESS before the work and the outcome after it. Runs inside the task that holds
// the app's turn, so no other control action or deployment of the same app is changing slots,
// units or the link meanwhile.
void actionControlApp(ManagerAction& action, const ControlRow& row, APIActionDeviceJob& job,
                      APIActionDeviceJob& result) {
    APIApp app = AppFromJob(job);
    const std::string& name = app.Api_Project_App_Name;
    const std::string progress = fmt::format(fmt::runtime(row.progress), name);
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_App_Name = name;
    result.Api_Project_Action_Progress.Result = "IN PROGRESS";
    result.Api_Project_Action_Message = progress;
    ScheduleActionPubSubStatus(action, job, result);

    Expected<APIAppDevice> done = Fail("no operation");
    // Holds the progress word for a failure. Empty means that the error has been printed already;
    // the result then still says FAILED.
    std::string failed_progress = "FAILED";
    switch (row.kind) {
        case Control::Start:
            done = StartApp(action, app);
            // StartApp succeeds once the units were told to start and a status could be read. Here
            // that status must also be ACTIVE, or the job fails.
            if (done && done->Api_Project_App_Status != "ACTIVE") {
                Print("Error: failed Starting APP '{}': status: {}\n", name,
                      done->Api_Project_App_Status);
                done = Fail("status " + done->Api_Project_App_Status);
                failed_progress = "";  // printed already
            }
            break;
        case Control::Stop:
            done = StopApp(action, app);
            break;
        case Control::Disable:
            done = DisableApp(action, app);
            break;
        case Control::Delete:
            // DeleteApp copies the UUID into its record, and DeviceUpdateDeleteApp sends that
            // record on. If sending fails the job still counts as a success, because the app is
            // gone from the device.
            app.Api_Device_UUID = action.Config()->Api_Device_UUID;
            done = DeleteApp(action, app);
            if (done) DeviceUpdateDeleteApp(action, *done);
            break;
        case Control::Rollback: {
            // A rollback brings its own progress word: IGNORED when it ended before the start was
            // tried, FAILED from then on.
            RollbackResult rolled = RollbackApp(action, app);
            done = std::move(rolled.app);
            failed_progress = rolled.progress;
            break;
        }
    }
    if (!done) {
        if (!failed_progress.empty()) {
            Print(fmt::runtime(row.failed), name, done.error().message());
        }
        result.Api_Project_Action_Http_Code = 500;
        result.Api_Project_Action_Progress.Result =
            failed_progress.empty() ? "FAILED" : failed_progress;
        result.Api_Project_Action_Status = AppStatusFailed();
        result.Api_Project_Action_Message =
            fmt::format(fmt::runtime(row.result_error), name, done.error().message());
        ScheduleFeedback(action, nullptr, "ERRORS", job, result);
        return;
    }
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_Action_Progress.Result = "SUCCESS";
    result.Api_Project_Action_Message = progress;
    ScheduleFeedback(action, nullptr, "", job, result);
}

int ControlHandler(ManagerAction& action, APIActionDeviceJob* job, Control kind) {
    if (job == nullptr) return 400;
    const ControlRow& row = RowOf(kind);
    Print(fmt::runtime(row.received), job->Api_Project_App_Name);
    APIActionDeviceJob result;
    result.Api_Project_Action = job->Api_Project_Action;
    result.Api_Project_Action_Start_Timestamp = clock::Now();
    result.Api_Project_Action_Status = ActionStatusLabel(row.status_key);
    if (tavrikapps::IsValidAppName(job->Api_Project_App_Name)) {
        // The ticket is drawn here and not inside the task, so actions on one app run in the order
        // their jobs arrived, whichever task starts first. The task shares the turn; when the last
        // copy goes, even without having run, the destructor passes the turn on.
        auto turn = std::make_shared<AppTurn>(job->Api_Project_App_Name);
        return StartActionTask(action, *job,
                               [&row, job = *job, result, turn](ManagerAction& a) mutable {
                                   turn->Wait();
                                   actionControlApp(a, row, job, result);
                               });
    }
    if (*row.not_named != '\0') Print(fmt::runtime(row.not_named));
    // The result sent to the server carries 400, while the handler itself returns 500.
    Failed(result, 400, "Error: App was not specified");
    FeedbackTask(action, *job, result);
    return 500;
}

// Reads the manifest of a deployed slot for a control action.
Expected<TavrikApp> DeployedManifest(const APIApp& app, const std::string& slot) {
    return StandarizeApp(app, slot);
}

}  // namespace

// An app is installed in two actions: deploy-app gets it downloaded, and local-deploy-app puts the
// unpacked tree into a slot and starts it. The table is static, so the span stays valid after the
// call.
std::span<const HandlerRow> AppHandlers() {
    static constexpr HandlerRow rows[] = {
        {"deploy-app", device_download_app},   {"local-deploy-app", device_local_deploy_app},
        {"start-app", device_start_app},       {"stop-app", device_stop_app},
        {"disable-app", device_disable_app},   {"delete-app", device_delete_app},
        {"rollback-app", device_rollback_app}, {"status-app", device_status_app},
    };
    return rows;
}

// ---------------------------------------------------------------- AppTurn

AppTurn::AppTurn(std::string app) : app_(std::move(app)) {
    std::lock_guard lock(turns_mutex);
    // Creates the line if the app has none. Its first ticket is then 0, equal to serving, so that
    // turn runs without waiting.
    ticket_ = turns[app_].next++;
}

// The source is made inactive, so the ticket is handed on once, by the destructor of the new
// object.
AppTurn::AppTurn(AppTurn&& other) noexcept
    : app_(std::move(other.app_)),
      ticket_(other.ticket_),
      active_(std::exchange(other.active_, false)) {}

// Blocks until the tickets drawn earlier have ended. The line cannot be erased in the meantime,
// because this ticket keeps next ahead of serving.
void AppTurn::Wait() {
    std::unique_lock lock(turns_mutex);
    turns_changed.wait(lock, [&] { return turns[app_].serving == ticket_; });
}

// A ticket that ends early must not move serving, which still belongs to the running one, so it is
// noted as abandoned. Say 0 runs, 1 is given up and 2 waits: when 0 ends, serving goes to 1, finds
// it abandoned and moves on to 2. Had 2 not been drawn, serving would now equal next and the line
// would be erased.
AppTurn::~AppTurn() {
    if (!active_) return;
    std::lock_guard lock(turns_mutex);
    Line& line = turns[app_];
    if (line.serving != ticket_) {
        line.abandoned.insert(ticket_);
        return;
    }
    ++line.serving;
    while (line.abandoned.erase(line.serving) != 0) ++line.serving;
    if (line.serving == line.next) turns.erase(app_);
    turns_changed.notify_all();
}

// ---------------------------------------------------------------- download

Error ValidateUrl(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) {
        return Error(fmt::format("parse \"{}\": {}", url, parsed.error().message()));
    }
    // Like Go's url.Parse: "scheme:rest" without "//" is opaque and has no path.
    const bool opaque = parsed->has_scheme() && !parsed->has_authority() &&
                        !parsed->encoded_path().starts_with('/');
    if (parsed->encoded_path().empty() || opaque) return Error("Failed Invalid Url No Path");
    return {};
}

Expected<std::string> DownloadEnvironmentText(const kelpos::APIKelpOSConfig& config,
                                              const APIActionDeviceJob& job) {
    const std::pair<const char*, std::string> lines[] = {
        {"KELPOS_MODE", "APP"},
        {"API_PROJECT_ACTION_ID", std::to_string(job.Api_Project_Action_Id)},
        {"API_PROJECT_APP_NAME", job.Api_Project_App_Name},
        {"API_PROJECT_APP_URL", job.Api_Project_App_Url},
        {"API_PROJECT_APP_FORMAT", job.Api_Project_App_Format},
        {"API_DEVICE_UUID", config.Api_Device_UUID},
        {"API_DEVICE_NAME", config.Api_Device_Name},
        {"API_DEVICE_NETWORK_UUID", config.Api_Device_Network_UUID},
        {"API_DEVICE_M2M_UUID", config.Api_Device_M2M_UUID},
        {"API_DEVICE_PUBLIC_UUID", config.Api_Device_Public_UUID},
    };
    std::string text;
    for (const auto& [name, value] : lines) {
        // The text holds one variable per line, so a line break inside a value would start another
        // variable. A single bad value refuses the whole text, and nothing is written.
        if (text::HasControl(value)) {
            return Fail(fmt::format("refusing a control character in {}", name));
        }
        if (!text.empty()) text += "\n";
        text += std::string(name) + "=" + value;
    }
    return text;
}

Error PrepareDownloadEnvironmentFile(ManagerAction& action, const APIActionDeviceJob& job) {
    auto text = DownloadEnvironmentText(*action.Config(), job);
    if (!text) return text.error();
    // Replaced whole: systemd reads it again for every step of the unit.
    return files::WriteFileAtomic(kDownloadEnvironment, *text, 0600);
}

// An error means that the environment file could not be written or the task could not start. How
// the download itself ends is not seen here. The file has to be in place first, since the unit
// reads it when it starts.
Error DownloadApp(ManagerAction& action, const APIActionDeviceJob& job) {
    if (Error err = PrepareDownloadEnvironmentFile(action, job)) return err;
    const std::string systemctl = managersystem::LookupCommand("systemctl");
    // the start lasts as long as the download, which the unit's own TimeoutStartSec= bounds
    return action.Go([systemctl](ManagerAction&) {
        managersystem::ExecuteCommandOutput(systemctl, {"start", kDownloadService},
                                            tavriksystem::kNoLimit);
    });
}

int actionDownloadApp(ManagerAction& action, APIActionDeviceJob& job, APIActionDeviceJob& result) {
    job.Api_Device_UUID = action.Config()->Api_Device_UUID;
    const std::string& name = result.Api_Project_App_Name;
    if (Error err = DownloadApp(action, job)) {
        Print("Error: failed Downloading App '{}': {}\n", job.Api_Project_App_Url, err.message());
        result.Api_Project_Action_Http_Code = 500;
        result.Api_Project_Action_Progress.Result = "FAILED";
        result.Api_Project_Action_Status = AppStatusFailed();
        result.Api_Project_Action_Message =
            name.empty() ? fmt::format("Error: Deploy App: {}", err.message())
                         : fmt::format("Error: Deploy App {}: {}", name, err.message());
        clock::Sleep(kDownloadFailureDelay);
        ScheduleFeedback(action, nullptr, "ERRORS", job, result);
        return 500;
    }
    // 200 with IN PROGRESS says that the start of the download unit was handed to a task, not that
    // the app has arrived. The job therefore gets a status message here and no final feedback.
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_Action_Progress.Result = "IN PROGRESS";
    result.Api_Project_Action_Message = name.empty()
                                            ? std::string("Downloading App: Scheduled")
                                            : fmt::format("Downloading App {}: Scheduled", name);
    ScheduleActionPubSubStatus(action, job, result);
    return 200;
}

// Checks run from cheap to costly: URL, name, then whether apps may be installed at all. Each
// refusal fills the result and falls through to the one feedback call at the end. No turn is
// drawn, because a download touches neither the slots nor the units.
int device_download_app(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    Print("Action: Received Deploy App '{}'\n", job->Api_Project_App_Url);
    job->Api_Project_Action = "deploy-app";
    APIActionDeviceJob result;
    result.Api_Project_Action = "deploy-app";
    result.Api_Project_App_Name = job->Api_Project_App_Name;
    result.Api_Project_Action_Start_Timestamp = clock::Now();
    result.Api_Project_Action_Status = ActionStatusLabel("deploying");

    int code = 400;
    if (job->Api_Project_App_Url.empty()) {
        Print("Error: Failed App URL not set\n");
        Failed(result, 400, "Error: Deploy App: Url not specified");
    } else {
        // An unsupported format is not refused but treated as compressed. The job itself is
        // changed, so the download environment gets this value too.
        if (!tavrikapi::IsSupportedAppFormat(job->Api_Project_App_Format)) {
            job->Api_Project_App_Format = "compressed";
        }
        Error bad_url;
        // A docker app is named by an image reference, which need not have the form of a URL with
        // a path.
        if (job->Api_Project_App_Format != "docker")
            bad_url = ValidateUrl(job->Api_Project_App_Url);
        if (bad_url) {
            Print("Error: Failed App URL: {}\n", bad_url.message());
            Failed(result, 400, "Error: Deploy App: Url not valid");
        } else if (!tavrikapps::IsValidAppName(job->Api_Project_App_Name)) {
            // the download unit makes a directory of this name
            Print("Error: Failed App Name '{}' not valid\n", job->Api_Project_App_Name);
            Failed(result, 400, "Error: Deploy App: App Name not valid");
        } else if (auto allowed = managersystem::IsAllowedToInstallApps(); allowed && *allowed) {
            return StartActionTask(action, *job, [job = *job, result](ManagerAction& a) mutable {
                actionDownloadApp(a, job, result);
            });
        } else {
            // A plain refusal and a failure to find out both end here; the text is filled in the
            // second case alone.
            const std::string why = allowed ? std::string() : allowed.error().message();
            Print("Error: failed Deploying APP '{}': {}\n", job->Api_Project_App_Url, why);
            Failed(result, 400, fmt::format("Error: Deploy App: {}", why));
            code = 500;
        }
    }
    FeedbackTask(action, *job, result);
    return code;
}

// ---------------------------------------------------------------- deployment

int device_local_deploy_app(ManagerAction& action, APIActionDeviceJob* job) {
    if (job == nullptr) return 400;
    Print("Action: Received local Deploy App '{}'\n", job->Api_Project_App_Name);
    job->Api_Project_Action = "deploy-app";
    APIActionDeviceJob result;
    result.Api_Project_Action = "deploy-app";
    result.Api_Project_Action_Id = job->Api_Project_Action_Id;
    result.Api_Project_App_Url = job->Api_Project_App_Url;
    result.Api_Project_Action_Start_Timestamp = clock::Now();
    result.Api_Project_Action_Status = ActionStatusLabel("deploying");

    int code = 400;
    if (!tavrikapps::IsValidAppName(job->Api_Project_App_Name)) {
        Print("Error: Failed Running App, App Name not set\n");
        Failed(result, 400, "Error: App was not specified");
    } else {
        result.Api_Project_App_Name = job->Api_Project_App_Name;
        // Just an empty format is refused here. Any other value is kept as it is and later written
        // into the slot by SetupApp.
        if (job->Api_Project_App_Format.empty()) {
            Print("Error: failed Deploying APP '{}': unknown format\n", job->Api_Project_App_Name);
            Failed(result, 400, "Error: unknown APP Format");
            code = 500;
        } else {
            auto turn = std::make_shared<AppTurn>(job->Api_Project_App_Name);
            // Claimed now, before the wait for the app's turn: a later download of the app
            // cannot replace the tree this job deploys.
            auto tree = ClaimTree(job->Api_Project_App_Name, action.Config()->Api_Device_UUID,
                                  job->Api_Project_Action_Id);
            // A claim that failed is not reported here: tree carries the error into the task,
            // where actionDeployApp turns it into the job's result.
            return StartActionTask(action, *job,
                                   [job = *job, result, turn, tree](ManagerAction& a) mutable {
                                       turn->Wait();
                                       actionDeployApp(a, job, result, tree);
                                   });
        }
    }
    FeedbackTask(action, *job, result);
    return code;
}

// Looks in two places: first for the tree already taken under this job's id, then in the extract
// directory. An empty string means that neither has one; it is not an error here, but DeployApp
// refuses it later.
Expected<std::string> ClaimTree(const std::string& app, const std::string& device,
                                int64_t action_id) {
    const std::string name = ClaimName(app, action_id);
    const std::string downloaded = managersystem::TakenName(app, action_id);
    auto taken = tree::Tree::Open(paths::kAppsTaken);
    // O_PATH opens the entry without reading it, which is enough to learn that it exists.
    if (taken && taken->OpenAt(downloaded, O_PATH)) {
        if (Error err = taken->Rename(downloaded, *taken, name)) return Fail(std::move(err));
        return std::string(paths::kAppsTaken) + "/" + name;
    }
    APIApp from;
    from.Api_Device_UUID = device;
    from.Api_Project_App_Name = app;
    auto extract = tree::Tree::Open(kAppsExtract);
    if (!extract || !extract->OpenAt(device + "/" + app, O_PATH)) return std::string();
    return TakeExtractTree(from, name);
}

void DropClaimedTrees() {
    // a claim's name carries a second mark; one the download unit took has just one
    managersystem::DropTakenTrees([](std::string_view name) {
        // TakenName gives one mark and ClaimName adds the second. Trees with a single mark are
        // left, as a job that still has to come may claim them.
        return std::ranges::count(name, managersystem::kTakenMark) == 2;
    });
}

int actionDeployApp(ManagerAction& action, APIActionDeviceJob& job, APIActionDeviceJob& result,
                    const Expected<std::string>& tree) {
    APIApp app = AppFromJob(job);
    app.Api_Device_UUID = action.Config()->Api_Device_UUID;
    const std::string& name = app.Api_Project_App_Name;
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_App_Name = name;
    result.Api_Project_Action_Progress.Result = "IN PROGRESS";
    result.Api_Project_Action_Message = fmt::format("Deploying App '{}'", name);
    ScheduleActionPubSubStatus(action, job, result);

    // With a failed claim DeployApp is not called; the claim's error goes through the same failure
    // path as its own errors.
    auto deployed =
        tree ? DeployApp(action, app, *tree) : Expected<APIAppDevice>(Fail(tree.error()));
    if (!deployed) {
        Print("Error: failed Deploying APP '{}': {}\n", name, deployed.error().message());
        result.Api_Project_Action_Http_Code = 500;
        result.Api_Project_Action_Progress.Result = "FAILED";
        result.Api_Project_Action_Status = AppStatusFailed();
        result.Api_Project_Action_Message =
            fmt::format("Error: Deploy App '{}': {}", name, deployed.error().message());
        ScheduleFeedback(action, nullptr, "ERRORS", job, result);
        return 500;
    }
    result.Api_Project_Action_Http_Code = 200;
    result.Api_Project_Action_Progress.Result = "SUCCESS";
    result.Api_Project_Action_Message = fmt::format("Deploy App '{}'", name);
    ScheduleFeedback(action, nullptr, "", job, result);
    return 200;
}

// Runs in stages that differ in what a failure leaves behind. Until SetupApp the store is
// untouched and the taken tree is dropped. Until ScheduleStartApp the inactive slot has changed
// but the old version keeps running. After that the old version may be stopped, so failures go
// through GoBack.
Expected<APIAppDevice> DeployApp(ManagerAction& action, const APIApp& app,
                                 const std::string& tree) {
    const auto config = action.Config();
    auto manifest = StandarizeApp(app, tree);
    Error invalid = manifest ? Error() : manifest.error();
    // Without a tree taken for it, only the reading's own failure is told: whatever is in the
    // extract directory now came after the job and is still the download user's.
    if (!invalid && tree.empty()) {
        invalid = Error("no unpacked app was there when its deployment was asked for");
    }
    // The app's turn and its store directory go by the job's name.
    if (!invalid && manifest->Name != app.Api_Project_App_Name) {
        invalid = Error(fmt::format("app.yaml names the app '{}'", manifest->Name));
    }
    // Checked here, before SetupApp, because that call removes the inactive slot, which holds the
    // version a rollback would return to.
    if (!invalid) invalid = CheckAppEnvironment(*config, app, *manifest);
    if (!invalid) invalid = CheckAppUnits(*manifest);
    if (invalid) {
        Print("Error: Setup App '{}': {}\n", app.Api_Project_App_Name, invalid.message());
        if (!tree.empty()) managersystem::DropTakenTree(BaseName(tree));
        return Fail(std::move(invalid));
    }
    auto slots = SetupApp(*manifest, app, "deployment", tree);
    if (!slots) {
        Print("Error: failed to Setup App '{}': {}\n", manifest->Name, slots.error().message());
        // SetupApp can fail before it gets to move the tree, for instance when the store cannot be
        // opened, so the tree is dropped here as well.
        if (!tree.empty()) managersystem::DropTakenTree(BaseName(tree));
        return Fail(slots.error());
    }
    // what ran before, to go back to when the new version does not come up
    auto previous = RunningVersion(app, slots->previous);
    // a refusal stops nothing: the running version goes on as it is
    if (Error err = CheckStartable(*config, app, *manifest, slots->next)) {
        Print("Error: failed to Deploy App '{}': {}\n", manifest->Name, err.message());
        return Fail(std::move(err));
    }
    // Tests the same conditions as the check above, but by now a failure may mean that the old
    // units are already stopped or overwritten. That is why this one goes back and the one above
    // simply returns.
    if (Error err = ScheduleStartApp(*config, app, *manifest, slots->next)) {
        Print("Error: failed to Deploy App '{}': {}\n", manifest->Name, err.message());
        return Fail(GoBack(*config, app, *manifest, slots->next, previous, err.message()));
    }
    BestEffort(managersystem::WriteAppDeploymentDate(slots->next, clock::Now()),
               "the date is shown in the status only");
    if (!manifest->Url.empty()) {
        // GetActiveAppPath returns next with its trailing slash, so the file name is added without
        // one.
        BestEffort(managersystem::GenericWriteFile(slots->next + managersystem::kAppUrlFile,
                                                   manifest->Url, managersystem::kAppStateFileMode),
                   "the URL is shown in the status only");
    }
    // The link moves after the new units have been started. If the agent is cut off in between,
    // the units belong to the new slot and the link to the old one, which is the state RepairApp
    // looks for.
    if (Error err = SwitchActiveApp(*manifest, slots->next)) {
        Print("Error: failed to Deploy App '{}': {}\n", manifest->Name, err.message());
        return Fail(GoBack(*config, app, *manifest, slots->next, previous, err.message()));
    }
    CopyVersion(slots->previous, slots->next);
    auto record = CommitAppStatus(*config, *manifest, slots->next);
    // Going back needs a status that was read and is not ACTIVE. If the status could not be read
    // at all, the error is returned and the new version stays in place.
    if (record && record->Api_Project_App_Status != "ACTIVE") {
        const std::string why = fmt::format("its units are not active ({})",
                                            record->Api_Project_App_Status);
        Print("Error: failed to Deploy App '{}': {}\n", manifest->Name, why);
        return Fail(GoBack(*config, app, *manifest, slots->next, previous, why));
    }
    // Units that just the old version lists were left alone until now, because going back would
    // have needed them.
    if (record && previous) RemoveDroppedUnits(previous->manifest, *manifest);
    return record;
}

// Gives nothing for an empty slot or an unreadable manifest; GoBack then has no version to return
// to and removes the app's units and link. The slot gets a trailing slash, so that file names can
// be added directly and the units are written in the same form as for a new deployment.
std::optional<RunningApp> RunningVersion(const APIApp& app, const std::string& slot) {
    if (slot.empty()) return std::nullopt;
    auto manifest = DeployedManifest(app, slot);
    if (!manifest) return std::nullopt;
    std::string dir = slot;
    if (!dir.ends_with('/')) dir += '/';
    RunningApp running{std::move(*manifest), dir,
                       managersystem::GenericReadFile(dir + managersystem::kAppVersionFile, "N/A")};
    return running;
}

// Returns an error even when going back worked, because the deployment it was called for has
// failed; the text tells which of the two happened. previous is taken by value, since
// ScheduleStartApp and CommitAppStatus fill in fields of its manifest.
Error GoBack(const kelpos::APIKelpOSConfig& config, const APIApp& app, const TavrikApp& failed,
             const std::string& failed_slot, std::optional<RunningApp> previous,
             const std::string& reason) {
    // Some messages, such as those of GenerateAppMetadata, end with a line break, which would
    // split the combined text.
    std::string why = reason;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // the new version's units go, whatever it managed to start
    DisableAppCommands(failed, failed_slot);
    if (!previous) {
        ::unlink(ActiveLink(failed.Name).c_str());
        return Error(why + "; the app is stopped and its units removed");
    }
    Print("Deploy App '{}': rolling back to {}\n", failed.Name, previous->version);
    // Both versions use the same unit names and files, so the old units cannot just be started:
    // they were overwritten or removed and are generated again for the old slot.
    if (Error err = ScheduleStartApp(config, app, previous->manifest, previous->slot)) {
        return Error(fmt::format("{}; rolling back to {} failed: {}", why, previous->version,
                                 err.message()));
    }
    // the link moves back only if it had moved: a failed switch left it where it was
    auto target = ReadActiveLink(failed.Name);
    // Only the last parts are compared, so a target with or without its trailing slash counts as
    // the same slot.
    if (!target || BaseName(*target) != BaseName(previous->slot)) {
        if (Error err = SwitchActiveApp(previous->manifest, previous->slot)) {
            return Error(fmt::format("{}; rolling back to {} failed: {}", why, previous->version,
                                     err.message()));
        }
    }
    (void)CommitAppStatus(config, previous->manifest, previous->slot);
    return Error(fmt::format("{}: rolled back to {}", why, previous->version));
}

namespace {

// Whether every unit of the manifest is generated for slot ("<root>/X/").
bool UnitsRunFrom(const TavrikApp& manifest, const std::string& slot) {
    // Expects slot to end in a slash, as the next line cuts off the last character to get the
    // other spelling. For /store/app/A/ it looks for RootDirectory=/store/app/A/ or
    // RootDirectory=/store/app/A as a whole line; the line breaks on both sides keep a longer path
    // from matching. A unit file that cannot be read counts as not generated for the slot.
    const std::string line = "\nRootDirectory=" + slot;  // written with or without the "/"
    const std::string bare = line.substr(0, line.size() - 1) + "\n";
    for (const auto& [unit, command] : manifest.Apps) {
        auto text = files::ReadFile(std::string(paths::kSystemdUnitDir) + "/" + unit + ".service",
                                    1u << 20);
        if (!text || (text->find(line + "\n") == std::string::npos &&
                      text->find(bare) == std::string::npos)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Brings units and link back together after a deployment that did not run to its end. The link
// decides: the slot it names is the version that should run, whatever the unit files say.
Error RepairApp(const kelpos::APIKelpOSConfig& config, const APIActionDeviceJob& job) {
    APIApp app = AppFromJob(job);
    app.Api_Device_UUID = config.Api_Device_UUID;
    const std::string& name = app.Api_Project_App_Name;
    const std::string root = AppRoot(name);
    auto target = ReadActiveLink(name);
    if (!target) {
        // a first deployment: what it may have started goes, as when it fails
        for (const char* letter : {"A/", "B/"}) {
            // Both slots are tried, because without a link nothing tells which one was being
            // filled. A slot without a readable manifest is passed over.
            const std::string slot = root + "/" + letter;
            if (auto manifest = DeployedManifest(app, slot)) DisableAppCommands(*manifest, slot);
        }
        return {};
    }
    const std::string letter = BaseName(*target);
    if (letter != "A" && letter != "B") {
        return Error(fmt::format("the active link of '{}' names no slot: {}", name, *target));
    }
    const std::string slot = root + "/" + letter + "/";
    auto manifest = DeployedManifest(app, slot);
    if (!manifest) return manifest.error();
    // Read back from the slot, as ScheduleStartApp would otherwise set the format to its default.
    manifest->AppFormat = managersystem::ReadAppFormat(slot);
    // The other slot may hold the version whose deployment was cut off. Units that it alone lists
    // would go on running beside the active version, so they are removed.
    if (auto other = DeployedManifest(app, root + (letter == "A" ? "/B/" : "/A/"))) {
        RemoveDroppedUnits(*other, *manifest);
    }
    // Example: the link names A, but the unit files have B as their root directory because the
    // deployment stopped before the link moved. The units are then generated again for A. If they
    // already fit, nothing is restarted.
    if (!UnitsRunFrom(*manifest, slot)) {
        Print("App '{}': its units are not those of the active slot {}, starting them again\n",
              name, slot);
        if (Error err = ScheduleStartApp(config, app, *manifest, slot)) return err;
    }
    if (manifest->Version.empty()) manifest->Version = "N/A";
    // Written again in any case, since a deployment that ended early may not have reached
    // CommitAppStatus, where the version is normally stored.
    return managersystem::WriteAppVersion(slot, manifest->Version);
}

// A unit missing from the new manifest is returned only if the app owns it, so that a name which
// belongs to something else is not stopped or deleted. With before listing web and db and now
// listing web, the result is db, provided the app owns it.
std::vector<std::string> DroppedUnits(const TavrikApp& before, const TavrikApp& now) {
    std::vector<std::string> dropped;
    for (const auto& [unit, command] : before.Apps) {
        if (!now.Apps.contains(unit) && managersystem::AppOwnsUnit(now.Name, unit)) {
            dropped.push_back(unit);
        }
    }
    return dropped;
}

// disable runs while the unit file still exists, so that systemctl can find the unit whose links
// it takes away. There is no daemon-reload in here; a caller that needs one has to see to it.
void RemoveUnit(const std::string& unit) {
    Systemctl({"stop", unit});
    Systemctl({"disable", unit});
    ::unlink((std::string(paths::kSystemdUnitDir) + "/" + unit + ".service").c_str());
}

void RemoveDroppedUnits(const TavrikApp& before, const TavrikApp& now) {
    for (const std::string& unit : DroppedUnits(before, now)) {
        Print("Deploy App '{}': unit '{}' is no longer listed, removing it\n", now.Name, unit);
        RemoveUnit(unit);
    }
}

// With an empty dir the manifest is read from the extract directory, which needs Api_Device_UUID
// in app. A URL in the manifest wins over the job's URL, which just fills a gap.
Expected<TavrikApp> StandarizeApp(const APIApp& app, const std::string& dir) {
    const std::string from = !dir.empty() ? dir
                                          : std::string(kAppsExtract) + "/" + app.Api_Device_UUID +
                                                "/" + app.Api_Project_App_Name;
    auto manifest = tavrikapps::AppYamlToStruct(from + "/" + managersystem::kAppManifestFile);
    if (!manifest) return Fail(manifest.error());
    if (Error err = tavrikapps::ValidateTavrikApp(*manifest)) return Fail(std::move(err));
    if (manifest->Url.empty() && !app.Api_Project_App_Url.empty()) {
        manifest->Url = app.Api_Project_App_Url;
    }
    return manifest;
}

// Picks the slot that is not active: a link to A gives B, and a link to B, no link or an
// unreadable one gives A. previous is the link's target as stored and stays empty when there is
// none. Besides choosing, it creates the app's store and shared directories.
SlotPaths GetActiveAppPath(const std::string& app) {
    const std::string root = AppRoot(app);
    const std::string link = ActiveLink(app);
    std::string letter = "A";
    SlotPaths paths;
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        auto target = ReadActiveLink(app);
        if (!target) {
            Print("Error: failed to find App '{}' Dir: {}\n", app, target.error().message());
        } else {
            if (BaseName(*target) == "A") letter = "B";
            paths.previous = *target;
        }
    }
    files::MakeDirs(root, 0750);
    files::MakeDirs(std::string(kAppsShared) + "/" + app, 0750);
    paths.next = root + "/" + letter + "/";
    Print("App: '{}' Scheduled deployment on path '{}'\n", app, paths.next);
    return paths;
}

// Both operations aim at the inactive slot. A deployment replaces its content with the new tree,
// while a rollback leaves it alone, as it holds the version to return to. In both cases the
// manifest ends up with the slot's format.
Expected<SlotPaths> SetupApp(TavrikApp& manifest, const APIApp& app, std::string_view operation,
                             const std::string& tree) {
    if (operation == "deployment") {
        SlotPaths slots = GetActiveAppPath(manifest.Name);
        const std::string root = AppRoot(manifest.Name);
        const std::string letter = BaseName(slots.next);
        auto store = tree::Tree::Open(root);
        if (!store) return Fail(store.error());
        // Has to come before the move, because a rename cannot replace a directory that still has
        // content. From here on the version in this slot is lost for a later rollback.
        if (Error err = store->RemoveTree(letter)) return Fail(std::move(err));
        if (Error err = MoveIntoSlot(app, root, letter, tree)) return Fail(std::move(err));
        // later actions read the format back from the slot
        if (Error err = managersystem::WriteAppFormat(slots.next, app.Api_Project_App_Format)) {
            return Fail(std::move(err));
        }
        manifest.AppFormat = app.Api_Project_App_Format;
        return slots;
    }
    if (operation == "rollback") {
        SlotPaths slots = GetActiveAppPath(manifest.Name);
        manifest.AppFormat = managersystem::ReadAppFormat(slots.next);
        return slots;
    }
    return Fail(fmt::format("Unknown Deployment Operation on App '{}'", manifest.Name));
}

Error SwitchActiveApp(const TavrikApp& manifest, const std::string& slot) {
    // A new link renamed over the old one: readers see the old or the new slot, never none.
    const std::string link = ActiveLink(manifest.Name);
    // A leftover from an interrupted switch would make symlink fail, so the temporary name is
    // cleared first.
    const std::string tmp = link + ".new";
    ::unlink(tmp.c_str());
    if (::symlink(slot.c_str(), tmp.c_str()) != 0) return PathError("symlink", tmp, errno);
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        // Saved at once, since the unlink that follows may change errno.
        const int e = errno;
        ::unlink(tmp.c_str());
        return Error("rename " + tmp + " " + link + ": " + ErrnoText(e), ErrorKind::Generic, e);
    }
    return {};
}

// Finds the two slots through the active link. With both_slots set, as for a rollback, each slot
// must also have its app.yaml, so there is a version to go back to. For a link to /store/app/A/
// the inactive slot is /store/app/B and the active one /store/app/A, both without a trailing
// slash.
Expected<Deployments> ValidateAppPreviousDeployment(const std::string& app, bool both_slots) {
    const std::string root = AppRoot(app);
    const std::string missing =
        fmt::format("failed APP '{}' can not find previous deployment\n", app);
    if (both_slots &&
        (!files::Exists(root + "/A/app.yaml") || !files::Exists(root + "/B/app.yaml"))) {
        return Fail(missing);
    }
    struct stat st {};
    if (::lstat(ActiveLink(app).c_str(), &st) != 0) return Fail(missing);
    const std::string no_ab = fmt::format("failed APP '{}' no active A/B deployment\n", app);
    if (!S_ISLNK(st.st_mode)) return Fail(no_ab);
    auto target = ReadActiveLink(app);
    if (!target) return Fail(fmt::format("failed APP '{}' no active link deployment\n", app));
    const std::string base = BaseName(*target);
    if (base == "A") return Deployments{root + "/B", root + "/A"};
    if (base == "B") return Deployments{root + "/A", root + "/B"};
    return Fail(no_ab);
}

// Per unit the mounts come first, because the service text lists them as requirements. The first
// service that cannot be written ends the loop, leaving earlier units in place; the caller deals
// with that.
Error GenerateAppMetadata(const kelpos::APIKelpOSConfig& config, const APIApp& app,
                          const TavrikApp& manifest, const std::string& slot) {
    std::string meta = slot;
    if (!meta.ends_with('/')) meta += '/';
    ::mkdir((meta + ".meta").c_str(), 0755);
    const AppVolumes& volumes = managersystem::DefaultAppVolumes();
    for (const auto& [unit, command] : manifest.Apps) {
        auto mounts = GenerateSystemdVolumeMounts(slot, unit, command, volumes);
        // If the mounts could not be generated, the service is still written, with no mount lines
        // in it.
        if (Error err = GenerateSystemdService(config, slot, app, unit, command,
                                               mounts.value_or(AppVolumes{}))) {
            return Error(
                fmt::format("Failed to Generate Systemd file '{}': {}\n", unit, err.message()));
        }
    }
    return {};
}

// Writes nothing and stops nothing, so it can be asked as often as needed. The environment files
// are checked last and need the slot to hold the new tree already, since links in it are followed.
Error CheckStartable(const kelpos::APIKelpOSConfig& config, const APIApp& app,
                     const TavrikApp& manifest, const std::string& slot) {
    if (Error err = CheckAppEnvironment(config, app, manifest)) return err;
    if (Error err = CheckAppUnits(manifest)) return err;
    return CheckEnvironmentFiles(manifest, slot);
}

// Stops what runs, writes the units for slot, then enables and starts them. Success means that the
// steps were carried out, not that the units are up; CommitAppStatus finds that out. It does not
// move the link, which callers do afterwards when the slot changes.
Error ScheduleStartApp(const kelpos::APIKelpOSConfig& config, const APIApp& app,
                       TavrikApp& manifest, const std::string& slot) {
    // Refused before anything stops or is written.
    if (Error err = CheckStartable(config, app, manifest, slot)) return err;
    const std::string root = AppRoot(manifest.Name);
    auto target = ReadActiveLink(manifest.Name);
    const std::string running = target ? BaseName(*target) : std::string();
    auto entries = files::ListNames(root);
    if (!entries) return entries.error();
    if (manifest.AppFormat.empty()) manifest.AppFormat = "compressed";
    if (!running.empty() && AnyNameContains(*entries, running)) {
        Print("Starting App '{}' previous deployment at '{}', new deployment at '{}'\n",
              manifest.Name, running, slot);
        // Unit names are the same in both slots, so stopping by the new manifest's names stops the
        // running version's units too. A unit that just the running version lists goes on until
        // RemoveDroppedUnits. Services stop before their mounts, which they would otherwise keep
        // busy.
        for (const auto& [unit, command] : manifest.Apps) Systemctl({"stop", unit});
        BestEffort(StopSystemdVolumes(root + "/" + running),
                   "a slot without mount units has nothing to stop");
    }
    if (Error err = GenerateAppMetadata(config, app, manifest, slot)) return err;
    // Takes away the marker that DisableApp leaves in the slot, so that a started app is no longer
    // reported as disabled.
    BestEffort(managersystem::CleanAppDisabledState(slot), "it never fails");
    // systemd goes on using the definitions it has loaded until it is told to read the files
    // again, so this must come between writing the units and starting them.
    Systemctl({"daemon-reload"});
    for (const auto& [unit, command] : manifest.Apps) Systemctl({"enable", unit});
    for (const auto& [unit, command] : manifest.Apps) Systemctl({"start", unit});
    return {};
}

Expected<APIAppDevice> CommitAppStatus(const kelpos::APIKelpOSConfig& config, TavrikApp& manifest,
                                       const std::string& slot) {
    // Waits first, so the status read below is the one after this delay and not the one right
    // after the start.
    clock::Sleep(kCommitDelay);
    if (manifest.Version.empty()) manifest.Version = "N/A";
    // the status reports the version from this file
    if (Error err = managersystem::WriteAppVersion(slot, manifest.Version)) {
        return Fail(std::move(err));
    }
    auto record = managersystem::GetStatusOneTavrikApp(config.Api_Project_Id,
                                                       config.Api_Device_UUID, manifest.Name);
    if (!record) {
        return Fail(
            fmt::format("Status Error for '{}': {}", manifest.Name, record.error().message()));
    }
    return record;
}

// ---------------------------------------------------------------- control

int device_start_app(ManagerAction& action, APIActionDeviceJob* job) {
    return ControlHandler(action, job, Control::Start);
}
int device_stop_app(ManagerAction& action, APIActionDeviceJob* job) {
    return ControlHandler(action, job, Control::Stop);
}
int device_disable_app(ManagerAction& action, APIActionDeviceJob* job) {
    return ControlHandler(action, job, Control::Disable);
}
int device_delete_app(ManagerAction& action, APIActionDeviceJob* job) {
    return ControlHandler(action, job, Control::Delete);
}
int device_rollback_app(ManagerAction& action, APIActionDeviceJob* job) {
    return ControlHandler(action, job, Control::Rollback);
}

int device_status_app(ManagerAction& action, APIActionDeviceJob* job) {
    // answered by a status report that does not name the job: nothing of it stays open
    if (job != nullptr) action.taken().Done(job->Api_Project_Action_Id);
    DevicePing(action, nullptr);
    return 200;
}

// Does more than start the units: they are generated again for the active slot, so changed
// configuration values reach them. The link stays as it is.
Expected<APIAppDevice> StartApp(ManagerAction& action, const APIApp& app) {
    auto slots = ValidateAppPreviousDeployment(app.Api_Project_App_Name, false);
    if (!slots) return Fail(slots.error());
    auto manifest = DeployedManifest(app, slots->active);
    if (!manifest) return Fail(manifest.error());
    const auto config = action.Config();
    if (Error err = ScheduleStartApp(*config, app, *manifest, slots->active)) {
        Log("Error: failed to Start App '{}': {}\n", manifest->Name, err.message());
        return Fail(std::move(err));
    }
    return CommitAppStatus(*config, *manifest, slots->active);
}

Expected<APIAppDevice> StopApp(ManagerAction& action, const APIApp& app) {
    auto slots = ValidateAppPreviousDeployment(app.Api_Project_App_Name, false);
    if (!slots) return Fail(slots.error());
    auto manifest = DeployedManifest(app, slots->active);
    if (!manifest) return Fail(manifest.error());
    // Leaves the unit files in place and enabled, so a stopped app comes back with the next boot;
    // DisableApp is the action that prevents this.
    if (Error err = ScheduleStopApp(*manifest)) return Fail(std::move(err));
    return CommitAppStatus(*action.Config(), *manifest, slots->active);
}

Expected<APIAppDevice> DisableApp(ManagerAction& action, const APIApp& app) {
    auto slots = ValidateAppPreviousDeployment(app.Api_Project_App_Name, false);
    if (!slots) return Fail(slots.error());
    auto manifest = DeployedManifest(app, slots->active);
    if (!manifest) return Fail(manifest.error());
    // The marker is written after the units are gone, so it does not appear when disabling failed.
    // The next ScheduleStartApp for this slot removes it again.
    if (Error err = ScheduleDisableApp(*manifest)) {
        Log("Error: failed to Disable App '{}': {}\n", manifest->Name, err.message());
        return Fail(std::move(err));
    }
    // the status tells a disabled app by this file
    if (Error err = managersystem::WriteAppDisabledState(slots->active)) {
        Log("Error: failed to Disable App '{}': {}\n", manifest->Name, err.message());
        return Fail(std::move(err));
    }
    return CommitAppStatus(*action.Config(), *manifest, slots->active);
}

Expected<APIAppDevice> DeleteApp(ManagerAction&, const APIApp& app) {
    // Without an active link or a readable manifest there are no units to work from, and the tree
    // is removed all the same, so a broken deployment can still be deleted. Units go before the
    // tree, because the unit copies and mount backups they are found by lie in the app root.
    if (auto slots = ValidateAppPreviousDeployment(app.Api_Project_App_Name, false)) {
        if (auto manifest = DeployedManifest(app, slots->active)) {
            // a unit of the other slot's version that this one dropped goes too; the
            // daemon-reload of the disable below covers it
            if (auto other = DeployedManifest(app, slots->inactive)) {
                for (const std::string& unit : DroppedUnits(*other, *manifest)) RemoveUnit(unit);
            }
            if (Error err = ScheduleDisableApp(*manifest)) {
                Log("Error: failed to Delete App '{}': {}\n", manifest->Name, err.message());
                return Fail(std::move(err));
            }
        }
    }
    return CommitDeleteAppStatus(app);
}

// Starts the version in the inactive slot and moves the link there, so a second rollback leads
// back to where the first one began. Unlike DeployApp it does not return to the former slot when a
// step fails.
RollbackResult RollbackApp(ManagerAction& action, const APIApp& app) {
    auto slots = ValidateAppPreviousDeployment(app.Api_Project_App_Name, true);
    if (!slots) return {Fail(slots.error()), "IGNORED"};
    // Read from the inactive slot, which is the one that SetupApp returns as next.
    auto manifest = DeployedManifest(app, slots->inactive);
    if (!manifest) return {Fail(manifest.error()), "IGNORED"};
    auto setup = SetupApp(*manifest, app, "rollback");
    if (!setup) {
        Log("Error: rollback App '{}': {}\n", manifest->Name, setup.error().message());
        return {Fail(setup.error()), "IGNORED"};
    }
    const auto config = action.Config();
    if (Error err = ScheduleStartApp(*config, app, *manifest, setup->next)) {
        Log("Error: failed to Rollback App '{}': {}\n", manifest->Name, err.message());
        return {Fail(std::move(err)), "FAILED"};
    }
    BestEffort(managersystem::WriteAppDeploymentDate(setup->next, clock::Now()),
               "the date is shown in the status only");
    if (Error err = SwitchActiveApp(*manifest, setup->next)) {
        Log("Error: failed to Rollback App '{}': {}\n", manifest->Name, err.message());
        return {Fail(std::move(err)), "FAILED"};
    }
    // After the switch the slot that was left is the previous version, so its version is noted in
    // the slot that runs now.
    CopyVersion(setup->previous, setup->next);
    auto record = CommitAppStatus(*config, *manifest, setup->next);
    if (!record) {
        Log("Error: failed to Rollback App '{}': {}\n", manifest->Name, record.error().message());
        return {std::move(record), "FAILED"};
    }
    return {std::move(record), "SUCCESS"};
}

// An app without an active link counts as stopped, and success is returned. Otherwise services are
// stopped before the mounts they use, and units that the app does not own are left out.
Error ScheduleStopApp(const TavrikApp& manifest) {
    auto target = ReadActiveLink(manifest.Name);
    const std::string running = target ? BaseName(*target) : std::string();
    if (running.empty()) {
        Print("Stop App: App '{}' was not found, ignoring\n", manifest.Name);
        return {};
    }
    Print("Stop App: App '{}' found deployed at '{}'\n", manifest.Name, running);
    const std::vector<std::string> units = OwnedUnits(manifest);
    for (const std::string& unit : units) {
        Systemctl({"stop", unit});
        clock::Sleep(kStopUnitDelay);
    }
    BestEffort(StopSystemdVolumes(AppRoot(manifest.Name) + "/" + running),
               "a slot without mount units has nothing to stop");
    Systemctl({"daemon-reload"});
    // A service that ended with an error while being stopped would stay marked as failed; this
    // clears the mark.
    for (const std::string& unit : units) Systemctl({"reset-failed", unit});
    return {};
}

// Acts only when the link names a slot found in the app root; otherwise it prints a message and
// still returns success. An app root that cannot be listed is an error.
Error ScheduleDisableApp(const TavrikApp& manifest) {
    auto target = ReadActiveLink(manifest.Name);
    const std::string running = target ? BaseName(*target) : std::string();
    auto entries = files::ListNames(AppRoot(manifest.Name));
    if (!entries) return entries.error();
    if (!running.empty() && AnyNameContains(*entries, running)) {
        Print("Disable App: App '{}' found deployed at '{}'\n", manifest.Name, running);
        DisableAppCommands(manifest, AppRoot(manifest.Name) + "/" + running);
    } else {
        Print("Disable App: App '{}' was not found, ignoring\n", manifest.Name);
    }
    return {};
}

// target serves to find the app root, so it may end in a slash or not, and mounts backed up for
// either slot are stopped and removed. GoBack and RepairApp call this directly, as the slot they
// clear need not be the active one.
void DisableAppCommands(const TavrikApp& manifest, const std::string& target) {
    const std::vector<std::string> units = OwnedUnits(manifest);
    for (const std::string& unit : units) {
        Systemctl({"stop", unit});
        Systemctl({"disable", unit});
        ::unlink((std::string(paths::kSystemdUnitDir) + "/" + unit + ".service").c_str());
        clock::Sleep(kDisableUnitDelay);
    }
    // The mounts are stopped while their unit files still exist, and the files are deleted next.
    // Services come before both, since a running one keeps its mounts busy.
    BestEffort(StopSystemdVolumes(target), "a slot without mount units has nothing to stop");
    BestEffort(DeleteSystemdMountUnits(target), "a slot without mount units has nothing to remove");
    Systemctl({"daemon-reload"});
    // Comes after the reload: a failed unit is still remembered by systemd when its file is gone,
    // until its state is reset.
    for (const std::string& unit : units) Systemctl({"reset-failed", unit});
}

// Returns a record even if the tree could not be removed, so the delete counts as done and the
// failure is found in the log alone. The record holds no more than the app and device;
// DeviceUpdateDeleteApp adds the project.
APIAppDevice CommitDeleteAppStatus(const APIApp& app) {
    clock::Sleep(kCommitDelay);
    // failures ignored; a mount left in a slot keeps the app root rather than what it shows
    if (auto store = tree::Tree::Open(paths::kAppsStore)) {
        if (Error err = store->RemoveTree(app.Api_Project_App_Name)) Log("Error: {}\n", err.message());
    }
    APIAppDevice record;
    record.Api_Project_App_Name = app.Api_Project_App_Name;
    record.Api_Device_UUID = app.Api_Device_UUID;
    return record;
}

// app is taken by value because the project fields are filled in before sending; the app id is the
// project id and name joined by a slash.
int DeviceUpdateDeleteApp(ManagerAction& action, APIAppDevice app) {
    const auto config = action.Config();
    app.Api_Project_Id = config->Api_Project_Id;
    app.Api_Project_App_Id = config->Api_Project_Id + "/" + app.Api_Project_App_Name;
    auto status = cloudapi::NotifyAppDeleted(action.http(), *config, app);
    if (!status) {
        Print("Error: Failed to Send Device Info: {}\n", status.error().message());
        return 500;
    }
    // An answer other than 200 or 201 is printed but still returns 200; 500 is kept for a request
    // that got no answer status at all.
    if (*status != 200 && *status != 201) {
        Print("Error: {}\n",
              fmt::format("Failed to Send Delete App '{}': {} - '{}'\n", app.Api_Project_App_Name,
                          *status, transport::StatusText(*status)));
    }
    return 200;
}

}  // namespace kelposmgr::manageractions
