/*
 * Checks app names, reduces the statuses of an app's units to one status, and tells whether two
 * snapshots of the device's apps differ. It also instantiates the JSON codec for the app records.
 * The functions keep no state apart from two regexes, each compiled on first use.
 */
#include "records/tavrikapps.hpp"

#include <regex>

#include "common/json_codec.hpp"

namespace kelposmgr {

template Expected<std::string> json::Marshal(const tavrikapps::APIAppDevice&, json::Options);
template Error json::Unmarshal(std::string_view, tavrikapps::APIAppDevice&);
template Expected<std::string> json::Marshal(const tavrikapps::APIApp&, json::Options);
template Error json::Unmarshal(std::string_view, tavrikapps::APIApp&);

namespace tavrikapps {
namespace {

// The length is checked before matching: libstdc++'s matcher recurses per character.
bool MatchesWhole(std::string_view text, size_t max_length, const std::regex& re) {
    return text.size() <= max_length && std::regex_match(text.begin(), text.end(), re);
}

}  // namespace

bool IsValidAppName(std::string_view name) {
    static const std::regex re{std::string(AppNameRegexp)};
    // Both are directory names, so they are refused whatever the pattern allows.
    if (name == "." || name == "..") return false;
    return MatchesWhole(name, MaxAppNameLength, re);
}

bool IsUuidAppName(std::string_view name) {
    static const std::regex re{std::string(UuidAppNameRegexp)};
    return MatchesWhole(name, 36 + 1 + MaxAppNameLength, re);
}

std::string CalculateAppStatus(const StringMap& unit_statuses) {
    if (unit_statuses.empty()) return "ERRORS";
    std::string_view status = "INACTIVE";
    int precedence = 0;
    for (const auto& [unit, unit_status] : unit_statuses) {
        int p = records::Find(AppStatusPriority, unit_status).value_or(0);
        // The strict comparison keeps the first of several equal priorities. A status missing from
        // the table counts as 0 and so cannot replace "INACTIVE".
        if (p > precedence) {
            precedence = p;
            status = unit_status;
        }
    }
    return std::string(status);
}

// Returns true when the maps differ. As the sizes are equal, finding each current name in previous
// proves that the names are the same, so no pass the other way is needed. Commands and their
// statuses are compared by count only.
bool CompareTavrikAppsDevice(const AppDeviceMap& current, const AppDeviceMap& previous) {
    if (current.size() != previous.size()) return true;
    for (const auto& [name, app] : current) {
        auto it = previous.find(name);
        if (it == previous.end()) return true;
        const APIAppDevice& old = it->second;
        if (app.Api_Project_App_Name != old.Api_Project_App_Name ||
            app.Api_Project_App_Status != old.Api_Project_App_Status ||
            app.Api_Project_App_Version != old.Api_Project_App_Version ||
            app.Api_Project_App_Deployment_Date != old.Api_Project_App_Deployment_Date ||
            app.Api_Project_App_Commands.size() != old.Api_Project_App_Commands.size() ||
            app.Api_Project_App_Commands_Status.size() !=
                old.Api_Project_App_Commands_Status.size()) {
            return true;
        }
    }
    return false;
}

}  // namespace tavrikapps
}  // namespace kelposmgr
