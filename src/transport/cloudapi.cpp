/*
 * Builds the cloud's request locations, refuses those that are not https, and turns each reply
 * into a status plus, where one is expected, a decoded document. The device requests share one
 * path through Post, while endpoint discovery makes the same https check and then a plain GET. A
 * failed Expected means the location was refused or the exchange failed; an error status or an
 * undecodable body still comes back as a value, so callers must look at status and decode_error
 * too.
 */
#include "transport/cloudapi.hpp"

#include <strings.h>

#include "transport/managerhttp.hpp"

namespace kelposmgr::cloudapi {
namespace {

// The cloud is reached over TLS only: a location handed out by a document must not make the
// device send its keys in the clear.
Error RequireHttps(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() >= scheme.size() &&
        ::strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) {
        return {};
    }
    return Error("refusing a cloud location that is not https: '" + transport::RedactUrl(url) +
                 "'");
}

template <class T>
Expected<transport::Reply> Post(transport::HttpClient& client,
                                const kelpos::APIKelpOSConfig& config, std::string_view operation,
                                const T& body) {
    const std::string url = DeviceURL(config, operation);
    // Must stay ahead of DoHTTP, which is handed the device key.
    if (auto bad = RequireHttps(url)) return Fail(bad);
    const managerhttp::HeaderMap headers = {
        {"API_DEVICE_STATIC_UUID", config.Api_Device_Static_UUID},
        {"API_DEVICE_UUID", config.Api_Device_UUID},
    };
    return managerhttp::DoHTTP(client, "POST", url, config.Api_Key_Devices,
                               config.Api_Resource_Org_Id, headers, body);
}

Expected<AccountReply> ToAccount(Expected<transport::Reply> reply) {
    if (!reply) return Fail(reply.error());
    AccountReply result;
    result.status = reply->status;
    if (result.status == 200 || result.status == 201) {
        result.decode_error = json::Unmarshal(reply->body, result.account);
        // Drops whatever was decoded before the error, so account is either complete or default.
        if (result.decode_error) result.account = {};
    }
    return result;
}

}  // namespace

std::string EndpointsURL(std::string_view base, std::string_view release) {
    return std::string(base) + std::string(release) + ".json";
}

Expected<EndpointsReply> FetchEndpoints(transport::HttpClient& client, std::string_view base,
                                        std::string_view release) {
    const std::string url = EndpointsURL(base, release);
    if (auto bad = RequireHttps(url)) return Fail(bad);
    auto reply = managerhttp::DoSimpleHTTP(client, "GET", url);
    if (!reply) return Fail(reply.error());
    EndpointsReply result;
    result.status = reply->status;
    if (result.status == 200) {
        result.decode_error = json::Unmarshal(reply->body, result.endpoints);
        if (result.decode_error) result.endpoints = {};
    }
    return result;
}

// Here the slash is added, so an endpoint ending in one would yield "//project".
std::string DeviceURL(const kelpos::APIKelpOSConfig& config, std::string_view operation) {
    return config.Api_Endpoint_Devices + "/project/v01/" + config.Api_Project_Id + "/" +
           std::string(operation);
}

Expected<AccountReply> RegisterDevice(transport::HttpClient& client,
                                      const kelpos::APIKelpOSConfig& config,
                                      const tavrikdevice::APIActionDevice& report) {
    return ToAccount(Post(client, config, "new", report));
}

Expected<AccountReply> SendStatusReport(transport::HttpClient& client,
                                        const kelpos::APIKelpOSConfig& config,
                                        const tavrikdevice::APIActionDevice& report) {
    return ToAccount(Post(client, config, "newdevice", report));
}

Expected<int> NotifyAppDeleted(transport::HttpClient& client, const kelpos::APIKelpOSConfig& config,
                               const tavrikapps::APIAppDevice& app) {
    auto reply = Post(client, config, "deleteapp", app);
    if (!reply) return Fail(reply.error());
    // A 404 or 500 is returned like a 200.
    return reply->status;
}

}  // namespace kelposmgr::cloudapi
