/*
 * Defines the records that carry action jobs and device reports as JSON, and the tables that turn
 * system states into the words those records use. A job is one record for both request and result,
 * and reports collect jobs in a map by key, next to the deployed apps taken from the app records.
 * Job and report embed the same settings record, which nests the network records. Each record is
 * plain data with memberwise equality and a field table that the codec selects by type, so a
 * member and its table entry have to be changed together.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "records/lookup.hpp"
#include "records/tavrikapps.hpp"

// The action job, the device report and the device status vocabulary.
namespace kelposmgr::tavrikdevice {

using StringMap = std::map<std::string, std::string>;

// Nested in every job. GetDeviceActionProgressPub gives the text for Result; the percentage is set
// apart from it, and nothing in the record keeps the two in step.
struct APIActionJobProgress {
    std::string Result;  // "SUCCESS", "FAILED" or "IN PROGRESS"
    // Zero is also the default, so it does not tell a job that has just begun from one whose
    // progress was not filled in.
    int32_t Percentage = 0;
    bool operator==(const APIActionJobProgress&) const = default;
};
// The type_identity parameter is only a tag. Argument-dependent lookup finds this overload through
// the namespace of the record named in the tag, so the function has to stay in the same namespace
// as its record; the overloads below differ only in that tag.
constexpr auto JsonFields(std::type_identity<APIActionJobProgress>) {
    using T = APIActionJobProgress;
    // Neither key uses Always, so a reader has to accept a progress object without them and fall
    // back to the defaults, an empty result and 0.
    return std::tuple{json::IfSet("RESULT", &T::Result), json::IfSet("PERCENTAGE", &T::Percentage)};
}

// Not the configuration's record of the same name in kelpos.
struct APIWifi {
    std::string SSID;
    std::string BSS;
    std::string Interface;
    int32_t Scan_SSID = 0;
    // Password, Psk and Wep_Key0 have entries in the field table like the other members, so
    // whatever is stored in them becomes part of the encoded record.
    std::string Password;
    std::string Psk;
    std::string Security;
    int32_t Priority = 0;
    int32_t Wep_TX_Keyidx = 0;
    std::string Wep_Key0;
    std::string Associated;
    // Zero is the default and so also stands for a network whose quality was not filled in.
    uint32_t Signal_Quality = 0;
    // The three rates are text, so they travel as JSON strings and keep whatever unit the producer
    // wrote into them.
    std::string TxBitrate;
    std::string RxRateS;
    std::string TxRateS;
    std::string Fallback;
    // Covers the measured values too: two entries for the same SSID with signal quality 60 and 61
    // are unequal.
    bool operator==(const APIWifi&) const = default;
};
// The keys are the wire names and follow no single rule from the members: TxBitrate becomes
// TX_BITRATE, but RxRateS becomes RXRATE_S. Renaming a member leaves the JSON as it was; renaming
// a key changes the format for whoever reads it.
constexpr auto JsonFields(std::type_identity<APIWifi>) {
    using T = APIWifi;
    using json::IfSet;
    return std::tuple{IfSet("SSID", &T::SSID),
                      IfSet("BSS", &T::BSS),
                      IfSet("INTERFACE", &T::Interface),
                      IfSet("SCAN_SSID", &T::Scan_SSID),
                      IfSet("PASSWORD", &T::Password),
                      IfSet("PSK", &T::Psk),
                      IfSet("SECURITY", &T::Security),
                      IfSet("PRIORITY", &T::Priority),
                      IfSet("WEP_TX_KEYIDX", &T::Wep_TX_Keyidx),
                      IfSet("WEP_KEY0", &T::Wep_Key0),
                      IfSet("ASSOCIATED", &T::Associated),
                      IfSet("SIGNAL_QUALITY", &T::Signal_Quality),
                      IfSet("TX_BITRATE", &T::TxBitrate),
                      IfSet("RXRATE_S", &T::RxRateS),
                      IfSet("TXRATE_S", &T::TxRateS),
                      IfSet("FALLBACK", &T::Fallback)};
}

// Not the configuration's record of the same name in kelpos.
struct APISystemNetwork {
    std::string WifiCountry;
    APIWifi Wifi;  // never filled by the device
    // Both lists hold full APIWifi records, so a network can appear in each of them; nothing here
    // links the two entries or keeps them equal.
    std::vector<APIWifi> WifiNetworks;
    std::vector<APIWifi> ConnectedWifiNetworks;
    bool operator==(const APISystemNetwork&) const = default;
};
constexpr auto JsonFields(std::type_identity<APISystemNetwork>) {
    using T = APISystemNetwork;
    // WIFI is the one key written whatever it holds. As that member stays at its defaults, the
    // object is present without useful data, and readers find the networks in the two lists.
    return std::tuple{json::IfSet("WIFI_COUNTRY", &T::WifiCountry), json::Always("WIFI", &T::Wifi),
                      json::IfSet("WIFI_NETWORKS", &T::WifiNetworks),
                      json::IfSet("CONNECTED_WIFI_NETWORKS", &T::ConnectedWifiNetworks)};
}

// Unlike a wifi entry, an interface is encoded with all its keys. One without any address still
// has an ADDRESSES key, so a reader can tell "no address" from "not reported".
struct NetworkInterface {
    std::string Name;
    std::string HardwareAddr;
    std::vector<std::string> Addrs;
    std::string Flags;
    std::string Type;
    bool operator==(const NetworkInterface&) const = default;
};
// Two keys spell out what the members shorten: HardwareAddr is HARDWARE_ADDRESS and Addrs is
// ADDRESSES.
constexpr auto JsonFields(std::type_identity<NetworkInterface>) {
    using T = NetworkInterface;
    using json::Always;
    return std::tuple{Always("NAME", &T::Name), Always("HARDWARE_ADDRESS", &T::HardwareAddr),
                      Always("ADDRESSES", &T::Addrs), Always("FLAGS", &T::Flags),
                      Always("TYPE", &T::Type)};
}

struct NetworkRoute {
    std::string Iface;
    std::string Destination;
    std::string Gateway;
    // Zero is a real metric and not a missing one; since METRIC is written with Always, a route of
    // metric 0 shows it explicitly.
    int32_t Metric = 0;
    bool operator==(const NetworkRoute&) const = default;
};
// Iface is INTERFACE in the JSON. With every key written, each route object has the same four
// keys, also when the gateway is empty.
constexpr auto JsonFields(std::type_identity<NetworkRoute>) {
    using T = NetworkRoute;
    using json::Always;
    return std::tuple{Always("INTERFACE", &T::Iface), Always("DESTINATION", &T::Destination),
                      Always("GATEWAY", &T::Gateway), Always("METRIC", &T::Metric)};
}

// Embedded in both APIActionDeviceJob and APIActionDevice, so a field added here appears in jobs
// and in reports alike, and a changed key affects both.
struct APISystemSettings {
    std::string Kernel_Boot_Args;
    StringMap Cpu_Info;
    std::vector<std::string> System_Dns_Servers;
    std::vector<std::string> System_Ntp_Servers;
    APISystemNetwork System_Network;
    std::vector<NetworkInterface> Network_Interfaces;
    // The member name is singular, but it holds a list of routes and its key is the plural
    // NETWORK_ROUTES.
    std::vector<NetworkRoute> Network_Route;
    // A map holds each name once and in sorted order, so two sets of tags with the same pairs
    // compare equal in whatever order they were filled. The same goes for the variable maps below.
    StringMap Api_Project_Device_Tags;
    StringMap Api_Project_Env_Vars;
    // Project and device variables stay in separate maps under separate keys. A name may occur in
    // both, and this record sets no precedence between them.
    StringMap Api_Device_Env_Vars;
    std::vector<int32_t> Api_Device_Public_Ports;
    std::string Api_Device_Apps_Auto_Log;
    bool operator==(const APISystemSettings&) const = default;
};
constexpr auto JsonFields(std::type_identity<APISystemSettings>) {
    using T = APISystemSettings;
    using json::IfSet;
    // SYSTEM_NETWORK is written even when nothing in it is set, and it always contains WIFI in
    // turn, so the smallest settings object still has these two levels.
    return std::tuple{IfSet("KERNEL_BOOT_ARGS", &T::Kernel_Boot_Args),
                      IfSet("CPU_INFO", &T::Cpu_Info),
                      IfSet("SYSTEM_DNS_SERVERS", &T::System_Dns_Servers),
                      IfSet("SYSTEM_NTP_SERVERS", &T::System_Ntp_Servers),
                      json::Always("SYSTEM_NETWORK", &T::System_Network),
                      IfSet("NETWORK_INTERFACES", &T::Network_Interfaces),
                      IfSet("NETWORK_ROUTES", &T::Network_Route),
                      IfSet("API_PROJECT_DEVICE_TAGS", &T::Api_Project_Device_Tags),
                      IfSet("API_PROJECT_ENV_VARS", &T::Api_Project_Env_Vars),
                      IfSet("API_DEVICE_ENV_VARS", &T::Api_Device_Env_Vars),
                      IfSet("API_DEVICE_PUBLIC_PORTS", &T::Api_Device_Public_Ports),
                      IfSet("API_DEVICE_APPS_AUTO_LOG", &T::Api_Device_Apps_Auto_Log)};
}

// One action job: the request to the device and, in the same shape, its result.
struct APIActionDeviceJob {
    int64_t Api_Project_Action_Id = 0;  // zero: a local job raised on the device
    std::string Api_Project_Action;
    std::string Api_Device_UUID;
    std::string Api_Device_Public_UUID;
    // The plural lists are independent of the single ids above: each has its own key, and filling
    // one does not fill the other.
    std::vector<std::string> Api_Device_Public_UUIDS;
    std::vector<std::string> Api_Device_UUIDS;
    StringMap Api_Project_Device_Tags;
    std::string Api_Device_Name;
    APISystemSettings Api_Device_System_Settings;
    std::string Api_Project_App_Name;
    std::string Api_Project_App_Format;
    std::string Api_Project_App_Url;
    std::string Api_Project_App_Url_Sign_Gpg;
    StringMap Api_Project_App_Env_Vars;
    int64_t Api_Project_Action_Start_Timestamp = 0;
    int64_t Api_Project_Action_Timestamp = 0;
    std::string Api_Project_Action_Status;
    int32_t Api_Project_Action_Http_Code = 0;
    std::string Api_Project_Action_Message;
    // Written with Always, so even a job that has not reported progress carries the object,
    // possibly without keys of its own.
    APIActionJobProgress Api_Project_Action_Progress;
    std::string Api_Project_Action_Extra;
    std::vector<std::string> Api_Device_Logs;
    std::string Api_Device_Read_Info;  // "full" or "short" on "ping" and "status"
    // Compares timestamps, logs and settings as well, so a copy of a job with a new timestamp is
    // no longer equal to it. To ask whether two records are the same job, compare the action and
    // the id.
    bool operator==(const APIActionDeviceJob&) const = default;
};
constexpr auto JsonFields(std::type_identity<APIActionDeviceJob>) {
    using T = APIActionDeviceJob;
    using json::IfSet;
    // This one table serves both directions, since the codec is instantiated for encoding and
    // decoding this record. A member left out of it would be lost when a pending job is written to
    // its file and read back.
    return std::tuple{
        IfSet("API_PROJECT_ACTION_ID", &T::Api_Project_Action_Id),
        IfSet("API_PROJECT_ACTION", &T::Api_Project_Action),
        IfSet("API_DEVICE_UUID", &T::Api_Device_UUID),
        IfSet("API_DEVICE_PUBLIC_UUID", &T::Api_Device_Public_UUID),
        IfSet("API_DEVICE_PUBLIC_UUIDS", &T::Api_Device_Public_UUIDS),
        IfSet("API_DEVICE_UUIDS", &T::Api_Device_UUIDS),
        IfSet("API_PROJECT_DEVICE_TAGS", &T::Api_Project_Device_Tags),
        IfSet("API_DEVICE_NAME", &T::Api_Device_Name),
        json::Always("API_DEVICE_SYSTEM_SETTINGS", &T::Api_Device_System_Settings),
        IfSet("API_PROJECT_APP_NAME", &T::Api_Project_App_Name),
        IfSet("API_PROJECT_APP_FORMAT", &T::Api_Project_App_Format),
        IfSet("API_PROJECT_APP_URL", &T::Api_Project_App_Url),
        IfSet("API_PROJECT_APP_URL_SIGN_GPG", &T::Api_Project_App_Url_Sign_Gpg),
        IfSet("API_PROJECT_APP_ENV_VARS", &T::Api_Project_App_Env_Vars),
        IfSet("API_PROJECT_ACTION_START_TIMESTAMP", &T::Api_Project_Action_Start_Timestamp),
        IfSet("API_PROJECT_ACTION_TIMESTAMP", &T::Api_Project_Action_Timestamp),
        IfSet("API_PROJECT_ACTION_STATUS", &T::Api_Project_Action_Status),
        IfSet("API_PROJECT_ACTION_HTTP_CODE", &T::Api_Project_Action_Http_Code),
        IfSet("API_PROJECT_ACTION_MESSAGE", &T::Api_Project_Action_Message),
        json::Always("API_PROJECT_ACTION_PROGRESS", &T::Api_Project_Action_Progress),
        IfSet("API_PROJECT_ACTION_EXTRA", &T::Api_Project_Action_Extra),
        IfSet("API_DEVICE_LOGS", &T::Api_Device_Logs),
        IfSet("API_DEVICE_READ_INFO", &T::Api_Device_Read_Info)};
}

using JobMap = std::map<std::string, APIActionDeviceJob>;

// The device report: the device's identity and state with the jobs being reported.
struct APIActionDevice {
    std::string Api_Resource_Org_Id;
    std::string Api_Project_Id;
    std::string Api_Project_Action;
    std::string Api_Device_Status;
    std::string Api_Device_Name;
    std::string Api_Device_Model;
    std::string Api_Device_Short_Model;
    std::string Api_Device_UUID;  // private: emptied before a report is published
    std::string Api_Device_Network_UUID;
    std::string Api_Device_M2M_UUID;
    std::string Api_Device_Public_UUID;
    std::string Api_Device_Static_UUID;
    std::string Api_Project_App_Name;
    int64_t Api_Device_Uptime = 0;
    // A plain number kept apart from the log map that follows; nothing in the record derives one
    // from the other, so whoever fills the report sets both.
    int32_t Api_Device_Errors = 0;
    StringMap Api_Device_Errors_Logs;
    StringMap Api_Device_Info_Logs;
    // One metric name maps to a list of text values. Its key is "ApiDataMetrics", the only one in
    // the table not written in capitals and underscores.
    std::map<std::string, std::vector<std::string>> Api_Device_Data_Metrics;
    std::vector<std::string> Api_Device_Logs;
    std::string Api_Device_OS_Release;
    std::string Api_Project_OS;
    std::string Api_Project_Device_Arch;
    APISystemSettings Api_Device_System_Settings;
    JobMap Api_Device_Action_Jobs;  // keyed by ActionJobKey
    // The app store's status functions key this map by app name, so a report has at most one
    // record for an app.
    tavrikapps::AppDeviceMap Api_Project_Device_Deployed_Apps;
    std::string Api_Device_Manager_Version;
    std::string Api_Device_Systemd_Version;
    std::string Api_Device_Docker_Version;
    std::string Api_Device_Kernel_Version;
    std::string Api_Device_Extra;
    // A missing key has to be read as false, because the key is not written with Always.
    bool Api_Device_Full_Details = false;
    bool operator==(const APIActionDevice&) const = default;
};
constexpr auto JsonFields(std::type_identity<APIActionDevice>) {
    using T = APIActionDevice;
    using json::IfSet;
    // As with jobs, a member without an entry here would stay on the device. The settings are the
    // only key forced out; the identity fields use IfSet, which is how an emptied private UUID can
    // be left out of a report.
    return std::tuple{
        IfSet("API_RESOURCE_ORG_ID", &T::Api_Resource_Org_Id),
        IfSet("API_PROJECT_ID", &T::Api_Project_Id),
        IfSet("API_PROJECT_ACTION", &T::Api_Project_Action),
        IfSet("API_DEVICE_STATUS", &T::Api_Device_Status),
        IfSet("API_DEVICE_NAME", &T::Api_Device_Name),
        IfSet("API_DEVICE_MODEL", &T::Api_Device_Model),
        IfSet("API_DEVICE_SHORT_MODEL", &T::Api_Device_Short_Model),
        IfSet("API_DEVICE_UUID", &T::Api_Device_UUID),
        IfSet("API_DEVICE_NETWORK_UUID", &T::Api_Device_Network_UUID),
        IfSet("API_DEVICE_M2M_UUID", &T::Api_Device_M2M_UUID),
        IfSet("API_DEVICE_PUBLIC_UUID", &T::Api_Device_Public_UUID),
        IfSet("API_DEVICE_STATIC_UUID", &T::Api_Device_Static_UUID),
        IfSet("API_PROJECT_APP_NAME", &T::Api_Project_App_Name),
        IfSet("API_DEVICE_UPTIME", &T::Api_Device_Uptime),
        IfSet("API_DEVICE_ERRORS", &T::Api_Device_Errors),
        IfSet("API_DEVICE_ERRORS_LOGS", &T::Api_Device_Errors_Logs),
        IfSet("API_DEVICE_INFO_LOGS", &T::Api_Device_Info_Logs),
        IfSet("ApiDataMetrics", &T::Api_Device_Data_Metrics),
        IfSet("API_DEVICE_LOGS", &T::Api_Device_Logs),
        IfSet("API_DEVICE_OS_RELEASE", &T::Api_Device_OS_Release),
        IfSet("API_PROJECT_OS", &T::Api_Project_OS),
        IfSet("API_PROJECT_DEVICE_ARCH", &T::Api_Project_Device_Arch),
        json::Always("API_DEVICE_SYSTEM_SETTINGS", &T::Api_Device_System_Settings),
        IfSet("API_DEVICE_ACTION_JOBS", &T::Api_Device_Action_Jobs),
        IfSet("API_PROJECT_DEVICE_DEPLOYED_APPS", &T::Api_Project_Device_Deployed_Apps),
        IfSet("API_DEVICE_MANAGER_VERSION", &T::Api_Device_Manager_Version),
        IfSet("API_DEVICE_SYSTEMD_VERSION", &T::Api_Device_Systemd_Version),
        IfSet("API_DEVICE_DOCKER_VERSION", &T::Api_Device_Docker_Version),
        IfSet("API_DEVICE_KERNEL_VERSION", &T::Api_Device_Kernel_Version),
        IfSet("API_DEVICE_EXTRA", &T::Api_Device_Extra),
        IfSet("API_DEVICE_FULL_DETAILS", &T::Api_Device_Full_Details)};
}

// The key of a job in Api_Device_Action_Jobs: "<action>/<id>", the Unix time standing in for a
// missing (zero) id.
std::string ActionJobKey(std::string_view action, int64_t id, int64_t now);

// systemctl is-system-running's state to the device status.
inline constexpr records::Entry<std::string_view> SystemStateToDeviceStatus[] = {
    {"initializing", "STARTING"},
    {"starting", "STARTING"},
    {"running", "ONLINE"},
    {"degraded", "ERRORS"},
    {"maintenance", "MAINTENANCE"},
    {"stopping", "OFFLINE"},
    {"offline", "OFFLINE"},
    {"updating", "UPDATE"},
    {"deploying", "DEPLOYING"},
    {"rolling-back", "ROLLING-BACK"},
    {"deploy", "DEPLOYING"},
    {"update", "UPDATE"},
    {"update-manager", "UPDATE-MANAGER"},
    {"unknown", "ERRORS"},
    {"new", "NEW"},
};

// Device status to the message that reports carry.
inline constexpr records::Entry<std::string_view> DeviceStatusMessages[] = {
    {"STARTING", "Device Starting"},     {"ONLINE", "Device is Online"},
    {"ERRORS", "Device has Errors"},     {"MAINTENANCE", "Device is in Maintenance mode"},
    {"OFFLINE", "Device going Offline"}, {"UPDATE", "Device is Updating"},
    {"NEW", "Device registered"},
};

// DeviceStatusMessages[status], or "Device Unknown Status".
std::string DeviceStatusMessage(std::string_view status);

// The progress result of a job reported with a device status.
std::string GetDeviceActionProgressPub(std::string_view status, std::string_view fallback);

}  // namespace kelposmgr::tavrikdevice
