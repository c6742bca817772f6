#include "actions/manager_action.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "actions/reporting.hpp"
#include "actions_fixture.hpp"
#include "config/config.hpp"
#include "transport/http_server.hpp"
#include "transport/managerhttp.hpp"

namespace kelposmgr::manageractions::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Replies are compared byte for byte, including the newline at the end.
constexpr std::string_view kOk = "{\"statuscode\":200,\"body\":{\"message\":\"OK\"}}\n";
constexpr std::string_view kBadRequest =
    "{\"statuscode\":400,\"body\":{\"error\":\"Bad Request\"}}\n";

// Takes the worker's wake-ups without running anything, so that requests can be looked at alone.
class WakeSink {
  public:
    // The thread starts inside the initializer list and uses the other members at once. This works
    // because thread_ is declared last, so they are all constructed before it.
    explicit WakeSink(ManagerAction& action)
        : queue_(action.jobqueue()), thread_([this] {
              // Select gives the index of the handoff that fired. stop_ is listed first, so 0 ends
              // the loop and any other index counts as a wake-up from one of the two queues.
              while (Handoff<int>::Select({&stop_, &queue_.job_api, &queue_.job}).first != 0) {
                  ++wakeups_;
              }
          }) {}
    // Destroying a std::thread that is still joinable terminates the program, so the thread is
    // stopped here too when a test returns early.
    ~WakeSink() { Stop(); }
    // The wake-ups taken, once they have all been counted.
    int Stop() {
        // After the first join the thread is no longer joinable, so a second call, such as the one
        // from the destructor, just returns the count again.
        if (thread_.joinable()) {
            stop_.Send(0);
            thread_.join();
        }
        // The count is a plain int. Reading it is sound only after the join, when the thread can
        // no longer change it.
        return wakeups_;
    }

  private:
    ManagerActionJobQueue& queue_;
    Handoff<int> stop_;
    int wakeups_ = 0;
    // Keep this member last, since the thread uses those above it as soon as it is constructed.
    std::thread thread_;
};

struct Served {
    int status = 0;
    std::string body;
    std::string content_type;
    std::string printed;
};

Served Serve(ManagerAction& action, std::string_view path, std::string method, std::string body) {
    transport::ServerRequest request;
    request.method = std::move(method);
    request.path = std::string(path);
    request.target = request.path;
    request.body = std::move(body);
    transport::ServerReply reply;
    ::testing::internal::CaptureStdout();
    if (path == "/actions/v1.0/health") {
        action.ServeHealthCheck(request, reply);
    } else {
        action.ServeHTTP(request, reply);
    }
    reply = transport::Settled(std::move(reply));
    Served served{reply.status, reply.body, "", ::testing::internal::GetCapturedStdout()};
    for (const auto& [name, value] : reply.headers) {
        if (name == "Content-Type") served.content_type = value;
    }
    return served;
}

TEST_F(ActionsTest, StartEmptiesBothPendingFilesWithMode0600) {
    for (const char* path : {paths::kPendingApiJobs, paths::kPendingJobs}) {
        // WriteFile returns an error, so false means success. The chmod that follows sets 0644
        // whatever the umask is, so the 0600 expected later can only come from the start itself.
        ASSERT_FALSE(files::WriteFile(path, "[{\"API_PROJECT_ACTION\":\"ping\"}]", 0644));
        ::chmod(path, 0644);
    }
    // Jobs left from an earlier run are discarded: the ping written above must be gone and not be
    // queued again.
    auto action = MakeAction();
    ASSERT_TRUE(action);
    for (const char* path : {paths::kPendingApiJobs, paths::kPendingJobs}) {
        EXPECT_EQ(Read(path), "") << path;
        EXPECT_EQ(Mode(path), 0600u) << path;
    }
}

