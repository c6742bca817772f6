#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "records/lookup.hpp"

// Apps: the app.yaml manifest, the app status vocabulary and the app records sent to the cloud.
namespace kelposmgr::tavrikapps {

using StringMap = std::map<std::string, std::string>;

// One unit of an app.
struct TavrikCommand {
    std::string Command;       // ExecStart=
    std::string StopCommand;   // ExecStop=
    std::string StartCommand;  // ExecStartPre=
    StringMap Environment;
    std::vector<std::string> Environment_files;
    bool operator==(const TavrikCommand&) const = default;
};
// Inside an APIAppDevice every key is written, empty or not.
constexpr auto JsonFields(std::type_identity<TavrikCommand>) {
    using T = TavrikCommand;
    return std::tuple{json::Always("Command", &T::Command),
                      json::Always("StopCommand", &T::StopCommand),
                      json::Always("StartCommand", &T::StartCommand),
                      json::Always("Environment", &T::Environment),
                      json::Always("Environment_files", &T::Environment_files)};
}

struct TavrikVolume {
    std::string Name;
    std::string Driver;
    std::string Source;
    std::string Destination;
    std::string Type;
    std::string Options;
    bool operator==(const TavrikVolume&) const = default;
};

using CommandMap = std::map<std::string, TavrikCommand>;

// The app.yaml manifest.
struct TavrikApp {
    std::string Name;
    std::string Version;
    std::string Description;
    std::string Url;
    CommandMap Apps;  // unit name to unit
    CommandMap Cmds;  // validated first; set to Apps when empty
    std::map<std::string, TavrikVolume> Volumes;
    std::map<int64_t, std::string> AppsOrder;
    TavrikCommand HealthCheck;
    std::string AppFormat;  // set by the system, never taken from the file
    bool operator==(const TavrikApp&) const = default;
};

inline constexpr size_t MaxAppNameLength = 64;
inline constexpr size_t MaxAppUnits = 10;
inline constexpr size_t MaxCommandLength = 1024;
inline constexpr size_t MaxVersionLength = 64;
inline constexpr size_t MaxVersionHardLength = 128;
// Manifests are small; anything larger is refused before it is parsed.
inline constexpr size_t MaxManifestBytes = 1u << 20;

inline constexpr std::string_view AppNameRegexp = R"([0-9a-zA-Z_\-\.]{2,64})";
inline constexpr std::string_view UuidAppNameRegexp =
    R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9a-zA-Z_\-\.]{2,64})";
// An app name is a single path component: it matches AppNameRegexp whole, and is neither "."
// nor "..".
bool IsValidAppName(std::string_view name);
// A lower-case UUID, "_" and an app name, matching UuidAppNameRegexp whole.
bool IsUuidAppName(std::string_view name);

inline constexpr records::Entry<std::string_view> AppStatusFromState[] = {
    {"active", "ACTIVE"},       {"reloading", "ACTIVE"},  {"inactive", "INACTIVE"},
    {"failed", "ERRORS"},       {"activating", "ACTIVE"}, {"deactivating", "DEACTIVATING"},
    {"deploying", "DEPLOYING"}, {"updating", "UPDATING"}, {"rollingback", "ROLLING-BACK"},
};

inline constexpr records::Entry<int> AppStatusPriority[] = {
    {"INACTIVE", 0}, {"ACTIVE", 1},    {"DEACTIVATING", 2}, {"ERRORS", 3},
    {"UPDATING", 4}, {"DEPLOYING", 5}, {"ROLLING-BACK", 6},
};

inline constexpr records::Entry<std::string_view> AppStatusMessage[] = {
    {"active", "App is Active"},        {"reloading", "App is Active"},
    {"inactive", "App is Inactive"},    {"failed", "App has Errors"},
    {"activating", "Activating App"},   {"deactivating", "Deactivating App"},
    {"deploying", "Deploying App"},     {"updating", "Updateding App"},
    {"rollingback", "Rollingback App"},
};

