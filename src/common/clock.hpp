#pragma once

#include <chrono>
#include <cstdint>

// Every timed wait of the agent goes through here so that tests can run without waiting.
// Intervals, time-outs and back-offs are measured on the monotonic clock, which steps of the
// wall clock leave alone; the wall clock is for the times that are printed or recorded.
namespace kelposmgr::clock {

using Duration = std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

class Source {
  public:
    virtual ~Source() = default;
    virtual int64_t Now() = 0;  // Unix seconds
    virtual void Sleep(Duration d) = 0;
    // A source whose wall clock is never stepped may leave these as they are.
    virtual Instant Monotonic() { return Instant(std::chrono::seconds(Now())); }
    virtual bool SleepUnlessClockSet(Duration d) {
        Sleep(d);
        return false;
    }
};

// Unix time in seconds (the wall clock).
int64_t Now();
// The monotonic clock.
Instant Monotonic();
// Pauses the calling thread.
void Sleep(Duration d);
// Like Sleep, but ends early when the wall clock is set (a time synchronisation); true then.
bool SleepUnlessClockSet(Duration d);
// Tells whether the wall clock was set since it was made, for a wait that watches other things
// too. Always the real clocks.
class ClockSetWatch {
  public:
    ClockSetWatch();
    ~ClockSetWatch();
    ClockSetWatch(const ClockSetWatch&) = delete;
    ClockSetWatch& operator=(const ClockSetWatch&) = delete;
    // Waits at most `wait` (zero: a look) for the clock to be set; true once it was.
    bool Wait(Duration wait);

  private:
    int fd_ = -1;
    Duration first_gap_{};
    bool set_ = false;
};
// Installs a replacement source; nullptr restores the real clock. The source must outlive its use.
void Replace(Source* source);

// Seconds, with fractions, from one monotonic reading to a later one.
inline double SecondsBetween(Instant from, Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

// A Unix time's date and time of day in UTC. Worked out in 64 bits: where time_t has 32 (armhf),
// the C library's calendar calls stop in January 2038.
struct Civil {
    int year;
    int month, day, hour, minute, second;
};
Civil CivilTime(int64_t unix_seconds);

}  // namespace kelposmgr::clock
