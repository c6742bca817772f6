#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/handoff.hpp"
#include "manager/client.hpp"

// The manager daemon's preparation of the device and its supervision of the two worker loops
// on behalf of systemd's watchdog.
namespace kelposmgr::daemon {

class DaemonCtl {
  public:
    virtual ~DaemonCtl() = default;
    virtual Error UploadLogs(client::Client& client, const std::string& data) = 0;
};

// The counters of the worker loops as the supervision sees them. A check fails when a loop's
// counter has not moved across one whole watchdog interval, i.e. over two consecutive checks,
// however long the loop ran before.
class WatchdogRule {
  public:
    // The counter a check read for a service; an error names the first loop that stood still.
    Error Check(const std::string& service, uint64_t counter);

  private:
    struct Seen {
        uint64_t value = 0;
        int unchanged = -1;  // checks since the value last moved; -1 before the first check
    };
    std::map<std::string, Seen> seen_;
};

class Daemon {
  public:
    // Marker files for the services outside this program.
    Error StartManagerServices() const;
    // The watchdog interval systemd set for this process.
    Expected<clock::Duration> GetWatchDogInterval() const;
    // Feeds the watchdog while the loops advance; returns after a signal on the queue.
    Error WatchServicesState(clock::Duration interval, Handoff<int>& signals);
    Error UploadLogs(client::Client& client, const std::string& data);

    DaemonCtl* ctl = nullptr;
    std::unique_ptr<client::Client> Client;
    bool running = false;

  private:
    void signal_watchdog(clock::Duration interval, Handoff<int>& signals);
    void check_services(clock::Duration interval);
    Error services_state();

    uint64_t count_ = 0;
    WatchdogRule rule_;
};

// Prepares the app directories and their owners, resets the counters and the device status.
Expected<std::unique_ptr<Daemon>> NewDaemon(std::unique_ptr<client::Client> client, DaemonCtl* ctl);

// Reads WATCHDOG_USEC and WATCHDOG_PID as given.
Expected<clock::Duration> WatchdogInterval(const char* usec, const char* pid, long own_pid);

}  // namespace kelposmgr::daemon
