/*
 * Checks that the INI container renders and parses its text symmetrically, and that it refuses
 * keys or values that could not be read back. Set returns an error that is true on failure, while
 * Parse and Load return a result that is empty on failure.
 */
#include <gtest/gtest.h>

#include "common/ini.hpp"

namespace kelposmgr::ini {
namespace {

TEST(Ini, RendersDefaultSectionWithoutHeaderThenSections) {
    File f;
    ASSERT_FALSE(f.Set("Mount", "Where", "/data/x"));
    ASSERT_FALSE(f.Set("", "STATE", "ONLINE"));
    ASSERT_FALSE(f.Set("", "STATE", "OFFLINE"));
    ASSERT_FALSE(f.Set("", "devicestatus", "12"));
    // The nameless section comes first although Mount was set earlier, and the second STATE
    // replaces the first value in its old place.
    EXPECT_EQ(f.Render(), "STATE = OFFLINE\ndevicestatus = 12\n\n[Mount]\nWhere = /data/x\n\n");
}

TEST(Ini, RefusesValuesThatWouldBreakTheFile) {
    File f;
    // Written out, this value would become a second line that reads back as a separate key B.
    EXPECT_TRUE(f.Set("", "A", "1\nB = 2"));
    EXPECT_TRUE(f.Set("", "A=B", "1"));
    EXPECT_TRUE(f.Set("", "", "1"));
    EXPECT_EQ(f.Render(), "");
}

TEST(Ini, ParsesWhatItRendersAndCommonForms) {
    auto f = Parse(
        "; comment\n# comment\nSTATE=ONLINE\n  spaced  =  value with spaces  \nquoted = \"a ; b\"\n"
        "[Mount]\nWhere = /a/b\nWhat=x\n[Unit]\nA = 1\n");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Get("", "STATE"), "ONLINE");
    EXPECT_EQ(f->Get("", "spaced"), "value with spaces");
    EXPECT_EQ(f->Get("", "quoted"), "a ; b");
    EXPECT_EQ(f->Get("Mount", "Where"), "/a/b");
    EXPECT_EQ(f->Get("Unit", "A"), "1");
    EXPECT_EQ(f->Get("", "missing"), std::nullopt);
    // A section ends at the next header, so A belongs to Unit and Mount keeps two entries.
    EXPECT_EQ(f->Section("Mount").size(), 2u);

    std::string long_value(5000, 'v');
    auto g = Parse("KEY = " + long_value + "\n");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->Get("", "KEY"), long_value);
}

TEST(Ini, BrokenTextIsAnError) {
    EXPECT_FALSE(Parse("[unclosed\nA = 1\n").has_value());
    EXPECT_FALSE(Parse("no equals sign\n").has_value());
    EXPECT_FALSE(Load("/nonexistent/file.ini").has_value());
}

}  // namespace
}  // namespace kelposmgr::ini
