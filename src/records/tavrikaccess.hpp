/*
 * Plain records for keys and endpoints, each paired with a JsonFields overload that lists its JSON
 * keys and member pointers. The JSON code gets its view of a record from that list, so a new
 * member takes part in equality by itself but reaches JSON only once it is added there. The
 * records nest: APIAuthAccess holds one APIEndpoints and several lists of APIKey, and each APIKey
 * holds a header and a payload.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "records/lookup.hpp"

// The device's access credentials and the cloud's endpoint list.
namespace kelposmgr::tavrikaccess {

struct APIKeyHeader {
    std::string Alg;
    std::string Typ;
    bool operator==(const APIKeyHeader&) const = default;
};
// The type_identity argument is an empty tag: it selects the overload without needing an
// APIKeyHeader object, and lets argument-dependent lookup find the function in this namespace.
constexpr auto JsonFields(std::type_identity<APIKeyHeader>) {
    using T = APIKeyHeader;
    return std::tuple{json::IfSet("Alg", &T::Alg), json::IfSet("Typ", &T::Typ)};
}

// Differs from kelpos::APIKeyPayload in order, in Client_prefix and in the key "obsoleted".
struct APIKeyPayload {
    // The integers and the flag need initializers, since they would otherwise be indeterminate in
    // a default-initialized record; the strings start empty by themselves.
    int64_t Age = 0;
    std::string Role;
    std::string Token_Use;
    int64_t Exp = 0;
    std::string Sub;
    std::string Username;
    std::string Client_prefix;
    std::string Client_id;
    std::string Iss;
    std::string Tavrik_Res;
    std::string Tavrik_Scope;
    std::string Aud;
    bool Obsoleted = false;
    bool operator==(const APIKeyPayload&) const = default;
};
// JSON keys here are lower case, unlike "Alg" and "Typ" in the header, so the spelling cannot be
// derived from the member names by one common rule.
constexpr auto JsonFields(std::type_identity<APIKeyPayload>) {
    using T = APIKeyPayload;
    using json::IfSet;
    return std::tuple{IfSet("age", &T::Age),
                      IfSet("role", &T::Role),
                      IfSet("token_use", &T::Token_Use),
                      IfSet("exp", &T::Exp),
                      IfSet("sub", &T::Sub),
                      IfSet("username", &T::Username),
                      IfSet("client_prefix", &T::Client_prefix),
                      IfSet("client_id", &T::Client_id),
                      IfSet("iss", &T::Iss),
                      IfSet("tavrik_res", &T::Tavrik_Res),
                      IfSet("tavrik_scope", &T::Tavrik_Scope),
                      IfSet("aud", &T::Aud),
                      IfSet("obsoleted", &T::Obsoleted)};
}

struct APIKey {
    APIKeyHeader Header;
    APIKeyPayload Payload;
    std::string Signature;
    std::string Key;  // the complete key
    // Takes part in the defaulted comparison, so two copies of one key with different counts are
    // unequal.
    int64_t Usage_Count = 0;
    bool operator==(const APIKey&) const = default;
};
constexpr auto JsonFields(std::type_identity<APIKey>) {
    using T = APIKey;
    using json::IfSet;
    // The nested records are listed with json::Always and the plain values with json::IfSet;
    // APIAuthAccess treats its endpoints the same way.
    return std::tuple{json::Always("Header", &T::Header), json::Always("Payload", &T::Payload),
                      IfSet("Signature", &T::Signature), IfSet("Key", &T::Key),
                      IfSet("usage_count", &T::Usage_Count)};
}

// Also the whole endpoint-discovery document.
struct APIEndpoints {
    std::string Endpoint;
    // Easily confused with Endpoints_Devices below: this is a single string under
    // "API_ENDPOINT_DEVICES", the other a list under "EndpointsDevices".
    std::string Endpoint_Devices;  // base of the cloud device API
    std::vector<std::string> Endpoints_Users;
    std::vector<std::string> Endpoints_Devices;
    std::vector<std::string> Endpoints_PubSub;
    std::vector<std::string> Endpoints_MQTT;
    std::vector<std::string> Endpoints_BuildOS;
    std::vector<std::string> Endpoints_DownloadOS;
    std::vector<std::string> Endpoints_Data_Storage;
    std::vector<std::string> Endpoints_Monitor;
    std::vector<std::string> Endpoints_Share;
    bool operator==(const APIEndpoints&) const = default;
};
// The strings here tie the members to the document's keys, so renaming a member leaves the JSON
// unchanged, while editing a string changes what is read and written.
constexpr auto JsonFields(std::type_identity<APIEndpoints>) {
    using T = APIEndpoints;
    using json::IfSet;
    return std::tuple{IfSet("API_ENDPOINT", &T::Endpoint),
                      IfSet("API_ENDPOINT_DEVICES", &T::Endpoint_Devices),
                      IfSet("EndpointsUsers", &T::Endpoints_Users),
                      IfSet("EndpointsDevices", &T::Endpoints_Devices),
                      IfSet("EndpointsPubSub", &T::Endpoints_PubSub),
                      IfSet("EndpointsMQTT", &T::Endpoints_MQTT),
                      IfSet("EndpointsBuildOS", &T::Endpoints_BuildOS),
                      IfSet("EndpointsDownloadOS", &T::Endpoints_DownloadOS),
                      IfSet("EndpointsDataStorage", &T::Endpoints_Data_Storage),
                      IfSet("EndpointsMonitor", &T::Endpoints_Monitor),
                      IfSet("EndpointsShare", &T::Endpoints_Share)};
}

using KeyList = std::vector<APIKey>;

// The content of the access file.
struct APIAuthAccess {
    std::string Tavrik_Scope;
    APIEndpoints Api_Endpoints;
    KeyList Api_Auth_Keys;
    KeyList Api_PubSub_Keys;
    KeyList Api_Device_Auth_Keys;
    KeyList Api_Device_Access_Keys;
    KeyList Api_MQTT_Keys;
    KeyList Api_Device_MQTT_Keys;
    KeyList Api_Shared_MQTT_Keys;
    // Vectors compare element by element, so the same keys in another order make two records
    // unequal.
    bool operator==(const APIAuthAccess&) const = default;
};
constexpr auto JsonFields(std::type_identity<APIAuthAccess>) {
    using T = APIAuthAccess;
    using json::IfSet;
    // The seven key lists share one type, so the compiler would not notice two swapped member
    // pointers; each string must stay beside its own list.
    return std::tuple{IfSet("tavrik_scope", &T::Tavrik_Scope),
                      json::Always("ApiEndpoints", &T::Api_Endpoints),
                      IfSet("ApiAuthKeys", &T::Api_Auth_Keys),
                      IfSet("ApiPubSubKeys", &T::Api_PubSub_Keys),
                      IfSet("ApiDeviceAuthKeys", &T::Api_Device_Auth_Keys),
                      IfSet("ApiDeviceAccessKeys", &T::Api_Device_Access_Keys),
                      IfSet("ApiMQTTKeys", &T::Api_MQTT_Keys),
                      IfSet("ApiDeviceMQTTKeys", &T::Api_Device_MQTT_Keys),
                      IfSet("ApiSharedMQTTKeys", &T::Api_Shared_MQTT_Keys)};
}

// Account roles; kept for the payload's role claim, no decision is made on them.
inline constexpr records::Entry<std::string_view> Roles[] = {
    {"owner", "owner"},
    {"member", "member"},
    {"viewer", "viewer"},
};

}  // namespace kelposmgr::tavrikaccess
