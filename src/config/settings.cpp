#include "config/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/ini.hpp"
#include "common/paths.hpp"

namespace kelposmgr::config {
namespace {

constexpr std::string_view kHidden = "\u2026";

// The host[:port] of a URL: after "scheme://" and up to the path, the query or the fragment.
std::string_view Authority(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    return url.substr(0, url.find_first_of("/?#"));
}

bool HostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// Decimal 1 to 65535.
bool IsPort(std::string_view text) {
    unsigned port = 0;
    const auto end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, port);
    return !text.empty() && ec == std::errc() && ptr == end && port >= 1 && port <= 65535;
}

// http[s]://[user[:password]@]host[:port][/]: a host name, an IPv4 address or an IPv6 one in
// brackets. Nothing that would change the text's meaning for libcurl or apt (blanks, quotes,
// a path).
bool IsProxyUrl(std::string_view url) {
    if (url.ends_with('/')) url.remove_suffix(1);
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!url.starts_with(scheme)) continue;
        std::string_view rest = url.substr(scheme.size());
        for (char c : rest) {
            const auto b = static_cast<unsigned char>(c);
            if (b <= 0x20 || b >= 0x7f || c == '"' || c == '\\' || c == '/' || c == '?' ||
                c == '#') {
                return false;
            }
        }
        if (const size_t at = rest.find('@'); at != std::string_view::npos) {
            const std::string_view userinfo = rest.substr(0, at);
            if (userinfo.empty() || userinfo.starts_with(':')) return false;
            rest.remove_prefix(at + 1);
            if (rest.find('@') != std::string_view::npos) return false;  // "@" in it is %40
        }
        std::string_view host = rest;
        std::string_view port;
        if (rest.starts_with('[')) {
            const size_t close = rest.find(']');
            if (close == std::string_view::npos || close < 3) return false;
            host = rest.substr(1, close - 1);
            if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
                return false;
            }
            rest.remove_prefix(close + 1);
            if (!rest.empty() && !rest.starts_with(':')) return false;
            if (!rest.empty()) port = rest.substr(1);
            if (!rest.empty() && !IsPort(port)) return false;
            return true;
        }
        if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (!IsPort(port)) return false;
        }
        return !host.empty() && std::ranges::all_of(host, HostChar);
    }
    return false;
}

// Names, domains, addresses and ranges, comma-separated, in libcurl's form.
bool IsNoProxyList(std::string_view list) {
    return std::ranges::all_of(list, [](char c) {
        return HostChar(c) || c == ',' || c == ' ' || c == '*' || c == ':' || c == '[' ||
               c == ']' || c == '/';
    });
}

}  // namespace

std::string RedactProxy(std::string_view url) {
    const std::string_view authority = Authority(url);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    const size_t from = size_t(authority.data() - url.data()) + colon + 1;
    const size_t to = size_t(authority.data() - url.data()) + at;
    return std::string(url.substr(0, from)).append(kHidden).append(url.substr(to));
}

std::string ProxyPassword(std::string_view url) {
    const std::string_view authority = Authority(url);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return {};
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return {};
    return std::string(authority.substr(colon + 1, at - colon - 1));
}

std::string AptProxyConfig(const Settings& settings) {
    if (settings.proxy.empty() || settings.no_proxy.find('*') != std::string::npos) return {};
    std::string text;
    for (std::string_view scheme : {"http", "https"}) {
        text.append("Acquire::").append(scheme).append("::Proxy \"").append(settings.proxy);
        text.append("\";\n");
    }
    std::string_view list = settings.no_proxy;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view host = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (host.starts_with(' ')) host.remove_prefix(1);
        while (host.ends_with(' ')) host.remove_suffix(1);
        if (host.empty() || host.starts_with('.') || host.find_first_of("/[]:") != host.npos) {
            continue;
        }
        for (std::string_view scheme : {"http", "https"}) {
            text.append("Acquire::").append(scheme).append("::Proxy::").append(host);
            text.append(" \"DIRECT\";\n");
        }
    }
    return text;
}

Expected<Settings> LoadSettings() {
    Settings settings;
    auto file = ini::Load(paths::kSettingsFile);
    if (!file) {
        if (file.error().kind() == ErrorKind::NotFound) return settings;
        if (file.error().kind() != ErrorKind::Syntax) return Fail(file.error());
        return Fail(std::string(paths::kSettingsFile) + ": " + file.error().message(),
                    ErrorKind::Syntax);
    }
    auto bad = [](const std::string& what) {
        return Fail(std::string(paths::kSettingsFile) + ": " + what, ErrorKind::Syntax);
    };
    for (const auto& [key, value] : file->Section("")) {
        if (key == "endpoints") {
            settings.endpoints = value;
        } else if (key == "certificate") {
            settings.certificate = value;
        } else if (key == "pubsub_origin") {
            settings.pubsub_origin = value;
        } else if (key == "repository") {
            settings.repository = value;
        } else if (key == "outbox_retry_seconds" || key == "network_revert_seconds") {
            int seconds = 0;
            const auto end = value.data() + value.size();
            const auto [ptr, ec] = std::from_chars(value.data(), end, seconds);
            if (ec != std::errc() || ptr != end || seconds < 1 || seconds > 86400) {
                return bad(key + " '" + value + "' is not a number of seconds from 1 to 86400");
            }
            (key == "outbox_retry_seconds" ? settings.outbox_retry_seconds
                                           : settings.network_revert_seconds) = seconds;
        } else if (key == "proxy") {
            if (!value.empty() && !IsProxyUrl(value)) {
                return bad("proxy '" + RedactProxy(value) +
                           "' is not an http:// or https:// proxy URL "
                           "([user[:password]@]host[:port], special characters %-encoded)");
            }
            settings.proxy = value;
        } else if (key == "no_proxy") {
            if (!IsNoProxyList(value)) {
                return bad("no_proxy '" + value + "' is not a comma-separated list of hosts");
            }
            settings.no_proxy = value;
        } else {
            return bad("unknown key '" + key + "'");
        }
    }
    // TLS is never switched off, so the cloud is reached over https only.
    if (!settings.endpoints.starts_with("https://")) {
        return bad("endpoints '" + settings.endpoints + "' is not an https location");
    }
    if (!settings.repository.starts_with("https://")) {
        return bad("repository '" + settings.repository + "' is not an https location");
    }
    if (settings.pubsub_origin.empty() ||
        settings.pubsub_origin.find_first_of("/ ") != std::string::npos) {
        return bad("pubsub_origin '" + settings.pubsub_origin + "' is not a host[:port]");
    }
    return settings;
}

}  // namespace kelposmgr::config
