/*
 * Checks the text helpers: integer parsing with Go-style error messages, trimming and splitting,
 * and tests for hex digits and control bytes. Parsed numbers are compared through Show, which
 * turns either the value or the error message into a string, so one table can list successes and
 * failures side by side.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelposmgr::text {
namespace {

// Two overloads are needed because signed and unsigned results are different types; both end in
// the same kind of string.
std::string Show(const Expected<int64_t>& v) {
    return v ? std::to_string(*v) : v.error().message();
}
std::string Show(const Expected<uint64_t>& v) {
    return v ? std::to_string(*v) : v.error().message();
}

TEST(Text, IntegersParseLikeGo) {
    struct Case {
        const char* in;
        const char* parse_int;
        const char* parse_uint;
    };
    // Each input goes to both parsers. ParseInt takes one leading sign, ParseUint takes none, so
    // "+5" and even "-0" fail there. A bad form is "invalid syntax" and a good form that is too
    // big "value out of range": 9223372036854775808 is one above the int64 maximum but still fits
    // a uint64.
    const Case cases[] = {
        {"5", "5", "5"},
        {"+5", "5", "strconv.ParseUint: parsing \"+5\": invalid syntax"},
        {"-5", "-5", "strconv.ParseUint: parsing \"-5\": invalid syntax"},
        {"-0", "0", "strconv.ParseUint: parsing \"-0\": invalid syntax"},
        {"007", "7", "7"},
        {" 5", "strconv.ParseInt: parsing \" 5\": invalid syntax",
         "strconv.ParseUint: parsing \" 5\": invalid syntax"},
        {"5 ", "strconv.ParseInt: parsing \"5 \": invalid syntax",
         "strconv.ParseUint: parsing \"5 \": invalid syntax"},
        {"0x5", "strconv.ParseInt: parsing \"0x5\": invalid syntax",
         "strconv.ParseUint: parsing \"0x5\": invalid syntax"},
        {"", "strconv.ParseInt: parsing \"\": invalid syntax",
         "strconv.ParseUint: parsing \"\": invalid syntax"},
        {"+", "strconv.ParseInt: parsing \"+\": invalid syntax",
         "strconv.ParseUint: parsing \"+\": invalid syntax"},
        {"+-5", "strconv.ParseInt: parsing \"+-5\": invalid syntax",
         "strconv.ParseUint: parsing \"+-5\": invalid syntax"},
        {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808",
         "strconv.ParseUint: parsing \"-9223372036854775808\": invalid syntax"},
        {"9223372036854775808",
         "strconv.ParseInt: parsing \"9223372036854775808\": value out of range",
         "9223372036854775808"},
        {"99999999999999999999",
         "strconv.ParseInt: parsing \"99999999999999999999\": value out of range",
         "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Show(ParseInt(c.in)), c.parse_int);
        EXPECT_EQ(Show(ParseUint(c.in)), c.parse_uint);
    }
    // The message names Atoi, not ParseInt, so the function name has to follow the call that was
    // made.
    EXPECT_EQ(Show(Atoi("1 ")), "strconv.Atoi: parsing \"1 \": invalid syntax");
    EXPECT_EQ(Show(Atoi("+12")), "12");
}

TEST(Text, TrimSplitFields) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(TrimSpace(" \t\r\n a b \v\f"), "a b");
    EXPECT_EQ(TrimSpace(" \n "), "");
    // Split keeps empty parts: "a=b=" gives three, and an empty text gives one empty part. Fields
    // treats a run of white space as one separator and yields nothing for blank input.
    EXPECT_EQ(Split("a=b=", '='), (V{"a", "b", ""}));
    EXPECT_EQ(Split("", '='), (V{""}));
    EXPECT_EQ(Fields("  a \t b\n\nc  "), (V{"a", "b", "c"}));
    EXPECT_EQ(Fields(" \t "), V{});
}

TEST(Text, HexAndControlBytes) {
    EXPECT_TRUE(IsHex("09afAF"));
    // An empty text has no wrong digit, yet it does not count as hex.
    EXPECT_FALSE(IsHex(""));
    EXPECT_FALSE(IsHex("0g"));
    EXPECT_FALSE(HasControl("tab\tis fine"));
    for (const char* bad : {"a\nb", "a\rb", "\x1b[0m", "del\x7f"}) {
        EXPECT_TRUE(HasControl(bad)) << bad;
    }
    // The length is given explicitly because a plain literal would be measured up to the NUL,
    // leaving just "nul" to check.
    EXPECT_TRUE(HasControl(std::string_view("nul\0", 4)));
}

}  // namespace
}  // namespace kelposmgr::text
