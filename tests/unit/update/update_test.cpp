/*
 * Checks the separate decisions of an update: parsing the request, ordering versions, composing
 * package names and apt source lines, judging whether the new version came up, and wording the
 * feedback. The tests are mostly tables that hand in plain values and compare the result, so they
 * share no state and need no order among themselves. Error and reason texts are compared in full,
 * so rewording one in the code means changing its row here.
 */
#include "update/update.hpp"

#include <gtest/gtest.h>

namespace kelposmgr::update::testing {
namespace {

// Parsing goes on after a refused line: with PATH=/tmp first, the error names PATH and the id 5
// from the next line is still stored. A second id is refused and the first one kept.
TEST(UpdateEnvironmentTest, ReadsWhatTheActionsServiceWrites) {
    struct Case {
        const char* text;
        int64_t id;
        const char* suite;
        const char* error;  // empty: accepted
    };
    // An id must be plain digits, so "12a", "-1" and an empty value are refused.
    // 1234567890123456789 is refused as well although it would fit in an int64_t, so the accepted
    // range is narrower than the type. Branch names are case-sensitive.
    const Case cases[] = {
        {"API_PROJECT_ACTION_ID=0", 0, "stable", ""},
        {"BRANCH=\"beta\"\nAPI_PROJECT_ACTION_ID=1234", 1234, "beta", ""},
        {"API_PROJECT_ACTION_ID=7\n", 7, "stable", ""},
        {"BRANCH=\"Beta\"\nAPI_PROJECT_ACTION_ID=9", 9, "stable",
         "branch \"Beta\" is not supported"},
        {"BRANCH=\"beta\" trusted\nAPI_PROJECT_ACTION_ID=9", 9, "beta",
         "branch \"beta\" trusted is not supported"},
        {"API_PROJECT_ACTION_ID=12a", 0, "stable", "action id \"12a\" is not valid"},
        {"API_PROJECT_ACTION_ID=-1", 0, "stable", "action id \"-1\" is not valid"},
        {"API_PROJECT_ACTION_ID=", 0, "stable", "action id \"\" is not valid"},
        {"API_PROJECT_ACTION_ID=1234567890123456789", 0, "stable",
         "action id \"1234567890123456789\" is not valid"},
        {"API_PROJECT_ACTION_ID=5\nAPI_PROJECT_ACTION_ID=6", 5, "stable",
         "\"API_PROJECT_ACTION_ID\" is not expected"},
        {"PATH=/tmp\nAPI_PROJECT_ACTION_ID=5", 5, "stable", "\"PATH\" is not expected"},
        {"garbage\nAPI_PROJECT_ACTION_ID=5", 5, "stable", "line \"garbage\" is not NAME=value"},
        {"BRANCH=\"beta\"", 0, "beta", "no action id"},
        {"", 0, "stable", "no action id"},
    };
    for (const Case& c : cases) {
        // A fresh request for each row, so that an id from the row before cannot pass for one that
        // was kept.
        UpdateRequest request;
        const Error err = ParseEnvironment(c.text, request);
        EXPECT_EQ(err.message(), c.error) << c.text;
        // the id is kept so that a refusal can still be answered
        EXPECT_EQ(request.action_id, c.id) << c.text;
        // The suite matters only for an accepted request; in the refused rows that column is not
        // compared.
        if (!err) {
            EXPECT_EQ(request.suite, c.suite) << c.text;
        }
    }
}

TEST(UpdateVersionTest, OrdersVersionsAsDpkgDoes) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // In "1.0~~" against "1.0~" the second tilde meets the end of the other string and sorts
    // before it. A missing revision sorts lowest, so "2.0" comes before "2.0-1". In "1.2-3-4" the
    // version is "1.2-3" and the revision "4".
    const Case cases[] = {
        {"0.9.18~beta", "0.9.18~beta", 0},
        {"0.9.18~beta", "0.9.19~beta", -1},
        {"0.9.18~beta", "0.9.18", -1},  // a tilde sorts before the end
        {"0.9.18", "0.9.18+1", -1},     // anything else after it
        {"0.9.9", "0.9.10", -1},        // numbers as numbers
        {"0.9.010", "0.9.10", 0},       // leading zeros do not count
        {"1.0~rc1", "1.0~rc2", -1},
        {"1.0~~", "1.0~", -1},
        {"1.0a", "1.0+", -1},    // letters before the other characters
        {"1:0.1", "0.9.18", 1},  // the epoch first
        {"2.0-1", "2.0-2", -1},  // then the revision
        {"2.0-10", "2.0-9", 1},
        {"2.0-1", "2.0", 1},
        {"1.2-3-4", "1.2-3-5", -1},  // the revision is after the last dash
    };
    for (const Case& c : cases) {
        const int order = CompareVersions(c.a, c.b);
        // Only the sign of CompareVersions counts, so it is reduced to -1, 0 or 1: a result of 5
        // gives 1 - 0 = 1, and -3 gives 0 - 1 = -1. Swapping the arguments must give the opposite
        // sign.
        EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
        const int back = CompareVersions(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.b << " vs " << c.a;
    }
    for (const char* ok : {"0.9.18~beta", "1:2.0-3+deb12u1"}) EXPECT_TRUE(IsValidVersion(ok)) << ok;
    // A version has to begin with a digit, which rules out "beta" and "-1". Blanks, semicolons and
    // slashes are refused, as the version becomes part of a file name in DebName.
    for (const char* bad : {"", "beta", "1.0 2", "1.0;rm", "1.0/../x", "-1"}) {
        EXPECT_FALSE(IsValidVersion(bad)) << bad;
    }
    EXPECT_EQ(DebName("0.9.18~beta", "amd64"), "kelpos-manager_0.9.18~beta_amd64.deb");
    // The epoch's colon is written as %3a in the file name, while the tilde stays as it is.
    EXPECT_EQ(DebName("1:2.0", "armhf"), "kelpos-manager_1%3a2.0_armhf.deb");
}

TEST(UpdateSourceTest, NamesTheSuitesAndTheKeyringOnly) {
    auto line = SourceLine("https://cdn.tavrik.io/kelpos-manager/", "stable", "main");
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line,
              "deb [signed-by=/usr/share/keyrings/kelpos-manager-archive-keyring.gpg] "
              "https://cdn.tavrik.io/kelpos-manager/ stable main\n");
    // Beta gives two lines, beta and then stable, so a device on beta also sees the packages of
    // stable.
    line = SourceLine("https://cdn.tavrik.io/kelpos-manager/", "beta", "main");
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line,
              "deb [signed-by=/usr/share/keyrings/kelpos-manager-archive-keyring.gpg] "
              "https://cdn.tavrik.io/kelpos-manager/ beta main\n"
              "deb [signed-by=/usr/share/keyrings/kelpos-manager-archive-keyring.gpg] "
              "https://cdn.tavrik.io/kelpos-manager/ stable main\n");
    // the ARMv6 build's packages are in a component of their own; a build names its own
    line = SourceLine("https://cdn.tavrik.io/kelpos-manager/", "stable", "rpi-armv6");
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line,
              "deb [signed-by=/usr/share/keyrings/kelpos-manager-archive-keyring.gpg] "
              "https://cdn.tavrik.io/kelpos-manager/ stable rpi-armv6\n");
    // Leaving out the component means kRepoComponent.
    EXPECT_EQ(*SourceLine("https://a/", "stable"), *SourceLine("https://a/", "stable", kRepoComponent));
    // whatever would add options (trusted=yes), suites or lines is refused
    for (const char* bad :
         {"http://cdn.tavrik.io/", "https://", "https://a/ [trusted=yes]",
          "https://a/\ndeb http://b/ x main", "https://a/]", "https://a/#x", "file:///srv/repo"}) {
        // The suite is one that was accepted above, so the refusal can only come from the address.
        // A '#', for instance, would turn the rest of a source line into a comment and drop the
        // suite.
        auto refused = SourceLine(bad, "stable");
        EXPECT_FALSE(refused) << bad;
    }
}