TEST_F(ActionsTest, StartFailsWithoutJobsDirectoryOrPublicUuid) {
    std::filesystem::remove_all(paths::kJobsDir);
    // Called directly instead of through MakeAction, because the test needs the error itself.
    auto action = NewManagerAction(DeviceConfig(), "device", kRecordingHandlers);
    ASSERT_FALSE(action);
    EXPECT_THAT(action.error().message(), HasSubstr(paths::kPendingApiJobs));

    // The directory is put back so that the missing public UUID is the only remaining reason to
    // fail.
    std::filesystem::create_directories(paths::kJobsDir);
    auto config = DeviceConfig();
    config.Api_Device_Public_UUID.clear();
    action = NewManagerAction(config, "device", kRecordingHandlers);
    ASSERT_FALSE(action);
    EXPECT_EQ(action.error().message(), "failed Device UUID is not Set");
}

TEST_F(ActionsTest, PendingFilesAreJsonArraysReplacedWhole) {
    const std::string path = paths::kPendingJobs;
    // a stale temporary with a wider mode and longer content must not show through
    ASSERT_FALSE(files::WriteFile(path + ".tmp", std::string(4096, 'x'), 0644));
    ::chmod((path + ".tmp").c_str(), 0644);
    // Job 7 is written with its ID, while the ping has none and the field is left out. Empty text
    // fields are left out too, but the nested settings and progress objects stay even when they
    // hold nothing.
    ASSERT_FALSE(writequeuedjobs(path, {Job("reboot", 7), Job("ping")}));
    EXPECT_EQ(Read(path),
              "[{\"API_PROJECT_ACTION_ID\":7,\"API_PROJECT_ACTION\":\"reboot\","
              "\"API_DEVICE_SYSTEM_SETTINGS\":{\"SYSTEM_NETWORK\":{\"WIFI\":{}}},"
              "\"API_PROJECT_ACTION_PROGRESS\":{}},"
              "{\"API_PROJECT_ACTION\":\"ping\","
              "\"API_DEVICE_SYSTEM_SETTINGS\":{\"SYSTEM_NETWORK\":{\"WIFI\":{}}},"
              "\"API_PROJECT_ACTION_PROGRESS\":{}}]");
    EXPECT_EQ(Mode(path), 0600u);
    auto jobs = Queued(path);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0], Job("reboot", 7));

    // An empty queue is stored as an empty file, not as "[]", and reading that file gives no jobs
    // rather than a parse error.
    ASSERT_FALSE(writequeuedjobs(path, {}));
    EXPECT_EQ(Read(path), "");
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_TRUE(Queued(path).empty());

    // Broken JSON and a missing file are both errors. Neither may be taken for an empty queue, or
    // a later write could replace jobs that were never read.
    Write(path, "{not json");
    EXPECT_FALSE(readqueuedjobs(path));
    EXPECT_FALSE(readqueuedjobs("/run/kelpos-manager/jobs/none.json"));
}

