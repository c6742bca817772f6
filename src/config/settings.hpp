#pragma once

#include <string>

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
};

// Fails, naming the file, when it is unreadable, malformed, has an unknown key or a value
// that would leave TLS or the origin ill-formed.
Expected<Settings> LoadSettings();

}  // namespace kelposmgr::config
