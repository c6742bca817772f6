#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelposmgr::config {

inline constexpr const char* kDefaultEndpoints = "https://cdn.tavrik.io/endpoints/";
inline constexpr const char* kDefaultPubSubOrigin = "ps.pndsn.com";
inline constexpr const char* kDefaultRepository = "https://cdn.tavrik.io/kelpos-manager/";

// The programs' own settings from /etc/kelpos/manager.conf; an absent file means defaults.
struct Settings {
    std::string endpoints = kDefaultEndpoints;         // endpoint-discovery base (https)
    std::string certificate;                           // extra CA bundle; empty: none
    std::string pubsub_origin = kDefaultPubSubOrigin;  // PubNub REST origin host[:port]
    std::string repository = kDefaultRepository;       // APT repository of the agent (https)
    int outbox_retry_seconds = 300;  // the longest wait between retries of kept job results
    int network_revert_seconds = 120;  // a Wi-Fi change the cloud never answers on is undone
    // Every connection to the outside goes through this http:// or https:// proxy, which may
    // carry user:password; empty: none, and the environment's proxy variables are not read.
    std::string proxy;
    // Hosts, domains (".example.com"), addresses or ranges reached without the proxy,
    // comma-separated; "*" is all of them.
    std::string no_proxy;
};

// Fails, naming the file, when it is unreadable, malformed, has an unknown key or a value
// that would leave TLS, the origin or the proxy ill-formed.
Expected<Settings> LoadSettings();

// The proxy URL as lines and messages may show it: its password as "…".
std::string RedactProxy(std::string_view url);

// The password of a proxy URL, percent-encoded as written; empty when it has none.
std::string ProxyPassword(std::string_view url);

// apt's configuration for the proxy settings, to be written to a file only root can read and
// given to apt with -c (a password on apt's command line would show in /proc to every user);
// empty without a proxy. Hosts of no_proxy go direct; apt has no form for its domains and
// address ranges, which then go through the proxy.
std::string AptProxyConfig(const Settings& settings);

}  // namespace kelposmgr::config
