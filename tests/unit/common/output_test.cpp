/*
 * Checks that plain output reaches stdout unchanged, while log lines go to stderr with a timestamp
 * in front and exactly one line break at the end. The time comes from a fake clock and the zone
 * from TZ, so the expected text is fixed. TZ is process-wide, which is why each test sets it
 * before it formats a time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/output.hpp"
#include "support/fake_clock.hpp"

namespace kelposmgr {
namespace {

TEST(Output, PrintWritesExactlyAndLogAddsPrefixAndLineBreak) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    testing::FakeClock clock(1700000000);  // 2023-11-14 22:13:20 UTC
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Print("Info: {} {}\n", "a", 1);
    PrintRaw("no newline");
    Log("Error: {}", "x");
    LogRaw("already\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Info: a 1\nno newline");
    // The LogRaw text already ended in a line break, so no second one is added.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "2023/11/14 22:13:20 Error: x\n2023/11/14 22:13:20 already\n");
    EXPECT_EQ(LogPrefix(0), "1970/01/01 00:00:00 ");
}

// Local time past 2038 even where time_t is 32-bit: only the zone's offset comes from the C
// library. The zones here keep one offset all year.
TEST(Output, LogPrefixPast2038InTheLocalZone) {
    struct Case {
        const char* zone;
        int64_t unix_seconds;
        const char* prefix;
    };
    // 2147483647 is the last second a signed 32-bit time can hold, and the next case steps past
    // it. POSIX zone strings count westward, so <-03>3 is three hours behind UTC and midnight on 1
    // January 2100 becomes 21:00 the day before.
    const Case cases[] = {
        {"UTC", 2147483647, "2038/01/19 03:14:07 "},
        {"UTC", 2147483648, "2038/01/19 03:14:08 "},
        {"UTC", 4102444800, "2100/01/01 00:00:00 "},
        {"UTC", -1, "1969/12/31 23:59:59 "},
        {"<+0530>-5:30", 4102444800, "2100/01/01 05:30:00 "},
        {"<-03>3", 4102444800, "2099/12/31 21:00:00 "},
        {"<-03>3", 1700000000, "2023/11/14 19:13:20 "},
    };
    for (const Case& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(LogPrefix(c.unix_seconds), c.prefix) << c.zone << " " << c.unix_seconds;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    testing::FakeClock clock(4102444800);
    ::testing::internal::CaptureStderr();
    Log("Info: late");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "2100/01/01 00:00:00 Info: late\n");
}

}  // namespace
}  // namespace kelposmgr
