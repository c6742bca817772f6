#pragma once

#include <chrono>
#include <cstdint>

// Every timed wait of the agent goes through here so that tests can run without waiting.
namespace kelposmgr::clock {

using Duration = std::chrono::milliseconds;

class Source {
  public:
    virtual ~Source() = default;
    virtual int64_t Now() = 0;  // Unix seconds
    virtual void Sleep(Duration d) = 0;
};

// Unix time in seconds.
int64_t Now();
// Pauses the calling thread.
void Sleep(Duration d);
// Installs a replacement source; nullptr restores the real clock. The source must outlive its use.
void Replace(Source* source);

// A Unix time's date and time of day in UTC. Worked out in 64 bits: where time_t has 32 (armhf),
// the C library's calendar calls stop in January 2038.
struct Civil {
    int year;
    int month, day, hour, minute, second;
};
Civil CivilTime(int64_t unix_seconds);

}  // namespace kelposmgr::clock
