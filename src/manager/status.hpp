#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "records/tavrikapps.hpp"
#include "records/tavrikdevice.hpp"

// The device status loop: decides when the actions service should send a status report.
namespace kelposmgr::client {

inline constexpr int64_t kFullPeriod = 10800;  // seconds; also the bound of the ping period
// While the retry marker stands it asks for a full report once per this period, at a point of
// it drawn when the marker is first seen: after an outage that ends for a whole fleet at once,
// the devices' reports spread over the period instead of coming in the same pass.
inline constexpr clock::Duration kRetrySpread = std::chrono::minutes(1);

// What the loop remembers between passes. Elapsed times are taken on the monotonic clock, so
// that a step of the wall clock neither holds pings back nor sends them early.
struct StatusMemory {
    clock::Instant last_full{};
    clock::Instant last_ping{};
    int64_t last_full_wall = 0;  // Unix seconds, for the line that names it
    std::optional<tavrikapps::StringMap> errors;  // of the last ping job
    std::optional<tavrikapps::AppDeviceMap> apps;
    std::optional<tavrikdevice::APISystemSettings> settings;
    std::optional<clock::Instant> retry_due;  // while the retry marker stands: its next report
};

// One look at the device.
struct StatusLook {
    clock::Instant now{};
    std::string stored_status;   // the state file
    std::string current_status;  // from systemd
    tavrikapps::StringMap errors;
    tavrikapps::AppDeviceMap apps;
    const tavrikdevice::APISystemSettings* settings = nullptr;  // of the last counter pass
    bool retry = false;  // the retry marker asks for a report on this pass (RetryDue)
};

struct StatusDecision {
    bool short_due = false;  // the ping period ran out
    bool full_due = false;   // three hours since the last full report
    bool changed = false;
    // "full", "short" or empty: no ping job
    std::string Reason() const { return full_due || changed ? "full" : short_due ? "short" : ""; }
};

// Whether the retry marker (present: `marker`) asks for a report on the pass at `now`; the first
// time it is seen its first report is drawn within `spread` (0: every pass).
bool RetryDue(StatusMemory& memory, bool marker, clock::Instant now, clock::Duration spread);

// Pure: compares a look with the memory. ping_ttl is the account's DEVICE_PING_TTL.
StatusDecision DecideStatus(const StatusMemory& memory, const StatusLook& look, double ping_ttl);

}  // namespace kelposmgr::client
