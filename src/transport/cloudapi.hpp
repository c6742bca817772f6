#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "records/kelpos.hpp"
#include "records/tavrikaccess.hpp"
#include "records/tavrikapi.hpp"
#include "records/tavrikapps.hpp"
#include "records/tavrikdevice.hpp"
#include "transport/http_client.hpp"

// The four requests the device makes to the cloud. Each returns the HTTP status of any reply
// (callers judge it: only 200 and 201 are successes) or the transport's error unchanged, so that
// callers can hand it to managerhttp::IsNetworkErrorUnreachable.
namespace kelposmgr::cloudapi {

inline constexpr std::string_view kRelease = "stable";

struct EndpointsReply {
    int status = 0;
    tavrikaccess::APIEndpoints endpoints;  // decoded when status is 200
    Error decode_error;                    // a 200 body that is not an endpoint document
};

struct AccountReply {
    int status = 0;
    tavrikapi::APIAccountDevice account;  // decoded when status is 200 or 201
    Error decode_error;                   // a 200/201 body that is not an account reply
};

// The endpoint-discovery document: GET base + release + ".json", no credentials.
std::string EndpointsURL(std::string_view base, std::string_view release = kRelease);
Expected<EndpointsReply> FetchEndpoints(transport::HttpClient& client, std::string_view base,
                                        std::string_view release = kRelease);

// Api_Endpoint_Devices + "/project/v01/" + Api_Project_Id + "/" + operation.
std::string DeviceURL(const kelpos::APIKelpOSConfig& config, std::string_view operation);

// Registration: POST .../new with the report.
Expected<AccountReply> RegisterDevice(transport::HttpClient& client,
                                      const kelpos::APIKelpOSConfig& config,
                                      const tavrikdevice::APIActionDevice& report);
// Status report: POST .../newdevice with the report.
Expected<AccountReply> SendStatusReport(transport::HttpClient& client,
                                        const kelpos::APIKelpOSConfig& config,
                                        const tavrikdevice::APIActionDevice& report);
// App deletion notice: POST .../deleteapp with the app; the reply's body is not read.
Expected<int> NotifyAppDeleted(transport::HttpClient& client, const kelpos::APIKelpOSConfig& config,
                               const tavrikapps::APIAppDevice& app);

}  // namespace kelposmgr::cloudapi
