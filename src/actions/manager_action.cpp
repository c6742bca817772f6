#include "actions/manager_action.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "transport/managerhttp.hpp"

namespace kelposmgr::manageractions {
namespace {

using transport::StatusText;

// Pending files are read whole; a queue this large means something else is wrong.
constexpr size_t kMaxPendingFile = 16u << 20;

// The worker's own retries of a pending file it could not rewrite.
constexpr std::chrono::milliseconds kRetryFirst{1000};
// Doubling from one second gives waits of 1, 2, 4, 8 and 16 seconds; the next would be 32 and is
// cut to 30.
constexpr std::chrono::milliseconds kRetryMax{30000};

}  // namespace

// Empties both files, so jobs left over from an earlier run are not carried out after a restart.
// The chmod also gives a file that already existed the mode 0600.
Expected<std::unique_ptr<ManagerActionJobQueue>> InitializeJobQueue() {
    for (const char* path : {paths::kPendingApiJobs, paths::kPendingJobs}) {
        if (auto err = files::WriteFile(path, "", 0600)) return Fail(err);
        ::chmod(path, 0600);
    }
    return std::make_unique<ManagerActionJobQueue>();
}

Expected<std::vector<APIActionDeviceJob>> readqueuedjobs(const std::string& path) {
    auto text = files::ReadFile(path, kMaxPendingFile);
    if (!text) return Fail(text.error());
    std::vector<APIActionDeviceJob> jobs;
    // An empty file is the normal form of an empty queue but not valid JSON, so it must not reach
    // the parser. writequeuedjobs keeps to the same form and writes no text for an empty list.
    if (text->empty()) return jobs;
    if (auto err = json::Unmarshal(*text, jobs)) return Fail(err);
    return jobs;
}

Error writequeuedjobs(const std::string& path, const std::vector<APIActionDeviceJob>& list) {
    std::string text;
    if (!list.empty()) {
        auto encoded = json::Marshal(list);
        if (!encoded) return encoded.error();
        text = std::move(*encoded);
    }
    // The file is replaced as a whole, so a failed write does not leave half a list behind for the
    // next read.
    return files::WriteFileAtomic(path, text, 0600);
}

ManagerAction::ManagerAction(Parts parts)
    : config_(std::move(parts.config)),
      http_(std::move(parts.http)),
      pubsub_(std::move(parts.pubsub)),
      channelid_(std::move(parts.channelid)),
      jobqueue_(std::move(parts.jobqueue)),
      handlers_(parts.handlers != nullptr ? *parts.handlers : ActionHandlers()),
      outbox_(paths::kOutboxDir),
      taken_(paths::kTakenJobsDir),
      outbox_retry_(std::chrono::seconds(parts.outbox_retry_seconds)),
      network_revert_(std::chrono::seconds(parts.network_revert_seconds)) {}

ManagerAction::~ManagerAction() {
    stopped_ = true;
    WakeSenders();
}

// Works on a copy, so a failed reload leaves the current configuration untouched. Of the reloaded
// values only the device name is taken over.
void ManagerAction::ReloadConfig() {
    kelpos::APIKelpOSConfig fresh = *Config();
    if (config::UpdateReloadNewOSConfig(fresh)) return;
    if (fresh.Api_Device_Name == Config()->Api_Device_Name) return;  // nothing to publish
    UpdateConfig([&](kelpos::APIKelpOSConfig& c) { c.Api_Device_Name = fresh.Api_Device_Name; });
}

// Every path other than the API file shares the local mutex. The two files are locked separately,
// so work on one does not hold up the other.
std::mutex& ManagerAction::FileMutex(const std::string& path) {
    return path == paths::kPendingApiJobs ? api_file_mutex_ : local_file_mutex_;
}

int ManagerAction::PrepareScheduleJobs(const APIActionDeviceJob& job) {
    // A nonzero action ID marks a job for the API file, and zero one for the local file.
    // ScheduleJob picks the queue by the same test; the two must agree, or the worker would look
    // into the wrong file.
    const bool api = job.Api_Project_Action_Id != 0;
    const std::string path = api ? paths::kPendingApiJobs : paths::kPendingJobs;
    // Held until the list is written back; otherwise two requests could read the same list and the
    // later write would drop the other's job.
    std::lock_guard lock(FileMutex(path));
    auto jobs = readqueuedjobs(path);
    if (!jobs) {
        Print("Error: failed reading Action Jobs: {}\n", jobs.error().message());
        return 500;
    }
    // Only the API file has a limit. The test comes before the append, so the file holds at most
    // kMaxQueuedApiJobs jobs.
    if (api && jobs->size() >= kMaxQueuedApiJobs) {
        Print("Error: Reached MAX QUEUED JOBS {} for Device: {}, ignoring from now\n",
              kMaxQueuedApiJobs, Config()->Api_Device_Name);
        return 503;
    }
    jobs->push_back(job);
    // A job that did not reach the file must not be answered as queued.
    if (auto err = writequeuedjobs(path, *jobs)) {
        Print("Error: failed writing Action Jobs: {}\n", err.message());
        return 500;
    }
    return 200;
}

void ManagerAction::ScheduleJob(const APIActionDeviceJob& job, std::function<void(int)> done) {
    const int code = PrepareScheduleJobs(job);
    if (code != 200) return done(code);
    auto& queue = job.Api_Project_Action_Id != 0 ? jobqueue_->job_api : jobqueue_->job;
    queue.SendAsync(
        0, [this] { return stopped_.load(); },
        [done = std::move(done)](bool taken) { done(taken ? 200 : 503); });
}

int ManagerAction::ScheduleJob(const APIActionDeviceJob& job) {
    std::promise<int> code;
    auto result = code.get_future();
    ScheduleJob(job, [&code](int c) { code.set_value(c); });
    return result.get();
}

std::pair<std::optional<APIActionDeviceJob>, int> ManagerAction::DequeueJob(
    const std::string& path) {
    std::lock_guard lock(FileMutex(path));
    auto jobs = readqueuedjobs(path);
    if (!jobs) {
        Print("Error: failed reading jobs queue '{}': {}\n", path, jobs.error().message());
        return {std::nullopt, 500};
    }
    if (jobs->empty()) {
        Print("execute-jobs: scheduling jobs: empty queue\n");
        return {std::nullopt, 404};
    }
    APIActionDeviceJob job = std::move(jobs->front());
    jobs->erase(jobs->begin());
    // Recorded before it leaves the file, so that a kill in between leaves it in one of them.
    if (!job.Api_Project_Action.empty()) taken_.Take(job);
    // Running a job that is still in the file would run it again at a later wake-up.
    if (auto err = writequeuedjobs(path, *jobs)) {
        Print("Error: failed writing jobs queue '{}': {}\n", path, err.message());
        return {std::nullopt, 507};
    }
    if (job.Api_Project_Action.empty()) return {std::nullopt, 404};
    return {std::move(job), 200};
}

int ManagerAction::do_work(APIActionDeviceJob& job) {
    // Reloaded before each job, so that a handler sees a device name changed since the last one.
    ReloadConfig();
    auto handler = handlers_.find(job.Api_Project_Action);
    if (handler != handlers_.end()) handler->second(*this, &job);
    return 200;
}

int ManagerAction::ExecuteActionJobs() {
    auto& q = *jobqueue_;
    // Files whose take-out could not be rewritten: their jobs were answered 200 and their
    // wake-ups are used up, so the worker tries them again itself, less often each time.
    bool retry[3] = {false, false, false};
    auto backoff = kRetryFirst;
    for (;;) {
        // The index follows the order of the channels in both selects: 0 is exit, 1 the API queue,
        // 2 the local queue. retry uses the same numbers, and its entry 0 stays false.
        size_t index = 0;
        if (retry[1] || retry[2]) {
            // While a retry is due the wait has a time limit, but an exit or a new job still gets
            // through at once.
            auto woken = Handoff<int>::SelectFor({&q.exit_chan, &q.job_api, &q.job}, backoff);
            if (woken) {
                index = woken->first;
            } else {
                // No signal came in time, so the worker goes to a failed file by itself, the API
                // file first.
                index = retry[1] ? 1 : 2;
                backoff = std::min(backoff * 2, kRetryMax);
            }
        } else {
            index = Handoff<int>::Select({&q.exit_chan, &q.job_api, &q.job}).first;
        }
        if (index == 0) {
            Print("execute-job: exit work and terminating\n");
            // Set before the senders are woken: a sender blocked in Wake tests this flag again and
            // would go on waiting if it were still false.
            stopped_ = true;
            WakeSenders();
            return 200;
        }
        auto [job, code] = DequeueJob(index == 1 ? paths::kPendingApiJobs : paths::kPendingJobs);
        // Only a file that has just begun to fail sets the wait back to one second. This must be
        // tested before the next line overwrites the flag, or the wait would never restart.
        if (code == 507 && !retry[index]) backoff = kRetryFirst;
        retry[index] = code == 507;
        // A wake-up that finds no job is normal, for example one from WakeWorker, and is not
        // logged as a failure.
        if (code == 404) continue;
        std::string action;
        if (job) {  // with 200
            action = job->Api_Project_Action;
            Print("execute-job: starting action job '{}'\n", action);
            code = do_work(*job);
        }
        if (code != 200) {
            Print("execute-job: error: failed action '{}' - error: {} - {}\n", action, code,
                  StatusText(code));
        }
        Print("execute-jobs: waiting for actions work\n");
    }
}

bool ManagerAction::Wake(Handoff<int>& queue) {
    return queue.SendUnless(0, [this] { return stopped_.load(); });
}

void ManagerAction::WakeWorker() {
    auto stopped = [this] { return stopped_.load(); };
    jobqueue_->job_api.SendAsync(0, stopped, [](bool) {});
    jobqueue_->job.SendAsync(0, stopped, [](bool) {});
}

void ManagerAction::ServeHTTP(const transport::ServerRequest& request,
                              transport::ServerReply& reply) {
    if (request.method != "POST") return managerhttp::APIReturnJsonError(reply, 400);
    APIActionDeviceJob job;
    if (auto err = json::Unmarshal(request.body, job)) {
        Print("Error: failed: to parse Action Json: {}\n", err.message());
        return managerhttp::APIReturnJsonError(reply, 400);
    }
    if (job.Api_Project_Action.size() >= kMaxActionLength) {
        return managerhttp::APIReturnJsonError(reply, 400);
    }
    if (auto blank = job.Api_Project_Action.find(' '); blank != std::string::npos) {
        // "deploy-app <url>": the second piece is the URL, further pieces are ignored
        std::string rest = job.Api_Project_Action.substr(blank + 1);
        job.Api_Project_App_Url = rest.substr(0, rest.find(' '));
        job.Api_Project_Action.resize(blank);
    }
    if (!handlers_.contains(job.Api_Project_Action)) {
        Print("Error: failure received unsupported Job Action: '{}'\n", job.Api_Project_Action);
        return managerhttp::APIReturnJsonError(reply, 400);
    }
    // The job is stored (or refused) now; the reply waits, holding no thread, until the
    // worker takes the job's wake-up.
    ScheduleJob(job, [later = reply.Later(), name = job.Api_Project_Action](int code) {
        transport::ServerReply answer;
        if (code != 200) {
            Print("Error: Scheduling Job '{}' failed: {} - {}\n", name, code, StatusText(code));
            managerhttp::APIReturnJsonError(answer, code);
        } else {
            Print("Action: Scheduling Job '{}' succeeded: progress IN QUEUE\n", name);
            managerhttp::APIReturnJsonMessage(answer, 200, "OK");
        }
        later.Send(std::move(answer));
    });
}

void ManagerAction::ServeHealthCheck(const transport::ServerRequest& request,
                                     transport::ServerReply& reply) {
    if (request.method != "GET") return managerhttp::APIReturnJsonError(reply, 400);
    managerhttp::APIReturnJsonMessage(reply, 200, "OK");
}

transport::ClientOptions ManagerAction::GetNewTransport() {
    return managerhttp::ActionsSocketClientOptions();
}

Error ManagerAction::DoHealthCheck() {
    transport::HttpClient client(GetNewTransport());
    transport::Request request;
    request.method = "GET";
    request.url = "http://unix:/actions/v1.0/health";
    auto reply = client.Do(request);
    if (!reply) return reply.error();
    // The server's connection guard answered: the service is alive, only crowded.
    if (transport::IsConnectionGuardReply(*reply)) return {};
    if (reply->status != 200) return Error(fmt::format("Health check failed: {}", reply->status));
    return {};
}

// Blocks until a value arrives on exit_work; 0 is a normal end and any other value becomes an
// error.
Error ManagerAction::WaitForExit() {
    if (exit_work.Receive() != 0) return Error("failed wait returned non zero");
    return {};
}

Error ManagerAction::Go(std::function<void(ManagerAction&)> task) {
    return Start(action_tasks_, std::move(task));
}

Error ManagerAction::GoReport(std::function<void(ManagerAction&)> task) {
    return Start(report_tasks_, std::move(task));
}

Error ManagerAction::Start(tasks::Pool& pool, std::function<void(ManagerAction&)> task) {
    running_tasks_.fetch_add(1);
    Error err = pool.Post([self = shared_from_this(), task = std::move(task)] {
        task(*self);
        // glibc keeps what threads free in arenas of their own; the last task of a burst hands
        // the free pages back.
        if (self->running_tasks_.fetch_sub(1) == 1) ::malloc_trim(0);
    });
    if (err) {
        running_tasks_.fetch_sub(1);
        Print("Error: {}\n", err.message());
    }
    return err;
}

Expected<std::shared_ptr<ManagerAction>> NewManagerAction(const kelpos::APIKelpOSConfig& config,
                                                          std::string_view who,
                                                          const HandlerTable& handlers) {
    if (config.Api_Device_Public_UUID.empty()) return Fail("failed Device UUID is not Set");
    auto settings = config::LoadSettings();
    if (!settings) return Fail(settings.error());

    ManagerAction::Parts parts;
    auto pubsub = pubsub::NewPubSub(
        "pubnub", config.Api_Key_Publish_Responses, config.Api_Key_Subscribe_Responses, "",
        fmt::format("{}-{}", who, config.Api_Device_M2M_UUID), 40, *settings);
    if (!pubsub) return Fail(pubsub.error());
    parts.pubsub = std::move(*pubsub);
    auto jobqueue = InitializeJobQueue();
    if (!jobqueue) return Fail(jobqueue.error());
    parts.jobqueue = std::move(*jobqueue);
    parts.channelid = pubsub::GenerateChannelID(config.Api_Resource_Org_Id, config.Api_Project_Id);
    parts.http =
        std::make_unique<transport::HttpClient>(managerhttp::ActionsCloudClientOptions(*settings));
    parts.config = config;
    parts.handlers = &handlers;
    parts.outbox_retry_seconds = settings->outbox_retry_seconds;
    parts.network_revert_seconds = settings->network_revert_seconds;
    return std::make_shared<ManagerAction>(std::move(parts));
}

}  // namespace kelposmgr::manageractions
