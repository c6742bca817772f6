#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/outbox.hpp"
#include "actions/taken.hpp"
#include "common/error.hpp"
#include "common/handoff.hpp"
#include "common/tasks.hpp"
#include "config/shared_config.hpp"
#include "records/kelpos.hpp"
#include "records/tavrikdevice.hpp"
#include "transport/http_client.hpp"
#include "transport/http_server.hpp"
#include "transport/pubsub.hpp"

// The actions service's core: the local job endpoint, the pending job files, the single job
// worker and the handler table.
namespace kelposmgr::manageractions {

using tavrikdevice::APIActionDeviceJob;

class ManagerAction;

// A handler gets the service state and the job (absent for some internal callers) and returns
// an HTTP-style code. Handlers return quickly: long work runs in a task of its own.
using manager_actions_handlers = int (*)(ManagerAction&, APIActionDeviceJob*);
using HandlerTable = std::map<std::string, manager_actions_handlers, std::less<>>;

// Every action the service accepts (handlers.cpp joins the modules' rows); built once,
// read-only afterwards.
const HandlerTable& ActionHandlers();

// The API queue holds at most this many waiting jobs.
inline constexpr size_t kMaxQueuedApiJobs = 5;
// Action names this long or longer are refused before they are split or looked up.
inline constexpr size_t kMaxActionLength = 2048;
// Tasks that run at once, per kind: actions (two app actions may overlap, and a download
// waits for its unit) and reports (each holds at most one cloud connection). More wait
// their turn as stored closures.
inline constexpr size_t kActionTaskThreads = 4;
inline constexpr size_t kReportTaskThreads = 4;

// The worker's wake-up queues; the values carried are never looked at.
struct ManagerActionJobQueue {
    Handoff<int> job_api;    // a job was stored in the API queue
    Handoff<int> job;        // a job was stored in the local queue
    Handoff<int> exit_chan;  // stop the worker
};

// Empties both pending files (mode 0600) and creates the queues.
Expected<std::unique_ptr<ManagerActionJobQueue>> InitializeJobQueue();
// A pending file as a list of jobs, oldest first; an empty file is an empty list.
Expected<std::vector<APIActionDeviceJob>> readqueuedjobs(const std::string& path);
// Replaces a pending file whole (path.tmp, then rename), mode 0600.
Error writequeuedjobs(const std::string& path, const std::vector<APIActionDeviceJob>& list);

class ManagerAction : public std::enable_shared_from_this<ManagerAction> {
  public:
    struct Parts {
        kelpos::APIKelpOSConfig config;
        std::unique_ptr<transport::HttpClient> http;
        std::unique_ptr<pubsub::PubSub> pubsub;
        std::string channelid;
        std::unique_ptr<ManagerActionJobQueue> jobqueue;
        const HandlerTable* handlers = nullptr;
        int outbox_retry_seconds = 300;
        int network_revert_seconds = 120;
    };
    explicit ManagerAction(Parts parts);
    // Wake-ups nobody took are withdrawn (their requests answered 503) while all is whole.
    ~ManagerAction();
    ManagerAction(const ManagerAction&) = delete;
    ManagerAction& operator=(const ManagerAction&) = delete;

    // The device configuration as an immutable snapshot: reporting and action tasks read it
    // while the worker reloads it and the settings deployment changes it.
    std::shared_ptr<const kelpos::APIKelpOSConfig> Config() const { return config_.Get(); }
    // Refreshes the device name from the host name (UpdateReloadNewOSConfig); failures ignored.
    void ReloadConfig();
    // Applies a change, publishes it and saves file and backup; the save's error.
    Error ApplyConfig(const std::function<void(kelpos::APIKelpOSConfig&)>& change) {
        return config_.Apply(change);
    }
    // Applies a change in memory only.
    void UpdateConfig(const std::function<void(kelpos::APIKelpOSConfig&)>& change) {
        config_.Update(change);
    }

    transport::HttpClient& http() { return *http_; }
    pubsub::PubSub& pubsub() { return *pubsub_; }
    const std::string& channelid() const { return channelid_; }
    ManagerActionJobQueue& jobqueue() { return *jobqueue_; }
    // Job results waiting for the cloud, and the longest wait between its retries.
    Outbox& outbox() { return outbox_; }
    clock::Duration outbox_retry() const { return outbox_retry_; }
    // How long a Wi-Fi change waits for the cloud to answer before it is undone.
    clock::Duration network_revert() const { return network_revert_; }
    // The jobs taken whose results are not stored yet.
    TakenJobs& taken() { return taken_; }

