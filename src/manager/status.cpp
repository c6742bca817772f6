#include "manager/status.hpp"

#include <chrono>
#include <cstdlib>

#include "common/jitter.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "config/markers.hpp"
#include "config/run.hpp"
#include "manager/client.hpp"
#include "manager/intake.hpp"
#include "system/appstore.hpp"
#include "system/probes.hpp"

namespace kelposmgr::client {
namespace {

constexpr auto kStartDelay = std::chrono::seconds(5);
constexpr auto kTick = std::chrono::seconds(6);

// Keeps only the time of day, padded to two digits: hour 9, minute 5, second 7 gives "09:05:07".
std::string ClockText(int64_t unix_seconds) {
    const clock::Civil c = clock::CivilTime(unix_seconds);
    return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

// Tests shorten the spread of the retry marker's reports.
clock::Duration RetrySpread() {
    if (const char* test = std::getenv("KELPOS_TEST_STATUS_RETRY_SECONDS")) {
        if (auto value = text::ParseUint(test); value && *value <= 86400) {
            return std::chrono::seconds(static_cast<int64_t>(*value));
        }
    }
    return kRetrySpread;
}

}  // namespace

bool RetryDue(StatusMemory& memory, bool marker, clock::Instant now, clock::Duration spread) {
    if (!marker) {
        memory.retry_due.reset();  // the next outage draws afresh
        return false;
    }
    if (spread <= clock::Duration::zero()) return true;
    if (!memory.retry_due) memory.retry_due = now + jitter::Full(spread, clock::Duration::zero());
    if (now < *memory.retry_due) return false;
    // the same point of every period, however late this pass came
    while (*memory.retry_due <= now) *memory.retry_due += spread;
    return true;
}

StatusDecision DecideStatus(const StatusMemory& memory, const StatusLook& look, double ping_ttl) {
    StatusDecision decision;
    // in seconds with fractions: whole seconds would let a due ping wait for the next pass
    if (ping_ttl > 0 && ping_ttl < static_cast<double>(kFullPeriod) &&
        clock::SecondsBetween(memory.last_ping, look.now) > ping_ttl) {
        decision.short_due = true;
    }
    decision.full_due =
        clock::SecondsBetween(memory.last_full, look.now) > static_cast<double>(kFullPeriod);
    // in this order, stopping at the first difference
    decision.changed = look.retry || look.stored_status != look.current_status ||
                       memory.errors != look.errors ||
                       tavrikapps::CompareTavrikAppsDevice(
                           look.apps, memory.apps.value_or(tavrikapps::AppDeviceMap{})) ||
                       tavriksystem::CompareDeviceSystemSettings(
                           memory.settings ? &*memory.settings : nullptr, look.settings) != 0;
    return decision;
}

Error Client::HandleDeviceStatus(const std::string& state_path, clock::Duration interval) {
    auto own = NewClient(kelpos_conf, *manager_conf, true, "device");
    if (!own) {
        Log("Error: Sending Device status {}\n", own.error().message());
        return own.error();
    }
    const run::RunServices& counter = run::WatchdogServices().at("devicestatus");
    const clock::Duration retry_spread = RetrySpread();

    clock::Sleep(kStartDelay);
    StatusMemory memory;
    memory.last_full_wall = clock::Now();
    memory.last_full = clock::Monotonic();
    memory.last_ping = memory.last_full;
    std::optional<tavrikdevice::APISystemSettings> system_settings;

    // the two timers as the times they fire
    const clock::Duration counter_period = interval / 3;
    clock::Instant counter_due = clock::Monotonic() + counter_period;
    clock::Instant tick_due = clock::Monotonic() + kTick;
    bool counter_pass = true;
    for (;;) {
        Print("Status: checking Device '{}' status\n", kelpos_conf->Get()->Api_Device_Name);
        kelpos_conf->Update([](auto& c) {
            BestEffort(config::UpdateReloadNewOSConfig(c),
                       "an unreadable configuration keeps the device name it had");
        });
        const auto config = kelpos_conf->Get();
        const std::string& name = config->Api_Device_Name;

        managersystem::DeviceStatusAndErrors current = managersystem::GetDeviceStatusAndErrors();
        auto stored = ReadDeviceStatus(state_path);
        if (!stored) {
            Print("Error: Reading Device status '{}': {}\n", state_path, stored.error().message());
            return stored.error();
        }
        StatusLook look;
#ifdef KELPOS_PER_UNIT_APP_STATUS
        // the benchmark's comparison: a state call and a summary per unit
        look.apps =
            managersystem::GetStatusTavrikApps(config->Api_Project_Id, config->Api_Device_UUID)
                .value_or(tavrikapps::AppDeviceMap{});
#else
        look.apps =
            managersystem::GetStatesTavrikApps(config->Api_Project_Id, config->Api_Device_UUID)
                .value_or(tavrikapps::AppDeviceMap{});
#endif
        if (counter_pass) system_settings = tavriksystem::GetDeviceSystemSettings();
        look.now = clock::Monotonic();
        look.stored_status = std::move(*stored);
        look.current_status = current.status;
        look.errors = std::move(current.errors);
        look.settings = system_settings ? &*system_settings : nullptr;
        look.retry = RetryDue(memory, manageractions::RetryDeviceStatus(), look.now, retry_spread);

        const StatusDecision decision = DecideStatus(memory, look, AccountDevice.DevicePingTTL);
        if (decision.full_due) {
            Print("Status: updating tavrik-device={}  full status, last update was at '{}' UTC\n",
                  name, ClockText(memory.last_full_wall));
        }
        if (decision.changed) {
            Print("Status: updating tavrik-device={}  full status since it has changed\n", name);
        }
        if (const std::string reason = decision.Reason(); !reason.empty()) {
            Print("Status: tavrik-device={} status={} details={}\n", name, look.current_status,
                  reason);
            APIActionDeviceJob job;
            job.Api_Project_Action = "ping";
            job.Api_Device_Public_UUID = config->Api_Device_Public_UUID;
            job.Api_Device_Read_Info = reason;
            (void)device_ping(*this, job);
            memory.last_ping = look.now;
            if (reason == "full") {
                memory.last_full = look.now;
                memory.last_full_wall = clock::Now();
            }
            memory.errors = std::move(look.errors);
            memory.apps = std::move(look.apps);
            memory.settings = system_settings;
        }

        if (counter_pass) {
            if (auto failed = run::StepCounter(counter)) {
                switch (failed->stage) {
                    case run::CounterStage::Load:
                        Log("Checking Device Status Error: Device status: {}\n",
                            failed->error.message());
                        break;
                    case run::CounterStage::Read:
                        Log("Checking Device Status Error: Device status watchdog counter: {}\n",
                            failed->error.message());
                        break;
                    case run::CounterStage::Save:
                        Log("Checking Device Status Error: Device status saving watchdog counter: "
                            "{}\n",
                            failed->error.message());
                        break;
                }
                return failed->error;
            }
            counter_pass = false;
        }

        // the first of the two timers; the one that fires starts again from then, the other
        // keeps running (a pass longer than a period is followed at once by the next)
        const clock::Instant due = std::min(tick_due, counter_due);
        if (const clock::Instant now = clock::Monotonic(); due > now) {
            clock::Sleep(std::chrono::ceil<clock::Duration>(due - now));
        }
        if (tick_due <= counter_due) {
            tick_due = clock::Monotonic() + kTick;
        } else {
            counter_due = clock::Monotonic() + counter_period;
            counter_pass = true;
        }
    }
}

}  // namespace kelposmgr::client
