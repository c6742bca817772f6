#include "common/clock.hpp"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

namespace kelposmgr::clock {
namespace {

std::atomic<Source*> replacement{nullptr};

}  // namespace

int64_t Now() {
    if (Source* s = replacement.load(std::memory_order_acquire)) return s->Now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Sleep(Duration d) {
    if (Source* s = replacement.load(std::memory_order_acquire)) return s->Sleep(d);
    std::this_thread::sleep_for(d);
}

Instant Monotonic() {
    if (Source* s = replacement.load(std::memory_order_acquire)) return s->Monotonic();
    return std::chrono::steady_clock::now();
}

bool SleepUnlessClockSet(Duration d) {
    if (Source* s = replacement.load(std::memory_order_acquire)) return s->SleepUnlessClockSet(d);
    ClockSetWatch watch;
    return watch.Wait(d);
}

namespace {

std::chrono::milliseconds ClockGap() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch() -
                                       steady_clock::now().time_since_epoch());
}

}  // namespace

// The kernel cancels this timer when the wall clock is set. A clock faked for the process alone
// sends no such event, so the gap between the two clocks is compared as well.
ClockSetWatch::ClockSetWatch() : fd_(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC)) {
    itimerspec never{};
    never.it_value.tv_sec = std::numeric_limits<time_t>::max();
    if (fd_ >= 0 &&
        ::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    first_gap_ = ClockGap();
}

ClockSetWatch::~ClockSetWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool ClockSetWatch::Wait(Duration wait) {
    using namespace std::chrono;
    const auto end = steady_clock::now() + wait;
    for (bool first = true; !set_; first = false) {
        const auto left = ceil<milliseconds>(end - steady_clock::now());
        if (left.count() <= 0 && !first) break;
        pollfd p{fd_, POLLIN, 0};
        const int slice =
            static_cast<int>(std::clamp<milliseconds>(left, milliseconds(0), seconds(1)).count());
        if (::poll(&p, fd_ >= 0 ? 1 : 0, slice) > 0) {
            uint64_t expired = 0;
            // ECANCELED: the clock was set; an expiry is as good a sign
            set_ = ::read(fd_, &expired, sizeof expired) > 0 || errno == ECANCELED;
        }
        set_ = set_ || std::abs((ClockGap() - first_gap_).count()) > 2000;
        if (left.count() <= 0) break;
    }
    return set_;
}

// A null source restores the system clock. Only the pointer is stored, so the source must outlive
// every call that may still use it.
void Replace(Source* source) {
    replacement.store(source, std::memory_order_release);
}

Civil CivilTime(int64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds moment{seconds(unix_seconds)};
    // floor rather than truncation keeps times before 1970 right: -1 gives 1969-12-31 23:59:59.
    const sys_days day = floor<days>(moment);
    const year_month_day date(day);
    const hh_mm_ss time(moment - day);
    return {static_cast<int>(date.year()),
            static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())),
            static_cast<int>(time.hours().count()),
            static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count())};
}

}  // namespace kelposmgr::clock
