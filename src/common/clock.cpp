#include "common/clock.hpp"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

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
    using namespace std::chrono;
    // The kernel cancels this timer when the wall clock is set. A clock faked for the process
    // alone sends no such event, so the gap between the two clocks is compared as well.
    int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    itimerspec never{};
    never.it_value.tv_sec = std::numeric_limits<time_t>::max();
    if (fd >= 0 && ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never,
                                     nullptr) != 0) {
        ::close(fd);
        fd = -1;
    }
    auto gap = [] {
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch() -
                                           steady_clock::now().time_since_epoch());
    };
    const milliseconds first_gap = gap();
    const Instant end = steady_clock::now() + d;
    bool set = false;
    while (!set) {
        const auto left = ceil<milliseconds>(end - steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int slice = static_cast<int>(std::min<milliseconds>(left, seconds(1)).count());
        if (::poll(&p, fd >= 0 ? 1 : 0, slice) > 0) {
            uint64_t expired = 0;
            // ECANCELED: the clock was set; an expiry is as good a sign
            set = ::read(fd, &expired, sizeof expired) > 0 || errno == ECANCELED;
        }
        set = set || std::abs((gap() - first_gap).count()) > 2000;
    }
    if (fd >= 0) ::close(fd);
    return set;
}

void Replace(Source* source) {
    replacement.store(source, std::memory_order_release);
}

Civil CivilTime(int64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds moment{seconds(unix_seconds)};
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
