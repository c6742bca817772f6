#include "manager/intake.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "common/files.hpp"
#include "common/jitter.hpp"
#include "common/json_codec.hpp"
#include "common/output.hpp"
#include "common/tasks.hpp"
#include "common/text.hpp"
#include "config/run.hpp"
#include "manager/client.hpp"
#include "transport/managerhttp.hpp"

namespace kelposmgr {

// Placed outside client because an explicit instantiation has to stand in a namespace that
// encloses json.
template Error json::Unmarshal(std::string_view, client::APIJobsResponse&);
template Error json::Unmarshal(std::string_view, client::APISingleJobResponse&);

namespace client {
namespace {

using std::chrono::seconds;

constexpr std::string_view kActionsURL = "http://unix:/actions/v1.0/actions";
constexpr std::string_view kJournalURL = "http://unix:/journal/v1.0/upload";
// A done queue whose reader is gone is not waited on longer than this.
constexpr auto kDoneWait = seconds(10);
// Keys the service refuses this long are taken as revoked or rotated: the process ends so
// that its restart registers again and fetches the keys in force. When the same keys come
// back and are refused again, each further try waits twice as long, up to kMaxRefusedKeys.
constexpr auto kRefusedKeys = std::chrono::minutes(10);
constexpr auto kMaxRefusedKeys = std::chrono::hours(6);
// Which keys were refused and how many restarts they have cost: a fingerprint and a count.
constexpr const char* kRefusedKeysFile = "/run/kelpos-manager/manager/refused-keys";

// Set while a subscription to the project's events is active; keeps a second one from
// starting.
std::atomic<bool> project_events{false};

void inProjectDevicesEvents(bool value) {
    project_events = value;
}

int forward_actions(Client& client, const APIActionDeviceJob& job);
int forward_journal(Client& client, const APIActionDeviceJob& job);

// Every forwarder sends the job unchanged; they differ only in their target.
int Forward(Client& client, const APIActionDeviceJob& job,
            int (*send)(Client&, const APIActionDeviceJob&)) {
    // Codes other than 200 are logged here but returned unchanged. ProjectActionsHandler draws its
    // own line at 399, so a 202 leaves a log entry and still counts as success there.
    const int code = send(client, job);
    if (code == 200) return 200;
    Log("Error: failed '{}' action with: {}\n", job.Api_Project_Action, code);
    return code;
}

int forward_actions(Client& client, const APIActionDeviceJob& job) {
    return Forward(client, job, generic_http_request);
}

int forward_journal(Client& client, const APIActionDeviceJob& job) {
    return Forward(client, job, log_http_request);
}

Expected<transport::Reply> Post(transport::HttpClient& http, std::string_view url,
                                const std::string& body) {
    return managerhttp::DoHTTPText(http, "POST", url, "", "", {}, body);
}

// Reads the listener's status and message queues until a value comes on exit; presence
// events are taken and dropped so they never hold up the client.
void receivemessages(Client& client, pubsub::Listener& listener, Handoff<int>& exit) {
    for (;;) {
        pubsub::Status status;
        pubsub::Message message;
        pubsub::Presence presence;
        int value = 0;
        switch (Select(Case{&exit, &value}, Case{&listener.status, &status},
                       Case{&listener.message, &message}, Case{&listener.presence, &presence})) {
            case 0:
                Print("wait-actions: API Actions: closing listeners\n");
                return;
            case 1:
                switch (status.category) {
                    case pubsub::Category::Connected:
                        Print(
                            "wait-actions: API Actions: device connected and ready to receive "
                            "actions\n");
                        ::unlink(kRefusedKeysFile);  // the keys work
                        break;
                    case pubsub::Category::Disconnected:
                        Print("wait-actions: API Actions: device disconnected\n");
                        break;
                    case pubsub::Category::Reconnected:
                        Print(
                            "wait-actions: API Actions: device reconnected after downtime and "
                            "ready to receive actions\n");
                        ::unlink(kRefusedKeysFile);
                        break;
                }
                break;
            case 2:
                BestEffort(handle_events(client, message), "it prints its own failures");
                break;
            default:
                break;
        }
    }
}

// Keeps one subscription until the done queue delivers.
void readActionEvents(Client& client, pubsub::PubSub& subscriber, const std::string& channel,
                      Handoff<int>& done) {
    // The exchange tests and sets in one step, so of two tasks starting together only one goes on.
    // The other returns without clearing the flag, which belongs to the running subscription.
    if (project_events.exchange(true)) return;
    pubsub::Listener listener;
    Handoff<int> exit;
    std::atomic<bool> received{false};
    // The reader uses listener, exit and received by reference, and all three live on this
    // function's stack. That is why the return below waits for received once the reader has
    // started.
    if (Error err = tasks::Go([&] {
            receivemessages(client, listener, exit);
            received = true;
        })) {
        Print("Error: wait-actions: {}\n", err.message());
        inProjectDevicesEvents(false);
        return;
    }
    // The listener is added only once the reader was started, so its queues have someone to empty
    // them when events arrive.
    subscriber.AddListener(&listener);
    subscriber.Subscribe(channel, true);
    Print("wait-actions: subscribed to event actions\n");
    (void)done.Receive();
    Print("wait-actions: received exit wait-actions work query\n");
    exit.Send(1);
    subscriber.Unsubscribe(channel);
    subscriber.RemoveListener(&listener);
    // the reader's last step touches nothing of ours, but its task must end before we do
    while (!received) clock::Sleep(std::chrono::milliseconds(10));
    // Cleared last, so a new subscription cannot start before this one is unsubscribed and its
    // reader has finished.
    inProjectDevicesEvents(false);
}

// How long refused keys are borne in this run: kRefusedKeys, doubled for each earlier restart
// that these same keys cost, with a fifth of jitter so that a project's devices spread out.
// attempt: the count of this run's try, kept for the next one.
std::chrono::seconds RefusedKeysGrace(const std::string& fingerprint, uint64_t& attempt) {
    std::chrono::seconds base = kRefusedKeys;
    if (const char* test = std::getenv("KELPOS_TEST_REFUSED_KEYS_SECONDS")) {
        if (auto value = text::ParseUint(test); value && *value > 0) base = seconds(*value);
    }
    attempt = 1;
    if (auto saved = files::ReadFile(kRefusedKeysFile, 256)) {
        auto fields = text::Fields(*saved);
        if (fields.size() == 2 && fields[0] == fingerprint) {
            if (auto count = text::ParseUint(fields[1]); count && *count < 64) attempt = *count + 1;
        }
    }
    auto grace = base;
    for (uint64_t i = 1; i < attempt && grace < kMaxRefusedKeys; ++i) grace *= 2;
    grace = std::min(grace, std::max<std::chrono::seconds>(base, kMaxRefusedKeys));
    if (attempt == 1) return grace;
    const double spread = 0.8 + 0.4 * jitter::Uniform();
    return seconds(static_cast<int64_t>(static_cast<double>(grace.count()) * spread));
}

}  // namespace

const std::map<std::string, handle_x_action, std::less<>>& ActionForwarders() {
    // Built once, on the first call. The transparent std::less<> lets ProjectActionsHandler look
    // up a string_view without making a string. An action missing here is refused as unsupported,
    // so a new one needs its row; only start-logs and stop-logs go to the journal service.
    static const std::map<std::string, handle_x_action, std::less<>> table = {
        {"ping", device_ping},
        {"status", device_ping},
        {"update", forward_actions},
        {"update-manager", forward_actions},
        {"reboot", forward_actions},
        {"deploy-app", forward_actions},
        {"rollback-app", forward_actions},
        {"status-app", forward_actions},
        {"start-app", forward_actions},
        {"stop-app", forward_actions},
        {"delete-app", forward_actions},
        {"disable-app", forward_actions},
        {"start-logs", forward_journal},
        {"stop-logs", forward_journal},
        {"enable-internet-url", forward_actions},
        {"disable-internet-url", forward_actions},
        {"deploy-system-settings", forward_actions},
        {"blink-leds", forward_actions},
        {"delete-device", forward_actions},
        {"disable-device", forward_actions},
        {"reset-failed-services", forward_actions},
    };
    return table;
}

// A ping is not answered here: like most other actions it is handed to the actions service.
int device_ping(Client& client, const APIActionDeviceJob& job) {
    return forward_actions(client, job);
}

// Local failures are turned into HTTP codes so that callers handle one kind of result: 400 when
// the job cannot be encoded, 500 when the post gets no reply. Both lie above 399 and so count as
// failures in ProjectActionsHandler.
int generic_http_request(Client& client, const APIActionDeviceJob& job) {
    auto body = json::Marshal(job);
    if (!body) {
        Log("Error: failed action '{}' : {}\n", job.Api_Project_Action, body.error().message());
        return 400;
    }
    Print("Scheduling Action: {}\n", job.Api_Project_Action);
    auto reply = Post(*client.apiclient.action, kActionsURL, *body);
    if (!reply) {
        Log("Error: failed to schedule: {}: {}\n", job.Api_Project_Action, reply.error().message());
        return 500;
    }
    return reply->status;
}

// Uses the same codes as generic_http_request but posts to the journal service's socket.
int log_http_request(Client& client, const APIActionDeviceJob& job) {
    auto body = json::Marshal(job);
    if (!body) {
        Log("Error: failed action '{}' : {}\n", job.Api_Project_Action, body.error().message());
        return 400;
    }
    auto reply = Post(*client.apiclient.journal, kJournalURL, *body);
    if (!reply) {
        Log("Error: failed to schedule: {}\n", job.Api_Project_Action);
        return 500;
    }
    return reply->status;
}

Expected<std::vector<APIActionDeviceJob>> DecodeJobs(std::string_view message) {
    APIJobsResponse list;
    // An Error is false on success, so this returns the list when it decodes. Only otherwise is
    // the text tried as a single job, and if that fails too, the error returned is the one of the
    // second try.
    if (!json::Unmarshal(message, list)) return std::move(list.Jobs);
    APISingleJobResponse single;
    if (Error err = json::Unmarshal(message, single)) return Fail(err);
    // A single job without an action yields an empty list instead of an error;
    // ProjectActionsHandler then refuses the empty list.
    if (single.Job.Api_Project_Action.empty()) return std::vector<APIActionDeviceJob>{};
    return std::vector<APIActionDeviceJob>{std::move(single.Job)};
}

// One match is enough, in the target, the tags or the UUID list. A job for target "b" with no tags
// or list is not for device "a", while a job that names no target, tags or list at all is for
// every device.
bool IsAddressed(const APIActionDeviceJob& job, const kelpos::APIKelpOSConfig& config) {
    const std::string& own = config.Api_Device_Public_UUID;
    const std::string& target = job.Api_Device_Public_UUID;
    if (target == "*" || target == "ALL" || target == own) return true;
    // One equal tag suffices: a job tagged site=x and role=y reaches a device with site=x whatever
    // its role is.
    for (const auto& [key, value] : job.Api_Project_Device_Tags) {
        auto it = config.Api_Project_Device_Tags.find(key);
        if (it != config.Api_Project_Device_Tags.end() && it->second == value) return true;
    }
    for (const std::string& uuid : job.Api_Device_Public_UUIDS) {
        // The list knows "*" as a wildcard but not "ALL", which works only as the single target.
        if (uuid == "*" || uuid == own) return true;
    }
    return target.empty() && job.Api_Project_Device_Tags.empty() &&
           job.Api_Device_Public_UUIDS.empty();
}

Error handle_events(Client& client, const pubsub::Message& message) {
    auto text = json::Marshal(message);
    if (!text) {
        Print("Error: Action: failed to marshal received action: {}\n", text.error().message());
        return text.error();
    }
    auto jobs = DecodeJobs(*text);
    if (!jobs) {
        Print("Error: Action: failed to decode action: {}\n", jobs.error().message());
        return jobs.error();
    }
    BestEffort(ProjectActionsHandler(client, *jobs),
               "it prints its failures; a refused job is the cloud's to send again");
    return {};
}

Error ProjectActionsHandler(Client& client, const std::vector<APIActionDeviceJob>& jobs) {
    if (jobs.empty() || jobs.front().Api_Project_Action.empty()) {
        Error err("failed to decode action");
        Print("Error: {}\n", err.message());
        return err;
    }
    // Only the first job of a message is handled; any further ones are ignored.
    const APIActionDeviceJob& job = jobs.front();
    const std::string& action = job.Api_Project_Action;
    // The name ends at the first blank: "reboot now" is looked up as "reboot". Without a blank,
    // find gives npos and substr keeps the whole text. The job itself is forwarded with its full
    // action.
    const std::string_view name = std::string_view(action).substr(0, action.find(' '));
    // Checked before the lookup and before the name can reach the log, so an overlong name appears
    // in neither.
    if (name.size() > kMaxActionName) return Error("failed request too long");
    const auto& table = ActionForwarders();
    auto forwarder = table.find(name);
    if (forwarder == table.end()) {
        Error err(fmt::format("failed received unsupported Action '{}'", name));
        Log("Error: {}\n", err.message());
        return err;
    }
    // A job for another device is no error and leaves without a log line. An unsupported action
    // was already refused above, whoever it was addressed to.
    if (!IsAddressed(job, *client.kelpos_conf->Get())) return {};
    Log("Received API Actions: {}\n", action);
    const int code = forwarder->second(client, job);
    if (code > 399) {
        Error err(fmt::format("failed action '{}' returned code '{}'", action,
                              managerhttp::StatusText(code)));
        Log("Error: {}\n", err.message());
        return err;
    }
    return {};
}

Error Client::HandleDeviceActions(clock::Duration interval) {
    auto own = NewClient(kelpos_conf, *manager_conf, true, "device");
    if (!own) {
        Print("Error: Receiving Device actions {}\n", own.error().message());
        return own.error();
    }
    const run::RunServices& counter = run::WatchdogServices().at("deviceactions");
    // shared with the subscription task, which may outlive this call
    auto done = std::make_shared<Handoff<int>>();
    struct Release {
        std::shared_ptr<Handoff<int>> done;
        ~Release() { (void)done->SendFor(1, kDoneWait); }
    };

    auto channel = pubsub::PubSub::NewSubscriberChannel(*kelpos_conf->Get(),
                                                        pubsub::kProjectChannel, "_events");
    if (!channel) {
        Print("Error: failed to compose subscribed channel name: {}\n", channel.error().message());
        return channel.error();
    }
    // with the keys in force: the own client was made after registration replaced them
    auto subscriber = (*own)->apiclient.pubsub->DupPubSub(*(*own)->apiclient.pubsub);
    if (!subscriber) {
        Print("Error: failed to Dup Subcriber Client {}\n", subscriber.error().message());
        return subscriber.error();
    }
    Release release{done};
    std::shared_ptr<Client> reader = std::move(*own);
    std::shared_ptr<pubsub::PubSub> sub = std::move(*subscriber);
    if (Error err = tasks::Go([reader, sub, done, name = *channel] {
            readActionEvents(*reader, *sub, name, *done);
        })) {
        Print("Error: Receiving Device actions {}\n", err.message());
        return err;
    }

    const std::string fingerprint = pubsub::GenerateChannelID(sub->sub_key(), sub->pub_key());
    uint64_t attempt = 1;
    const auto grace = RefusedKeysGrace(fingerprint, attempt);
    // the subscription task has just been started: give it a moment for its first poll
    for (int i = 0; i < 100 && !sub->SubscriptionAlive(); ++i) {
        clock::Sleep(std::chrono::milliseconds(10));
    }
    int stalled = 0;  // counter steps in a row skipped for a subscription that is not alive
    for (;;) {
        // The counter moves only while the subscription does: polls come back within their
        // bounds, or a failure is retried on schedule.
        if (!sub->SubscriptionAlive()) {
            if (++stalled == 2) {
                Print(
                    "Error: Device Actions: the subscription to event actions has stopped; "
                    "holding the watchdog counter\n");
            }
            clock::Sleep(interval / 3);
            continue;
        }
        stalled = 0;
        if (auto failed = run::StepCounter(counter)) {
            switch (failed->stage) {
                case run::CounterStage::Load:
                    Print("Error: Device Actions: {}\n", failed->error.message());
                    break;
                case run::CounterStage::Read:
                    Print("Error: Device Actions watchdog counter: {}\n", failed->error.message());
                    break;
                case run::CounterStage::Save:
                    Print("Error: Device Actions saving watchdog counter: {}\n",
                          failed->error.message());
                    break;
            }
            return failed->error;
        }
        if (const auto refused = sub->KeysRefusedFor(); refused >= grace) {
            BestEffort(files::WriteFileAtomic(kRefusedKeysFile,
                                              fingerprint + " " + std::to_string(attempt) + "\n",
                                              0644),
                       "without it the restarts are counted from the first again");
            Print(
                "Error: Device Actions: the cloud has refused the event keys for {} s{}; "
                "exiting so that the device registers again and fetches the keys in force\n",
                std::chrono::duration_cast<seconds>(refused).count(),
                attempt > 1 ? fmt::format(" (try {}: the keys came back unchanged)", attempt)
                            : std::string());
            ::_exit(1);
        }
        clock::Sleep(interval / 3);
    }
}

}  // namespace client
}  // namespace kelposmgr
