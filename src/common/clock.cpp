/*
 * Provides the time and sleeping through one replaceable source, falling back to the system clock
 * when none is set, and splits Unix seconds into UTC date and time.
 */
#include "common/clock.hpp"

#include <atomic>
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