TEST_F(ActionsTest, EndpointRepliesAndMessages) {
    auto action = MakeAction();
    ASSERT_TRUE(action);
    // Takes the wake-up of the one accepted job in place of a worker, so the job stays in its file
    // and can be checked at the end.
    WakeSink sink(*action);
    // Ends with ": ", which makes the loop below compare it as a prefix, because the parser's own
    // message follows.
    const std::string bad_json = "Error: failed: to parse Action Json: ";
    struct Case {
        std::string_view path;
        std::string method;
        std::string body;
        int status;
        std::string_view reply;
        std::string printed;  // exact, or a prefix when it ends with ": "
    };
    // One character more than the longest action accepted for lookup. At this length the request
    // is refused without a message; one character shorter, it reaches the lookup and is refused by
    // name as unsupported.
    const std::string long_action(kMaxActionLength, 'a');
    const std::string shorter_action(kMaxActionLength - 1, 'a');
    // An empty body fails in parsing, while "{}" parses and fails later for its empty action. An
    // array is refused even when it holds a valid job. The last case shows that field names match
    // regardless of letter case.
    const Case cases[] = {
        {"/actions/v1.0/health", "GET", "", 200, kOk, ""},
        {"/actions/v1.0/health", "POST", "{}", 400, kBadRequest, ""},
        {"/actions/v1.0/actions", "GET", "", 400, kBadRequest, ""},
        {"/actions/v1.0/actions", "PUT", "{\"API_PROJECT_ACTION\":\"ping\"}", 400, kBadRequest, ""},
        {"/actions/v1.0/actions", "POST", "", 400, kBadRequest, bad_json},
        {"/actions/v1.0/actions", "POST", "not json", 400, kBadRequest, bad_json},
        {"/actions/v1.0/actions", "POST", "[{\"API_PROJECT_ACTION\":\"ping\"}]", 400, kBadRequest,
         bad_json},
        {"/actions/v1.0/actions", "POST", "{\"API_PROJECT_ACTION\":7}", 400, kBadRequest, bad_json},
        {"/actions/v1.0/actions", "POST", "{}", 400, kBadRequest,
         "Error: failure received unsupported Job Action: ''\n"},
        {"/actions/v1.0/actions", "POST", "{\"API_PROJECT_ACTION\":\"status-app\"}", 400,
         kBadRequest, "Error: failure received unsupported Job Action: 'status-app'\n"},
        {"/actions/v1.0/actions", "POST", "{\"API_PROJECT_ACTION\":\"" + long_action + "\"}", 400,
         kBadRequest, ""},
        {"/actions/v1.0/actions", "POST", "{\"API_PROJECT_ACTION\":\"" + shorter_action + "\"}",
         400, kBadRequest,
         "Error: failure received unsupported Job Action: '" + shorter_action + "'\n"},
        {"/actions/v1.0/actions", "POST", "{\"api_project_action\":\"ping\"}", 200, kOk,
         "Action: Scheduling Job 'ping' succeeded: progress IN QUEUE\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + std::string(c.path) + " " + c.body.substr(0, 60));
        auto served = Serve(*action, c.path, c.method, c.body);
        EXPECT_EQ(served.status, c.status);
        EXPECT_EQ(served.body, c.reply);
        EXPECT_EQ(served.content_type, "application/json");
        if (c.printed.ends_with(": ")) {
            EXPECT_THAT(served.printed, StartsWith(c.printed));
            // The parser's text is left open, but the message must still be a complete line.
            EXPECT_TRUE(served.printed.ends_with("\n"));
        } else {
            EXPECT_EQ(served.printed, c.printed);
        }
    }
    // only the accepted job was stored, and it woke the worker once
    auto stored = Queued(paths::kPendingJobs);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], Job("ping"));
    // The accepted ping had no ID, so it belongs in the local queue and the API queue stays empty.
    EXPECT_TRUE(Queued(paths::kPendingApiJobs).empty());
    EXPECT_EQ(sink.Stop(), 1);
}

TEST_F(ActionsTest, ActionWithBlanksCarriesTheUrl) {
    auto action = MakeAction();
    ASSERT_TRUE(action);
    WakeSink sink(*action);
    auto served = Serve(*action, "/actions/v1.0/actions", "POST",
                        "{\"API_PROJECT_ACTION_ID\":3,\"API_PROJECT_ACTION\":"
                        "\"deploy-app https://apps.example/a.tgz ignored\","
                        "\"API_PROJECT_APP_URL\":\"https://old\"}");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.printed, "Action: Scheduling Job 'deploy-app' succeeded: progress IN QUEUE\n");
    // The job has ID 3, so it is found in the API queue file.
    auto stored = Queued(paths::kPendingApiJobs);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Api_Project_Action, "deploy-app");
    EXPECT_EQ(stored[0].Api_Project_App_Url, "https://apps.example/a.tgz");
    EXPECT_EQ(stored[0].Api_Project_Action_Id, 3);
}

