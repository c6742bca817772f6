#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "common/error.hpp"

namespace kelposmgr::testing {

// The cloud simulator (tools/cloudsim) run as a child process on free loopback ports, with its
// control API reachable from the test.
class CloudSim {
  public:
    CloudSim() = default;
    ~CloudSim();
    CloudSim(const CloudSim&) = delete;
    CloudSim& operator=(const CloudSim&) = delete;

    // One simulator for the whole test program, started at first use (poll time-out 5 s) and
    // stopped at exit; nullptr when it cannot start, with the reason in *error. Tests that use
    // it reset the answers and records they rely on.
    static CloudSim* Shared(std::string* error = nullptr);

    // Starts the simulator; poll_timeout is how long it holds an idle subscribe long-poll.
    Error Start(int poll_timeout_seconds = 5);
    void Stop();

    // Values it printed at start: "endpoints", "devices", "pubnub_origin", "control", "ca",
    // "pub_key", "sub_key", "channel_salt", ...
    std::string Info(const std::string& key) const;

    // A call on the control API; the reply body, or an error for a failure or a non-2xx status.
    Expected<std::string> Control(const std::string& method, const std::string& path,
                                  const std::string& body = "");

  private:
    pid_t pid_ = -1;
    std::string state_dir_;
    std::map<std::string, std::string> info_;
};

}  // namespace kelposmgr::testing
