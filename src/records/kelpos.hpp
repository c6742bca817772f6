/*
 * Defines the device configuration record, its nested records and their mapping to JSON. Each
 * record has a JsonFields overload that pairs JSON keys with member pointers, and the conversions
 * instantiated in kelpos.cpp use these tables from APIKelpOSConfig down. The keys, not the member
 * names, are what the file holds, so changing a key cuts off values already stored under the old
 * one. IfSet marks a field that is left out when empty, Always one that is written regardless.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json.hpp"

// The device configuration record, kept in /data/tavrik/boot/config.json.
namespace kelposmgr::kelpos {

struct APIKeyHeader {
    std::string Alg;
    std::string Typ;
};
// The std::type_identity argument carries only the type, so no record has to be built to get its
// table. Argument-dependent lookup finds the overload through the record's namespace, so it has to
// stay in the same namespace as the record.
constexpr auto JsonFields(std::type_identity<APIKeyHeader>) {
    using T = APIKeyHeader;
    return std::tuple{json::IfSet("Alg", &T::Alg), json::IfSet("Typ", &T::Typ)};
}

// Several members, such as exp, sub, iss and aud, carry the names of registered JSON Web Token
// claims. They are plain data here: this record does not check an expiry or an audience.
struct APIKeyPayload {
    // Zero doubles as "not given" for the numbers in this record: after a read, 0 may mean a
    // stored zero or a missing key.
    int64_t Usage_Count = 0;
    int64_t Age = 0;
    std::string Token_Use;
    int64_t Exp = 0;
    std::string Sub;
    std::string Username;
    std::string Client_id;
    std::string Role;
    std::string Iss;
    std::string Tavrik_Res;
    std::string Tavrik_Scope;
    std::string Aud;
    bool Obsoleted = false;
};
constexpr auto JsonFields(std::type_identity<APIKeyPayload>) {
    using T = APIKeyPayload;
    // A zero number or a false Obsoleted is left out on writing; decoding into a fresh record
    // restores it through the member's initialiser. The keys are lower case except "Obsoleted", so
    // take the spelling from the table rather than from the member name.
    return std::tuple{json::IfSet("usage_count", &T::Usage_Count),
                      json::IfSet("age", &T::Age),
                      json::IfSet("token_use", &T::Token_Use),
                      json::IfSet("exp", &T::Exp),
                      json::IfSet("sub", &T::Sub),
                      json::IfSet("username", &T::Username),
                      json::IfSet("client_id", &T::Client_id),
                      json::IfSet("role", &T::Role),
                      json::IfSet("iss", &T::Iss),
                      json::IfSet("tavrik_res", &T::Tavrik_Res),
                      json::IfSet("tavrik_scope", &T::Tavrik_Scope),
                      json::IfSet("aud", &T::Aud),
                      json::IfSet("Obsoleted", &T::Obsoleted)};
}

// Carried as provisioned; nested records are written even when empty.
struct APIKey {
    APIKeyHeader Header;
    APIKeyPayload Payload;
    std::string Signature;
    std::string Key;
};
constexpr auto JsonFields(std::type_identity<APIKey>) {
    using T = APIKey;
    // A key with nothing set is therefore written with Header and Payload as empty objects and
    // with neither Signature nor Key.
    return std::tuple{json::IfSet("Header", &T::Header), json::IfSet("Payload", &T::Payload),
                      json::IfSet("Signature", &T::Signature), json::IfSet("Key", &T::Key)};
}

struct APIWifi {
    std::string SSID;
    std::string BSS;
    std::string Interface;
    int32_t Scan_SSID = 0;
    std::string Password;
    std::string Psk;
    std::string Security;
    int32_t Priority = 0;
    // Index 0 is left out on writing and comes back as 0 from the initialiser, so the value
    // survives the round trip.
    int32_t Wep_TX_Keyidx = 0;
    std::string Wep_Key0;
    std::string Fallback;
    std::string Associated;
    uint32_t Signal_Quality = 0;
    std::string RxRateS;
    std::string TxRateS;
    // Compares every member, Signal_Quality and the rates included, so two entries for the same
    // SSID with different signal values are unequal.
    bool operator==(const APIWifi&) const = default;
};
constexpr auto JsonFields(std::type_identity<APIWifi>) {
    using T = APIWifi;
    // The fields under Always appear even when they hold nothing: an entry with only an SSID still
    // has empty PASSWORD, PSK and SECURITY strings and zeros for SCAN_SSID and PRIORITY.
    return std::tuple{json::Always("SSID", &T::SSID),
                      json::IfSet("BSS", &T::BSS),
                      json::IfSet("INTERFACE", &T::Interface),
                      json::Always("SCAN_SSID", &T::Scan_SSID),
                      json::Always("PASSWORD", &T::Password),
                      json::Always("PSK", &T::Psk),
                      json::Always("SECURITY", &T::Security),
                      json::Always("PRIORITY", &T::Priority),
                      json::IfSet("WEP_TX_KEYIDX", &T::Wep_TX_Keyidx),
                      json::IfSet("WEP_KEY0", &T::Wep_Key0),
                      json::IfSet("FALLBACK", &T::Fallback),
                      json::IfSet("ASSOCIATED", &T::Associated),
                      json::IfSet("SIGNAL_QUALITY", &T::Signal_Quality),
                      json::IfSet("RXRATE_S", &T::RxRateS),
                      json::IfSet("TXRATE_S", &T::TxRateS)};
}

// Not the device-report record of the same name in tavrikdevice.
struct APISystemNetwork {
    std::string WifiCountry;
    // A single network held beside the list; nothing in this record ties it to an entry of
    // WifiNetworks.
    APIWifi Wifi;
    // The file is read and written back whole: an absent list stays null, [] stays [].
    std::optional<std::vector<APIWifi>> WifiNetworks;
    // std::optional tells a missing WifiNetworks from an empty one, so two records that differ
    // only in that are unequal although neither lists a network.
    bool operator==(const APISystemNetwork&) const = default;
};
constexpr auto JsonFields(std::type_identity<APISystemNetwork>) {
    using T = APISystemNetwork;
    // Always keeps the WIFI_NETWORKS key in the file even when the list is absent, and its value
    // is then null.
    return std::tuple{json::IfSet("WIFI_COUNTRY", &T::WifiCountry), json::Always("WIFI", &T::Wifi),
                      json::Always("WIFI_NETWORKS", &T::WifiNetworks)};
}

using StringMap = std::map<std::string, std::string>;

// SharedConfig hands this record out as const snapshots, so a running manager changes it through
// Update or Apply, never in place. A key in the file that has no entry in the table below has no
// member to hold its value.
struct APIKelpOSConfig {
    bool Api_Unmanaged = false;
    std::string Api_Project_Name;
    std::string Api_Device_Name;
    std::string Api_Key_Devices;
    // A plain vector, so a missing list and an empty one look the same after a read, and both are
    // left out on writing.
    std::vector<APIKey> Api_Auth_Keys;
    std::string Api_Key_Publish_Events;
    std::string Api_Key_Subscribe_Events;
    std::string Api_Key_Publish_Responses;
    std::string Api_Key_Subscribe_Responses;
    // Optional for the same reason as WifiNetworks: null and [] remain different values across a
    // read and a write. Test for a value before using either list.
    std::optional<std::vector<std::string>> System_Dns_Servers;
    std::optional<std::vector<std::string>> System_Ntp_Servers;
    APISystemNetwork System_Network;
    int32_t System_Manager_Port = 0;
    std::string System_Log_Storage;
    std::string System_Log_Level;
    std::string System_Log_Max;
    std::string System_Log_Compress;
    std::string System_Log_Seal;
    std::string Kernel_Boot_Args;
    // The two watchdog times are text, not numbers, so a value with a unit, such as "30s", is
    // carried unchanged and has to be parsed by whoever needs a duration.
    std::string Runtime_Watchdog_Sec;
    std::string Shutdown_Watchdog_Sec;
    std::string Watchdog_Device;
    std::string Api_Endpoint_Devices;
    std::string Api_Resource_Org_Id;  // empty: the device is unregistered
    std::string Api_Project_Id;
    std::string Api_Project_M2M_Id;
    std::string Api_Project_Network_Id;
    std::string Api_User_Id;
    std::string Api_Project_Device_Arch;
    std::string Api_Project_OS;
    std::string Api_Device_Vendor;
    std::string Api_Device_OS_Release;
    std::string Api_Device_Model;
    std::string Api_Device_Short_Model;
    std::string Api_Device_UUID;
    std::string Api_Device_Static_UUID;
    std::string Api_Device_Network_UUID;
    std::string Api_Device_M2M_UUID;
    // The status loop puts this identifier into its ping jobs, while it looks up app states with
    // Api_Device_UUID; the device's UUIDs are not interchangeable.
    std::string Api_Device_Public_UUID;
    std::string Api_Device_Apps_Auto_Log;
    bool Api_Device_Production = false;
    // The map holds one value per tag name and iterates in key order, so equal sets of tags give
    // the same sequence however they were added.
    StringMap Api_Project_Device_Tags;
    StringMap Api_Project_Env_Vars;
    StringMap Api_Device_Env_Vars;
    std::string Api_Device_Manager_Version;
};
constexpr auto JsonFields(std::type_identity<APIKelpOSConfig>) {
    using T = APIKelpOSConfig;
    using json::Always;
    using json::IfSet;
    // A new member needs an entry here as well. The compiler rejects an entry whose member is
    // gone, but not a member without an entry: that one would keep its default after a read and be
    // missing from what is written. "ApiUnmanaged" and "ApiAuthKeys" are the two keys outside the
    // upper-case pattern.
    return std::tuple{Always("ApiUnmanaged", &T::Api_Unmanaged),
                      Always("API_PROJECT_NAME", &T::Api_Project_Name),
                      Always("API_DEVICE_NAME", &T::Api_Device_Name),
                      Always("API_KEY_DEVICES", &T::Api_Key_Devices),
                      IfSet("ApiAuthKeys", &T::Api_Auth_Keys),
                      Always("API_KEY_PUBLISH_EVENTS", &T::Api_Key_Publish_Events),
                      Always("API_KEY_SUBSCRIBE_EVENTS", &T::Api_Key_Subscribe_Events),
                      Always("API_KEY_PUBLISH_RESPONSES", &T::Api_Key_Publish_Responses),
                      Always("API_KEY_SUBSCRIBE_RESPONSES", &T::Api_Key_Subscribe_Responses),
                      Always("SYSTEM_DNS_SERVERS", &T::System_Dns_Servers),
                      Always("SYSTEM_NTP_SERVERS", &T::System_Ntp_Servers),
                      Always("SYSTEM_NETWORK", &T::System_Network),
                      Always("SYSTEM_MANAGER_PORT", &T::System_Manager_Port),
                      Always("SYSTEM_LOG_STORAGE", &T::System_Log_Storage),
                      Always("SYSTEM_LOG_LEVEL", &T::System_Log_Level),
                      Always("SYSTEM_LOG_MAX", &T::System_Log_Max),
                      Always("SYSTEM_LOG_COMPRESS", &T::System_Log_Compress),
                      Always("SYSTEM_LOG_SEAL", &T::System_Log_Seal),
                      Always("KERNEL_BOOT_ARGS", &T::Kernel_Boot_Args),
                      Always("RUNTIME_WATCHDOG_SEC", &T::Runtime_Watchdog_Sec),
                      Always("SHUTDOWN_WATCHDOG_SEC", &T::Shutdown_Watchdog_Sec),
                      Always("WATCHDOG_DEVICE", &T::Watchdog_Device),
                      Always("API_ENDPOINT_DEVICES", &T::Api_Endpoint_Devices),
                      Always("API_RESOURCE_ORG_ID", &T::Api_Resource_Org_Id),
                      Always("API_PROJECT_ID", &T::Api_Project_Id),
                      IfSet("API_PROJECT_M2M_ID", &T::Api_Project_M2M_Id),
                      IfSet("API_PROJECT_NETWORK_ID", &T::Api_Project_Network_Id),
                      Always("API_USER_ID", &T::Api_User_Id),
                      Always("API_PROJECT_DEVICE_ARCH", &T::Api_Project_Device_Arch),
                      Always("API_PROJECT_OS", &T::Api_Project_OS),
                      Always("API_DEVICE_VENDOR", &T::Api_Device_Vendor),
                      Always("API_DEVICE_OS_RELEASE", &T::Api_Device_OS_Release),
                      Always("API_DEVICE_MODEL", &T::Api_Device_Model),
                      Always("API_DEVICE_SHORT_MODEL", &T::Api_Device_Short_Model),
                      Always("API_DEVICE_UUID", &T::Api_Device_UUID),
                      Always("API_DEVICE_STATIC_UUID", &T::Api_Device_Static_UUID),
                      Always("API_DEVICE_NETWORK_UUID", &T::Api_Device_Network_UUID),
                      Always("API_DEVICE_M2M_UUID", &T::Api_Device_M2M_UUID),
                      Always("API_DEVICE_PUBLIC_UUID", &T::Api_Device_Public_UUID),
                      Always("API_DEVICE_APPS_AUTO_LOG", &T::Api_Device_Apps_Auto_Log),
                      Always("API_DEVICE_PRODUCTION", &T::Api_Device_Production),
                      IfSet("API_PROJECT_DEVICE_TAGS", &T::Api_Project_Device_Tags),
                      IfSet("API_PROJECT_ENV_VARS", &T::Api_Project_Env_Vars),
                      IfSet("API_DEVICE_ENV_VARS", &T::Api_Device_Env_Vars),
                      Always("API_DEVICE_MANAGER_VERSION", &T::Api_Device_Manager_Version)};
}

}  // namespace kelposmgr::kelpos