TEST_F(ActionsTest, SixthApiJobIsRefusedLocalJobsNeverAre) {
    auto action = MakeAction();
    ASSERT_TRUE(action);
    // Five jobs with IDs fill the API queue to its limit. PrepareScheduleJobs is used because no
    // worker or sink is running in this test to take a wake-up.
    for (int id = 1; id <= 5; ++id) ASSERT_EQ(action->PrepareScheduleJobs(Job("ping", id)), 200);
    // Twelve is well above the limit of five, and every job is still accepted, since jobs without
    // an ID are not counted against it.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(action->PrepareScheduleJobs(Job("ping")), 200);

    auto served = Serve(*action, "/actions/v1.0/actions", "POST",
                        "{\"API_PROJECT_ACTION_ID\":6,\"API_PROJECT_ACTION\":\"ping\"}");
    EXPECT_EQ(served.status, 503);
    EXPECT_EQ(served.body, "{\"statuscode\":503,\"body\":{\"error\":\"Service Unavailable\"}}\n");
    EXPECT_EQ(served.printed,
              "Error: Reached MAX QUEUED JOBS 5 for Device: device-1, ignoring from now\n"
              "Error: Scheduling Job 'ping' failed: 503 - Service Unavailable\n");
    auto api = Queued(paths::kPendingApiJobs);
    ASSERT_EQ(api.size(), 5u);
    // The refused job 6 neither joined the queue nor pushed out an older one.
    EXPECT_EQ(api.back().Api_Project_Action_Id, 5);
    EXPECT_EQ(Queued(paths::kPendingJobs).size(), 12u);
}

TEST_F(ActionsTest, UnreadableQueueFileAnswers500AndStoresNothing) {
    auto action = MakeAction();
    ASSERT_TRUE(action);
    // An array cut off in the middle, as an incomplete write could leave it.
    Write(paths::kPendingApiJobs, "[{\"API_PROJECT_ACTION\":");
    auto served = Serve(*action, "/actions/v1.0/actions", "POST",
                        "{\"API_PROJECT_ACTION_ID\":1,\"API_PROJECT_ACTION\":\"ping\"}");
    EXPECT_EQ(served.status, 500);
    EXPECT_EQ(served.body, "{\"statuscode\":500,\"body\":{\"error\":\"Internal Server Error\"}}\n");
    EXPECT_THAT(served.printed, StartsWith("Error: failed reading Action Jobs: "));
    EXPECT_THAT(served.printed,
                HasSubstr("\nError: Scheduling Job 'ping' failed: 500 - Internal Server Error\n"));
    // The unreadable text must stay untouched. Writing the new job over it would destroy whatever
    // was still in the file.
    EXPECT_EQ(Read(paths::kPendingApiJobs), "[{\"API_PROJECT_ACTION\":");
}

TEST_F(ActionsTest, DequeueTakesOldestAndDropsJobsWithoutAction) {
    auto action = MakeAction();
    ASSERT_TRUE(action);
    const std::string path = paths::kPendingJobs;
    ASSERT_FALSE(writequeuedjobs(path, {Job(""), Job("reboot")}));

    ::testing::internal::CaptureStdout();
    // The job without an action is removed from the file although the answer is 404. If it stayed
    // at the front, the next call would meet it again and never reach the reboot behind it.
    auto [none, dropped] = action->DequeueJob(path);
    auto [job, taken] = action->DequeueJob(path);
    // An empty queue also answers 404, but it is the only one of these three calls that prints a
    // line.
    auto [empty, missing] = action->DequeueJob(path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "execute-jobs: scheduling jobs: empty queue\n");
    EXPECT_EQ(dropped, 404);
    EXPECT_FALSE(none);
    EXPECT_EQ(taken, 200);
    // If no job came back, the fallback without an action differs from the reboot, so the check
    // fails instead of reading an empty value.
    EXPECT_EQ(job.value_or(Job("")), Job("reboot"));
    EXPECT_EQ(missing, 404);
    EXPECT_EQ(Read(path), "");
    EXPECT_EQ(Mode(path), 0600u);

    Write(path, "garbage");
    ::testing::internal::CaptureStdout();
    // Unlike the empty queue, a file that cannot be read answers 500 and is left as it was.
    auto [bad, code] = action->DequeueJob(path);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                StartsWith("Error: failed reading jobs queue '/run/kelpos-manager/jobs/"
                           "pending.json': "));
    EXPECT_EQ(code, 500);
    EXPECT_EQ(Read(path), "garbage");
}

