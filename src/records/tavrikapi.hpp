#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "common/json.hpp"
#include "records/kelpos.hpp"
#include "records/lookup.hpp"
#include "records/tavrikaccess.hpp"

// The cloud's account reply and the status words of action results.
namespace kelposmgr::tavrikapi {

// Status word to the label that handlers write into a job result.
inline constexpr records::Entry<std::string_view> ActionStatusLabels[] = {
    {"initializing", "STARTING"},
    {"starting", "STARTING"},
    {"running", "ONLINE"},
    {"degraded", "ERRORS"},
    {"maintenance", "MAINTENANCE"},
    {"stopping", "OFFLINE"},
    {"offline", "OFFLINE"},
    {"updating", "UPDATE"},
    {"update", "UPDATE"},
    {"update-manager", "UPDATE-MANAGER"},
    {"updating-manager", "UPDATE-MANAGER"},
    {"unknown", "ERRORS"},
    {"active", "ACTIVE"},
    {"inactive", "INACTIVE"},
    {"failed", "ERRORS"},
    {"activating", "ACTIVE"},
    {"deactivating", "DEACTIVATING"},
    {"deploying", "DEPLOYING"},
    {"rollingback", "ROLLING-BACK"},
    {"deleting", "REMOVING"},
    {"start-app", "STARTING-App"},
    {"stop-app", "STOPPING-App"},
    {"success", "SUCCESS"},
    {"ok", "OK"},
    {"new", "NEW"},
    {"reloading", "ACTIVE"},
};

// ActionStatusLabels[word], or "" for a word that is not in the table.
std::string ActionStatusLabel(std::string_view word);

inline constexpr std::string_view SupportedAppFormats[] = {"docker", "compressed", "fs", "snap"};

bool IsSupportedAppFormat(std::string_view format);

struct TavrikAccountDevice {
    std::string Version;
    double DevicePingTTL = 0;  // seconds; used only strictly between 0 and 10800
    bool DeviceNew = false;
    tavrikaccess::APIAuthAccess DeviceAuthAccess;
    kelpos::APIKelpOSConfig KelpOSConfig;  // the cloud's copy; never applied
    std::string Api_Project_M2M_Id;
    std::string Api_Key_Publish_Events;
    std::string Api_Key_Subscribe_Events;
    std::string Api_Key_Publish_Responses;
    std::string Api_Key_Subscribe_Responses;
};
constexpr auto JsonFields(std::type_identity<TavrikAccountDevice>) {
    using T = TavrikAccountDevice;
    using json::IfSet;
    return std::tuple{IfSet("Version", &T::Version),
                      IfSet("DEVICE_PING_TTL", &T::DevicePingTTL),
                      IfSet("DEVICE_NEW", &T::DeviceNew),
                      json::Always("API_DEVICE_AUTH_ACCESS", &T::DeviceAuthAccess),
                      json::Always("KELPOS_CONFIG", &T::KelpOSConfig),
                      IfSet("API_PROJECT_M2M_ID", &T::Api_Project_M2M_Id),
                      IfSet("API_KEY_PUBLISH_EVENTS", &T::Api_Key_Publish_Events),
                      IfSet("API_KEY_SUBSCRIBE_EVENTS", &T::Api_Key_Subscribe_Events),
                      IfSet("API_KEY_PUBLISH_RESPONSES", &T::Api_Key_Publish_Responses),
                      IfSet("API_KEY_SUBSCRIBE_RESPONSES", &T::Api_Key_Subscribe_Responses)};
}

// The reply envelope of registration and status reports.
struct APIAccountDevice {
    int64_t StatusCode = 0;  // the cloud's own code; not looked at
    TavrikAccountDevice Account;
};
constexpr auto JsonFields(std::type_identity<APIAccountDevice>) {
    using T = APIAccountDevice;
    return std::tuple{json::Always("statuscode", &T::StatusCode),
                      json::Always("body", &T::Account)};
}

}  // namespace kelposmgr::tavrikapi
