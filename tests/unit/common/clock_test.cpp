#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace kelposmgr {
namespace {

// Worked out in 64 bits on every target: a 32-bit time_t would wrap past 2038-01-19 03:14:07.
TEST(CivilTime, DatesAndTimesOfDayInUtc) {
    struct Case {
        int64_t unix_seconds;
        clock::Civil want;
    };
    // Negative input has to round down: -1 is the last second of 1969. 4294967296 is 2^32 and
    // would come out as 1970 if cut to 32 bits. 2000 is a leap year because 400 divides it.
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {2147483647, {2038, 1, 19, 3, 14, 7}},
        {2147483648, {2038, 1, 19, 3, 14, 8}},
        {4294967296, {2106, 2, 7, 6, 28, 16}},
        {4102444800, {2100, 1, 1, 0, 0, 0}},
        {4107542399, {2100, 2, 28, 23, 59, 59}},  // 2100 is no leap year
        {4107542400, {2100, 3, 1, 0, 0, 0}},
        {253402300799, {9999, 12, 31, 23, 59, 59}},
    };
    for (const Case& c : cases) {
        const clock::Civil got = clock::CivilTime(c.unix_seconds);
        // Arrays compare all six fields at once and print them together on a mismatch.
        EXPECT_EQ((std::array{got.year, got.month, got.day, got.hour, got.minute, got.second}),
                  (std::array{c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute,
                              c.want.second}))
            << c.unix_seconds;
    }
}

// The clock is never set here (that would set the host's): the watch waits its bound, again
// after a look, and a zero wait only looks. Its wake on a set is tested with a faked clock in
// the program suites.
TEST(ClockSetWatch, WaitsItsBoundWhileTheClockIsNotSet) {
    using namespace std::chrono;
    clock::ClockSetWatch watch;
    auto start = steady_clock::now();
    EXPECT_FALSE(watch.Wait(clock::Duration(0)));
    EXPECT_LT(steady_clock::now() - start, milliseconds(50));
    for (int i = 0; i < 2; ++i) {
        start = steady_clock::now();
        EXPECT_FALSE(watch.Wait(milliseconds(120)));
        const auto took = steady_clock::now() - start;
        EXPECT_GE(took, milliseconds(120));
        EXPECT_LT(took, milliseconds(1100));
    }
}

}  // namespace
}  // namespace kelposmgr