TEST_F(ActionsTest, WorkerRunsJobsInOrderAndStops) {
    auto action = MakeAction();
    ASSERT_TRUE(action);
    // reload at every job: the device name follows the host name while the file is readable
    Write(paths::kConfigFile, "{\"API_DEVICE_UUID\":\"uuid-1\"}");
    // Seeds a job that has an ID but no action. It must be dropped without reaching a handler, so
    // the expected output begins with the reboot and only two jobs are recorded as run.
    ASSERT_FALSE(writequeuedjobs(paths::kPendingApiJobs, {Job("", 9)}));

    ::testing::internal::CaptureStdout();
    int stopped = 0;
    {
        Worker worker(*action);
        EXPECT_TRUE(action->Wake(action->jobqueue().job_api));  // the job without action
        EXPECT_EQ(action->ScheduleJob(Job("reboot", 4)), 200);
        EXPECT_EQ(action->ScheduleJob(Job("ping")), 200);
        // Both jobs must be finished before the local queue file is overwritten below; otherwise
        // the ping could be lost with it.
        ASSERT_TRUE(WaitForRan(2));
        Write(paths::kPendingJobs, "garbage");
        // Wakes the worker for a file it cannot read. It should report the error and go back to
        // waiting, not end.
        EXPECT_TRUE(action->Wake(action->jobqueue().job));
        stopped = worker.Stop();
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(stopped, 200);
    EXPECT_THAT(printed, StartsWith("execute-job: starting action job 'reboot'\n"
                                    "execute-jobs: waiting for actions work\n"
                                    "execute-job: starting action job 'ping'\n"
                                    "execute-jobs: waiting for actions work\n"
                                    "Error: failed reading jobs queue '"));
    // No job could be read, so the action name in the message is empty. The waiting line after it
    // shows that the worker outlived the error and ended only when stopped.
    EXPECT_TRUE(printed.ends_with(
        "execute-job: error: failed action '' - error: 500 - Internal Server Error\n"
        "execute-jobs: waiting for actions work\n"
        "execute-job: exit work and terminating\n"));

    auto ran = RanJobs();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], Job("reboot", 4));
    EXPECT_EQ(ran[1], Job("ping"));
    EXPECT_EQ(action->Config()->Api_Device_Name, config::GetOSHostName());

    // once the worker is gone a job is no longer accepted as queued, and nobody hangs
    ::testing::internal::CaptureStdout();
    // Nobody is left to take the wake-up, so the answer is 503 rather than 200 for a job that
    // would not run.
    EXPECT_EQ(action->ScheduleJob(Job("ping", 5)), 503);
    ::testing::internal::GetCapturedStdout();
    // Passes simply by returning: with no worker left, this call must not block.
    action->WakeWorker();
}

TEST_F(ActionsTest, HealthCheckAsksTheServiceSocket) {
    auto action = MakeAction();
    ASSERT_TRUE(action);
    auto failed = action->DoHealthCheck();
    ASSERT_TRUE(failed);  // nobody listens yet
    EXPECT_THAT(failed.message(), HasSubstr("http://unix:/actions/v1.0/health"));

    // Atomic because the server's handler reads it while the test thread changes it.
    std::atomic<int> status = 200;
    transport::HttpServer server;
    ASSERT_FALSE(server.Listen(paths::kActionsSocket, 0700));
    ASSERT_FALSE(
        server.Start([&](const transport::ServerRequest& request, transport::ServerReply& reply) {
            // With 200 the real health handler answers, so this part covers both ends of the
            // check. Any other value is returned as an error reply with that status.
            if (request.path == "/actions/v1.0/health" && status == 200) {
                action->ServeHealthCheck(request, reply);
            } else {
                managerhttp::APIReturnJsonError(reply, status);
            }
        }));
    EXPECT_FALSE(action->DoHealthCheck());
    status = 500;
    EXPECT_EQ(action->DoHealthCheck().message(), "Health check failed: 500");
    // a 503 of the service itself is a failure (the guard's 503 is told apart by its header)
    status = 503;
    EXPECT_EQ(action->DoHealthCheck().message(), "Health check failed: 503");
}