// One app as deployed on one device.
struct APIAppDevice {
    std::string Api_Project_Id;
    std::string Api_Project_App_Name;
    std::string Api_Project_App_Id;
    std::string Api_Project_App_Format;
    std::string Api_Project_App_Url;
    std::string Api_Project_App_Status;
    std::string Api_Device_UUID;
    std::string Api_Device_Public_UUID;
    std::string Api_Device_M2M_UUID;
    std::string Api_Device_Network_UUID;
    std::string Api_Device_Name;
    int64_t Api_Project_App_Last_Status_Time = 0;
    std::string Api_Project_App_Version;
    std::string Api_Project_App_Previous_Version;
    int64_t Api_Project_App_Deployment_Date = 0;
    StringMap Api_Project_App_Env_Vars;
    CommandMap Api_Project_App_Commands;
    StringMap Api_Project_App_Commands_Logs;
    StringMap Api_Project_App_Commands_Status;
    bool operator==(const APIAppDevice&) const = default;
};
constexpr auto JsonFields(std::type_identity<APIAppDevice>) {
    using T = APIAppDevice;
    using json::IfSet;
    return std::tuple{
        IfSet("API_PROJECT_ID", &T::Api_Project_Id),
        IfSet("API_PROJECT_APP_NAME", &T::Api_Project_App_Name),
        IfSet("API_PROJECT_APP_ID", &T::Api_Project_App_Id),
        IfSet("API_PROJECT_APP_FORMAT", &T::Api_Project_App_Format),
        IfSet("API_PROJECT_APP_URL", &T::Api_Project_App_Url),
        IfSet("API_PROJECT_APP_STATUS", &T::Api_Project_App_Status),
        IfSet("API_DEVICE_UUID", &T::Api_Device_UUID),
        IfSet("API_DEVICE_PUBLIC_UUID", &T::Api_Device_Public_UUID),
        IfSet("API_DEVICE_M2M_UUID", &T::Api_Device_M2M_UUID),
        IfSet("API_DEVICE_NETWORK_UUID", &T::Api_Device_Network_UUID),
        IfSet("API_DEVICE_NAME", &T::Api_Device_Name),
        IfSet("API_PROJECT_APP_LAST_STATUS_TIME", &T::Api_Project_App_Last_Status_Time),
        IfSet("API_PROJECT_APP_VERSION", &T::Api_Project_App_Version),
        IfSet("API_PROJECT_APP_PREVIOUS_VERSION", &T::Api_Project_App_Previous_Version),
        IfSet("API_PROJECT_APP_DEPLOYMENT_DATE", &T::Api_Project_App_Deployment_Date),
        IfSet("API_PROJECT_APP_ENV_VARS", &T::Api_Project_App_Env_Vars),
        IfSet("API_PROJECT_APP_COMMANDS", &T::Api_Project_App_Commands),
        IfSet("API_PROJECT_APP_COMMANDS_LOGS", &T::Api_Project_App_Commands_Logs),
        IfSet("API_PROJECT_APP_COMMANDS_STATUS", &T::Api_Project_App_Commands_Status)};
}

using AppDeviceMap = std::map<std::string, APIAppDevice>;
using IntMap = std::map<std::string, int32_t>;

