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
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "2023/11/14 22:13:20 Error: x\n2023/11/14 22:13:20 already\n");
    EXPECT_EQ(LogPrefix(0), "1970/01/01 00:00:00 ");
}

}  // namespace
}  // namespace kelposmgr