// Up needs the expected version, an answering actions service and a manager that is ready in a new
// process, and it holds even when time is up. Anything short of that is Wait until then and Failed
// afterwards, with the missing part as the reason. A different version fails at once, whereas an
// empty one still waits.
TEST(UpdateJudgeTest, WaitsForTheNewVersionAndRollsBackWhatDoesNotComeUp) {
    // "100" stands for the manager's process before the update. Seeing "100" again means that it
    // has not restarted yet, while the "200" below is a new process.
    const Expectation expected{"0.9.19~beta", true, "100"};
    const Observed up{"0.9.19~beta", true, true, true, "200"};
    struct Case {
        Observed seen;
        bool time_up;
        Verdict verdict;
        const char* reason;
    };
    const Case cases[] = {
        {up, false, Verdict::Up, ""},
        {up, true, Verdict::Up, ""},
        // restarting: not yet answering
        {{"0.9.19~beta", true, false, false, "100"}, false, Verdict::Wait, ""},
        // the manager's restart has not yet happened: its old process is still READY
        {{"0.9.19~beta", true, true, true, "100"}, false, Verdict::Wait, ""},
        {{"0.9.19~beta", true, true, true, "100"},
         true,
         Verdict::Failed,
         "version 0.9.19~beta: the manager did not report ready after 30 s"},
        // restarting again and again
        {{"0.9.19~beta", false, false, true, "200"},
         true,
         Verdict::Failed,
         "version 0.9.19~beta: the actions service does not answer its health check after 30 s"},
        {{"0.9.19~beta", true, false, true, "200"},
         true,
         Verdict::Failed,
         "version 0.9.19~beta: the actions service does not answer its health check after 30 s"},
        {{"0.9.19~beta", true, true, false, "0"},
         true,
         Verdict::Failed,
         "version 0.9.19~beta: the manager did not report ready after 30 s"},
        // dpkg is still at work
        {{"", true, true, true, "200"}, false, Verdict::Wait, ""},
        {{"", true, true, true, "200"},
         true,
         Verdict::Failed,
         "version 0.9.19~beta: kelpos-manager is not installed whole after 30 s"},
        // another version at once: nothing to wait for
        {{"0.9.18~beta", true, true, true, "200"},
         false,
         Verdict::Failed,
         "version 0.9.18~beta is installed instead of 0.9.19~beta"},
    };
    for (const Case& c : cases) {
        // Whether time has run out is passed in as a flag, so the table needs no real waiting; the
        // 30 appears in the reason texts.
        const Judgement judged = Judge(c.seen, expected, c.time_up, 30);
        EXPECT_EQ(judged.verdict, c.verdict) << c.reason;
        EXPECT_EQ(judged.reason, c.reason);
    }
    // a manager that was not ready before (unregistered) is not waited for
    const Judgement judged =
        Judge({"0.9.19~beta", true, true, false, "0"}, {"0.9.19~beta", false, "0"}, false, 1);
    // The process value is "0" both before and after, and the manager is not ready. With false in
    // the expectation neither counts, so the version and the actions service decide.
    EXPECT_EQ(judged.verdict, Verdict::Up);
}

