/*
 * Compiles the JSON encoding and decoding of the job, job array and device report records in one
 * place, so that other sources can link to them, and turns statuses and ids into the strings that
 * reports carry.
 */
#include "records/tavrikdevice.hpp"

#include <fmt/format.h>

#include "common/json_codec.hpp"

namespace kelposmgr {

template Expected<std::string> json::Marshal(const tavrikdevice::APIActionDeviceJob&,
                                             json::Options);
template Error json::Unmarshal(std::string_view, tavrikdevice::APIActionDeviceJob&);
// The pending job files hold a JSON array of jobs.
template Expected<std::string> json::Marshal(const std::vector<tavrikdevice::APIActionDeviceJob>&,
                                             json::Options);
template Error json::Unmarshal(std::string_view, std::vector<tavrikdevice::APIActionDeviceJob>&);
template Expected<std::string> json::Marshal(const tavrikdevice::APIActionDevice&, json::Options);
template Error json::Unmarshal(std::string_view, tavrikdevice::APIActionDevice&);

namespace tavrikdevice {

std::string ActionJobKey(std::string_view action, int64_t id, int64_t now) {
    // A non-zero id wins and the clock is ignored: ("ping", 42, 1700000000) gives "ping/42", and
    // with id 0 it gives "ping/1700000000".
    return fmt::format("{}/{}", action, id != 0 ? id : now);
}

std::string DeviceStatusMessage(std::string_view status) {
    return std::string(
        records::Find(DeviceStatusMessages, status).value_or("Device Unknown Status"));
}

// ERRORS, OFFLINE and STARTING override the fallback. ONLINE prefers it, and a status not named
// here, such as MAINTENANCE, returns it unchanged, even when empty.
std::string GetDeviceActionProgressPub(std::string_view status, std::string_view fallback) {
    if (status == "ERRORS") return "FAILED";
    if (status == "ONLINE") return fallback.empty() ? "SUCCESS" : std::string(fallback);
    if (status == "OFFLINE" || status == "STARTING") return "IN PROGRESS";
    return std::string(fallback);
}

}  // namespace tavrikdevice
}  // namespace kelposmgr