// Many clients post at once while the worker takes jobs: every job answered 200 runs exactly
// once, and no refused job runs.
TEST_F(ActionsTest, ConcurrentClientsLoseNoAcceptedJobAndRunNoneTwice) {
    auto action = MakeAction();
    ASSERT_TRUE(action);
    transport::Router router;
    // Requests go through the real router and socket here, so ServeHTTP is called for many clients
    // at once.
    router.Handle("/actions/v1.0/actions",
                  [&](const auto& request, auto& reply) { action->ServeHTTP(request, reply); });
    transport::HttpServer server;
    ASSERT_FALSE(server.Listen(paths::kActionsSocket, 0700));
    ASSERT_FALSE(
        server.Start([&](const auto& request, auto& reply) { router.Serve(request, reply); }));

    // Twelve clients with 40 jobs each make 480 requests, split evenly between the two queues.
    // That is far more than the five API jobs that may wait at a time, so refusals are expected.
    constexpr int kClients = 12;
    constexpr int kJobsEach = 40;
    std::mutex mutex;
    std::multiset<std::string> accepted;
    int refused = 0;
    ::testing::internal::CaptureStdout();
    {
        Worker worker(*action);
        std::vector<std::thread> clients;
        clients.reserve(kClients);
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                transport::HttpClient client(managerhttp::ActionsSocketClientOptions());
                for (int i = 0; i < kJobsEach; ++i) {
                    // odd jobs come from the cloud (API queue), even ones are local
                    const int n = c * kJobsEach + i;
                    // Client 1 at step 3 has n = 43 and sends ID 44; at step 2 it has n = 42 and
                    // sends 0, which means no ID. Adding one keeps the ID clear of zero.
                    const int64_t id = n % 2 ? n + 1 : 0;
                    const std::string tag = "job-" + std::to_string(n);
                    // The tag travels in the message field, so a job that ran can be matched to
                    // the request that brought it. Doubled braces are how fmt writes a single one.
                    transport::Request request{
                        "POST",
                        "http://unix/actions/v1.0/actions",
                        {},
                        fmt::format("{{\"API_PROJECT_ACTION_ID\":{},\"API_PROJECT_ACTION\":"
                                    "\"ping\",\"API_PROJECT_ACTION_MESSAGE\":\"{}\"}}",
                                    id, tag)};
                    auto reply = client.Do(request);
                    // Inside a thread's lambda, a failed ASSERT ends only that client, not the
                    // test.
                    ASSERT_TRUE(reply) << reply.error().message();
                    // Locked only after the reply is in, so the requests themselves still overlap.
                    // It guards both the accepted tags and the refused count.
                    std::lock_guard lock(mutex);
                    if (reply->status == 200) {
                        accepted.insert(tag);
                    } else {
                        // 503 is the only refusal allowed under load. A 500 would mean that a
                        // queue file could not be read or written.
                        ASSERT_EQ(reply->status, 503);
                        ++refused;
                    }
                }
            });
        }
        // The clients must finish while the worker still exists, because a stopped worker makes
        // further jobs fail.
        for (auto& t : clients) t.join();
        // every accepted job has been handed to the worker; stopping waits for the last one
    }
    ::testing::internal::GetCapturedStdout();

    // A multiset keeps duplicates, so a job that ran twice makes the two sides differ. A plain set
    // would hide it.
    std::multiset<std::string> ran;
    for (const auto& job : RanJobs()) ran.insert(job.Api_Project_Action_Message);
    EXPECT_EQ(ran, accepted);
    // Every one of the 480 requests was either accepted or refused; a client that ended early
    // would make the sum too small.
    EXPECT_EQ(static_cast<int>(accepted.size()) + refused, kClients * kJobsEach);
    EXPECT_TRUE(Queued(paths::kPendingApiJobs).empty());
    EXPECT_TRUE(Queued(paths::kPendingJobs).empty());
}

TEST(ActionHandlersTable, HoldsTheActionsWhoseHandlersExist) {
    const auto& table = ActionHandlers();
    for (const char* action : {"ping", "status", "feedback-device"}) {
        EXPECT_TRUE(table.contains(action)) << action;
    }
    // Comparing addresses shows which function is registered, not just that an entry exists.
    // "status" deliberately shares the handler of "ping".
    EXPECT_EQ(table.at("ping"), &DevicePing);
    EXPECT_EQ(table.at("status"), &DevicePing);
    EXPECT_EQ(table.at("feedback-device"), &SpecialDeviceFeedback);
}

}  // namespace
}  // namespace kelposmgr::manageractions::testing