TEST(UpdateFeedbackTest, TellsTheCloudUnderTheJobsIdAndName) {
    // The flag marks a failure: true gives ERRORS and FAILED, false gives UPDATE and SUCCESS.
    const auto job = FeedbackJob(77, true, "m");
    EXPECT_EQ(job.Api_Project_Action_Id, 77);
    EXPECT_EQ(job.Api_Project_Action, "feedback-device");
    EXPECT_EQ(job.Api_Project_Action_Extra, "update-manager");
    EXPECT_EQ(job.Api_Project_App_Name, "tavrik-kelpos-manager");
    EXPECT_EQ(job.Api_Project_Action_Status, "ERRORS");
    EXPECT_EQ(job.Api_Project_Action_Progress.Result, "FAILED");
    const auto newest = FeedbackJob(78, false, "m");
    EXPECT_EQ(newest.Api_Project_Action_Status, "UPDATE");
    EXPECT_EQ(newest.Api_Project_Action_Progress.Result, "SUCCESS");

    // The "E:" line wins over the warning before it and the note after it, and loses its prefix.
    EXPECT_EQ(AptReason("Hit:1 https://a stable InRelease\n"
                        "W: GPG error: https://a stable InRelease: bad\n"
                        "E: The repository 'https://a stable InRelease' is not signed.\n"
                        "N: Updating from such a repository can't be done securely.\n"),
              "The repository 'https://a stable InRelease' is not signed.");
    // Without an "E:" line the last line that is not empty serves as the reason.
    EXPECT_EQ(AptReason("one\ntwo\n\n"), "two");
    // A long reason is cut to 400 characters.
    EXPECT_EQ(AptReason(std::string(1000, 'x')).size(), 400u);
}

}  // namespace
}  // namespace kelposmgr::update::testing