// An app as a project resource; inside the actions service it carries one app action's
// parameters between its steps.
struct APIApp {
    std::string Api_Project_Action;
    std::string Api_Device_UUID;
    std::string Api_Device_Network_UUID;
    std::string Api_Device_Name;
    std::string Api_Device_Tags;
    std::string Api_Device_Status;
    std::string Api_Resource_Org_Id;
    std::string Api_User_Id;
    std::string Api_Project_Id;
    std::string Api_Project_App_Name;
    std::string Api_Project_App_Format;
    std::string Api_Project_App_Id;
    std::string Api_Project_App_Url;
    std::string Api_Project_App_Url_Sign_Gpg;
    std::string Api_Project_App_Status;
    IntMap Api_Project_App_Detailed_Status;
    int64_t Api_Project_App_Last_Status_Time = 0;
    int64_t Api_Project_App_Deployment_Date = 0;
    StringMap Api_Project_App_Logs;
    StringMap Api_Project_App_Env_Vars;
    CommandMap Api_Project_App_Commands;
    StringMap Api_Project_App_Commands_Logs;
    StringMap Api_Project_App_Commands_Status;
    std::string Api_Project_App_Version;
    std::string Api_Project_App_Versions;
    std::string Api_Project_App_Versions_Synchronized;
    std::string Api_Project_App_Previous_Versions;
    std::string Api_Project_App_Previous_Versions_Synchronized;
    // Both would carry the key "API_PROJECT_APP_DETAILED_VERSIONS"; since the keys clash,
    // neither is part of the JSON form.
    IntMap Api_Project_App_Detailed_Versions;
    IntMap Api_Project_App_Detailed_Previous_Versions;
    int64_t Api_Project_App_Age = 0;
    std::string Api_Project_App_Resources;
    int32_t Api_Project_App_On_Devices = 0;
    AppDeviceMap Api_Project_App_Deployed_Devices;
    bool operator==(const APIApp&) const = default;
};
constexpr auto JsonFields(std::type_identity<APIApp>) {
    using T = APIApp;
    using json::IfSet;
    return std::tuple{
        IfSet("API_PROJECT_ACTION", &T::Api_Project_Action),
        IfSet("API_DEVICE_UUID", &T::Api_Device_UUID),
        IfSet("API_DEVICE_NETWORK_UUID", &T::Api_Device_Network_UUID),
        IfSet("API_DEVICE_NAME", &T::Api_Device_Name),
        IfSet("API_DEVICE_TAGS", &T::Api_Device_Tags),
        IfSet("API_DEVICE_STATUS", &T::Api_Device_Status),
        IfSet("API_RESOURCE_ORG_ID", &T::Api_Resource_Org_Id),
        IfSet("API_USER_ID", &T::Api_User_Id),
        IfSet("API_PROJECT_ID", &T::Api_Project_Id),
        IfSet("API_PROJECT_APP_NAME", &T::Api_Project_App_Name),
        IfSet("API_PROJECT_APP_FORMAT", &T::Api_Project_App_Format),
        IfSet("API_PROJECT_APP_ID", &T::Api_Project_App_Id),
        IfSet("API_PROJECT_APP_URL", &T::Api_Project_App_Url),
        IfSet("API_PROJECT_APP_URL_SIGN_GPG", &T::Api_Project_App_Url_Sign_Gpg),
        IfSet("API_PROJECT_APP_STATUS", &T::Api_Project_App_Status),
        IfSet("API_PROJECT_APP_DETAILED_STATUS", &T::Api_Project_App_Detailed_Status),
        IfSet("API_PROJECT_APP_LAST_STATUS_TIME", &T::Api_Project_App_Last_Status_Time),
        IfSet("API_PROJECT_APP_DEPLOYMENT_DATE", &T::Api_Project_App_Deployment_Date),
        IfSet("API_PROJECT_APP_ERRORS_LOGS", &T::Api_Project_App_Logs),
        IfSet("API_PROJECT_APP_ENV_VARS", &T::Api_Project_App_Env_Vars),
        IfSet("API_PROJECT_APP_COMMANDS", &T::Api_Project_App_Commands),
        IfSet("API_PROJECT_APP_COMMANDS_LOGS", &T::Api_Project_App_Commands_Logs),
        IfSet("API_PROJECT_APP_COMMANDS_STATUS", &T::Api_Project_App_Commands_Status),
        IfSet("API_PROJECT_APP_VERSION", &T::Api_Project_App_Version),
        IfSet("API_PROJECT_APP_VERSIONS", &T::Api_Project_App_Versions),
        IfSet("API_PROJECT_APP_VERSIONS_SYNCHRONIZED", &T::Api_Project_App_Versions_Synchronized),
        IfSet("API_PROJECT_APP_PREVIOUS_VERSIONS", &T::Api_Project_App_Previous_Versions),
        IfSet("API_PROJECT_APP_PREVIOUS_VERSIONS_SYNCHRONIZED",
              &T::Api_Project_App_Previous_Versions_Synchronized),
        IfSet("API_PROJECT_APP_AGE", &T::Api_Project_App_Age),
        IfSet("API_PROJECT_APP_RESOURCES", &T::Api_Project_App_Resources),
        IfSet("API_PROJECT_APP_ON_DEVICES", &T::Api_Project_App_On_Devices),
        IfSet("API_PROJECT_APP_DEPLOYED_DEVICES", &T::Api_Project_App_Deployed_Devices)};
}

// Reads an app.yaml file. Read failures give "Error: can not find app.yaml: ...\n", decoding
// failures "Error: failed to Unmarshall Wrong App.Yaml format: ...\n". Nothing is validated.
Expected<TavrikApp> AppYamlToStruct(const std::string& path);
// Decodes manifest text; the error is the decoder's own message. Hostile text (oversized,
// deeply nested, alias bombs) is refused in bounded time and memory.
Expected<TavrikApp> ParseAppYaml(std::string_view text);

// systemd allows 255 bytes for a unit name; leave room for the ".service"/".mount" suffixes.
inline constexpr size_t kMaxUnitNameLength = 200;
// Letters, digits, "_", "." and "-", 1 to kMaxUnitNameLength bytes, not starting with "-" (an
// option to systemctl), never "." or "..": a unit name becomes a file name under
// /etc/systemd/system and a systemctl argument.
bool IsSafeUnitName(std::string_view name);

// Checks a decoded manifest; sets Cmds to Apps when Cmds is empty. May print a version warning.
Error ValidateTavrikApp(TavrikApp& app);
// True when the dictionary had entries and all passed.
Expected<bool> ValidateTavrikAppCmds(const CommandMap& cmds);

// The status of the unit with the highest precedence; "ERRORS" for an app without units.
std::string CalculateAppStatus(const StringMap& unit_statuses);
// True when the deployed apps differ in what the cloud must hear about.
bool CompareTavrikAppsDevice(const AppDeviceMap& current, const AppDeviceMap& previous);

}  // namespace kelposmgr::tavrikapps
