#include "config/settings.hpp"

#include <charconv>

#include "common/ini.hpp"
#include "common/paths.hpp"

namespace kelposmgr::config {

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
        } else if (key == "outbox_retry_seconds") {
            int seconds = 0;
            const auto end = value.data() + value.size();
            const auto [ptr, ec] = std::from_chars(value.data(), end, seconds);
            if (ec != std::errc() || ptr != end || seconds < 1 || seconds > 86400) {
                return bad("outbox_retry_seconds '" + value + "' is not a number of seconds from 1 to 86400");
            }
            settings.outbox_retry_seconds = seconds;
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
