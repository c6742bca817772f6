#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "records/kelpos.hpp"
#include "records/tavrikdevice.hpp"
#include "transport/pubsub.hpp"

// Action intake: jobs published on the project's events channel, addressed to this device,
// handed to the local service that carries them out.
namespace kelposmgr::client {

class Client;
using tavrikdevice::APIActionDeviceJob;

// The cloud publishes a list of jobs or one job; a received message, encoded with its own
// field names as keys, decodes into one of these.
struct APIJobsResponse {
    std::string Channel;
    std::vector<APIActionDeviceJob> Jobs;
};
constexpr auto JsonFields(std::type_identity<APIJobsResponse>) {
    using T = APIJobsResponse;
    return std::tuple{json::IfSet("Channel", &T::Channel), json::IfSet("Message", &T::Jobs)};
}

struct APISingleJobResponse {
    std::string Channel;
    APIActionDeviceJob Job;
};
constexpr auto JsonFields(std::type_identity<APISingleJobResponse>) {
    using T = APISingleJobResponse;
    return std::tuple{json::IfSet("Channel", &T::Channel), json::IfSet("Message", &T::Job)};
}

// Longest action name taken.
inline constexpr size_t kMaxActionName = 128;

// A forwarder: sends the job unchanged to its service and returns the HTTP status.
using handle_x_action = int (*)(Client& client, const APIActionDeviceJob& job);

// Action name to forwarder; read-only.
const std::map<std::string, handle_x_action, std::less<>>& ActionForwarders();

// The forwarder of "ping" and "status", which the status loop also uses.
int device_ping(Client& client, const APIActionDeviceJob& job);

// POSTs the job to the actions service or the journal service; 500 on a transport failure.
int generic_http_request(Client& client, const APIActionDeviceJob& job);
int log_http_request(Client& client, const APIActionDeviceJob& job);

// The jobs of a received message in its JSON form; the decoding error when it holds neither
// form.
Expected<std::vector<APIActionDeviceJob>> DecodeJobs(std::string_view message);

// Whether the job's selectors (public UUID, tags, public UUID list, or none at all) name
// this device.
bool IsAddressed(const APIActionDeviceJob& job, const kelpos::APIKelpOSConfig& config);

// Decodes one message and hands its first job on.
Error handle_events(Client& client, const pubsub::Message& message);
// Checks, addresses and forwards the first job of the list.
Error ProjectActionsHandler(Client& client, const std::vector<APIActionDeviceJob>& jobs);

}  // namespace kelposmgr::client