    // Stores a job in its pending file: 200, 500 (file unreadable or not rewritten) or 503
    // (API queue full).
    int PrepareScheduleJobs(const APIActionDeviceJob& job);
    // PrepareScheduleJobs, then one wake-up for the worker; done gets 200 once the worker has
    // taken it, 503 once the worker has stopped, or the store's failure at once. Nothing
    // waits: the job is stored (or refused) before this returns.
    void ScheduleJob(const APIActionDeviceJob& job, std::function<void(int)> done);
    // The same, waiting for the code.
    int ScheduleJob(const APIActionDeviceJob& job);
    // Takes the oldest job out of a pending file, recorded as taken: 200 with the job, 404
    // (none or no action name), 500 (file unreadable) or 507 (file not rewritten, the job
    // stays).
    std::pair<std::optional<APIActionDeviceJob>, int> DequeueJob(const std::string& path);
    // Runs one job's handler; always 200.
    int do_work(APIActionDeviceJob& job);
    // The worker loop, until a value arrives on exit_chan; returns 200. After a 507 it takes
    // from that file again by itself, with a growing pause (1 s up to 30 s), until it works.
    int ExecuteActionJobs();

    // One wake-up to job_api and one to job (the worker takes job_api's first), left for the
    // worker without waiting; dropped once the worker has stopped.
    void WakeWorker();
    // Hands one wake-up to queue, waiting; false when the worker stopped before taking it.
    bool Wake(Handoff<int>& queue);

    // POST "/actions/v1.0/actions" (a later reply: sent once the worker takes the job's
    // wake-up) and GET "/actions/v1.0/health".
    void ServeHTTP(const transport::ServerRequest& request, transport::ServerReply& reply);
    void ServeHealthCheck(const transport::ServerRequest& request, transport::ServerReply& reply);
    // Client settings that reach the service's own socket whatever host a URL names.
    static transport::ClientOptions GetNewTransport();
    // GET "/actions/v1.0/health" on the socket; an error unless the reply is 200 or the
    // server's connection guard (alive, only crowded).
    Error DoHealthCheck();

    // The watch loop hands the exit code here; WaitForExit waits for it.
    Handoff<int> exit_work;
    Error WaitForExit();

    // Starts an action task that keeps this object alive while it runs, so it may outlive the
    // start operation (tasks still running at shutdown are abandoned). At most
    // kActionTaskThreads run at once, in order; the others wait. The last task of a burst to
    // end returns freed memory to the system. An error when no task can be started.
    Error Go(std::function<void(ManagerAction&)> task);
    // The same for a status report or publication, on kReportTaskThreads of its own, so that
    // long actions never hold reports up.
    Error GoReport(std::function<void(ManagerAction&)> task);

  private:
    std::mutex& FileMutex(const std::string& path);
    Error Start(tasks::Pool& pool, std::function<void(ManagerAction&)> task);

    config::SharedConfig config_;
    std::unique_ptr<transport::HttpClient> http_;
    std::unique_ptr<pubsub::PubSub> pubsub_;
    const std::string channelid_;
    std::unique_ptr<ManagerActionJobQueue> jobqueue_;
    const HandlerTable& handlers_;
    Outbox outbox_;
    TakenJobs taken_;
    const clock::Duration outbox_retry_;
    const clock::Duration network_revert_;

    // One lock per pending file: request tasks and the worker read and rewrite a file whole,
    // and two such updates must not interleave or a job could be lost or taken twice.
    std::mutex api_file_mutex_;
    std::mutex local_file_mutex_;

    // Set when the worker has stopped, so that senders of wake-ups stop waiting for it.
    std::atomic<bool> stopped_{false};

    // Tasks started with Go or GoReport and not yet ended.
    std::atomic<int> running_tasks_{0};
    tasks::Pool action_tasks_{kActionTaskThreads};
    tasks::Pool report_tasks_{kReportTaskThreads};
};

// Builds the service state: pub/sub connection with the "responses" keys and client
// identifier "<who>-<Api_Device_M2M_UUID>", emptied pending files, project channel identifier
// and the 30-second cloud client. handlers replaces the action table in tests.
Expected<std::shared_ptr<ManagerAction>> NewManagerAction(
    const kelpos::APIKelpOSConfig& config, std::string_view who,
    const HandlerTable& handlers = ActionHandlers());

}  // namespace kelposmgr::manageractions
