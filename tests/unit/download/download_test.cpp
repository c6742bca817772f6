/*
 * Checks how a download request is read from environment variables, which jobs and paths come out
 * of it, and how an unpacked app is taken over or cleared away. Each test starts from one valid
 * environment; the file tests run it through ReadRequest in their fixture and then work on the
 * real directories under /data/apps and /data/elsewhere, which the fixture wipes before each test.
 * They hand files to another user and expect root to own the result, so they need root rights and
 * a machine where those directories may be erased.
 */
#include "download/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "system/appstore.hpp"

namespace kelposmgr::download::testing {
namespace {

namespace fs = std::filesystem;

// The accepted baseline. A test overwrites one variable at a time, so a refusal can be laid to
// that variable alone.
Environment GoodEnvironment() {
    return {{"API_PROJECT_ACTION_ID", "42"},
            {"API_PROJECT_APP_NAME", "demo"},
            {"API_PROJECT_APP_URL", "https://files.example.com/demo.tar.gz"},
            {"API_PROJECT_APP_FORMAT", "compressed"},
            {"API_DEVICE_UUID", "uuid-1"}};
}

TEST(DownloadRequestTest, ReadsAndValidatesTheEnvironment) {
    DownloadRequest request;
    ASSERT_FALSE(ReadRequest(GoodEnvironment(), request));
    EXPECT_EQ(request.Api_Project_Action_Id, 42);
    EXPECT_EQ(request.Api_Project_App_Name, "demo");
    EXPECT_EQ(request.Api_Device_UUID, "uuid-1");
    // The device identifier and the app name end up as parts of these paths, which is why the
    // table below refuses an empty one or one with a slash or "..".
    EXPECT_EQ(ExtractDir(request), "/data/apps/extract/uuid-1/demo");
    EXPECT_EQ(DownloadFile(request), "/data/apps/download/uuid-1~demo.download");

    struct Case {
        const char* name;
        const char* value;
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {"API_PROJECT_APP_FORMAT", "fs", ""},
        {"API_PROJECT_APP_URL", "HTTPS://files.example.com:8443/a?b=c", ""},
        {"API_PROJECT_ACTION_ID", "", "action id \"\" is not valid"},
        {"API_PROJECT_ACTION_ID", "7x", "action id \"7x\" is not valid"},
        {"API_PROJECT_APP_NAME", "", "app name \"\" is not valid"},
        {"API_PROJECT_APP_NAME", "..", "app name \"..\" is not valid"},
        {"API_PROJECT_APP_NAME", "a/b", "app name \"a/b\" is not valid"},
        {"API_DEVICE_UUID", "", "device identifier \"\" is not valid"},
        {"API_DEVICE_UUID", "../store", "device identifier \"../store\" is not valid"},
        {"API_PROJECT_APP_FORMAT", "docker",
         "app format \"docker\" is not supported on this device"},
        {"API_PROJECT_APP_FORMAT", "snap", "app format \"snap\" is not supported on this device"},
        {"API_PROJECT_APP_FORMAT", "", "app format \"\" is not supported on this device"},
        {"API_PROJECT_APP_URL", "http://files.example.com/demo.tar.gz",
         "the app URL's scheme \"http\" is refused: only https is downloaded"},
        {"API_PROJECT_APP_URL", "file:///etc/shadow",
         "the app URL's scheme \"file\" is refused: only https is downloaded"},
        {"API_PROJECT_APP_URL", "https:///demo.tar.gz", "the app URL names no host"},
        {"API_PROJECT_APP_URL", "/demo.tar.gz", "the app URL is not valid"},
        {"API_PROJECT_APP_URL", "", "the app URL is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // A new environment each round, so a bad value from one case cannot spoil the next.
        auto env = GoodEnvironment();
        env[c.name] = c.value;
        DownloadRequest r;
        // An accepted request gives an error with an empty message, so one comparison serves both
        // outcomes.
        EXPECT_EQ(ReadRequest(env, r).message(), c.message);
    }
}

TEST(DownloadJobsTest, JobsPostedToTheActionsService) {
    DownloadRequest request;
    ASSERT_FALSE(ReadRequest(GoodEnvironment(), request));
    // The text is compared whole, so the order of the fields and the absence of unset ones count
    // as well as the values.
    EXPECT_EQ(*json::Marshal(LocalDeployJob(request)),
              R"({"API_PROJECT_ACTION_ID":42,"API_PROJECT_ACTION":"local-deploy-app",)"
              R"("API_DEVICE_UUID":"uuid-1","API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":)"
              R"({"WIFI":{}}},"API_PROJECT_APP_NAME":"demo","API_PROJECT_APP_FORMAT":"compressed",)"
              R"("API_PROJECT_APP_URL":"https://files.example.com/demo.tar.gz",)"
              R"("API_PROJECT_ACTION_PROGRESS":{}})");
    // The feedback job leaves out the device identifier, the format and the URL. The reason is put
    // behind "Error: Deploy App 'demo': " in the message.
    EXPECT_EQ(*json::Marshal(FailureFeedbackJob(request, "download: the server answered 404")),
              R"({"API_PROJECT_ACTION_ID":42,"API_PROJECT_ACTION":"feedback-device",)"
              R"("API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":{"WIFI":{}}},)"
              R"("API_PROJECT_APP_NAME":"demo","API_PROJECT_ACTION_STATUS":"ERRORS",)"
              R"("API_PROJECT_ACTION_MESSAGE":"Error: Deploy App 'demo': download: the server )"
              R"(answered 404","API_PROJECT_ACTION_PROGRESS":{"RESULT":"FAILED"},)"
              R"("API_PROJECT_ACTION_EXTRA":"deploy-app"})");
}

class DownloadFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The error_code form reports a failed removal through ec instead of throwing.
        std::error_code ec;
        fs::remove_all("/data/apps", ec);
        fs::remove_all("/data/elsewhere", ec);
        // The app's own extract directory and the taken directory are left unmade: the tests build
        // the first themselves, and TakeTree has to make the second.
        fs::create_directories("/data/apps/download");
        fs::create_directories("/data/apps/extract/uuid-1");
        ASSERT_FALSE(ReadRequest(GoodEnvironment(), request_));
    }
    // Uses lstat, so for a link it gives the owner of the link itself and not of the file it
    // points to.
    static uid_t Owner(const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st.st_uid;
    }
    DownloadRequest request_;
};

TEST_F(DownloadFilesTest, FailureReasonIsBoundedAndPlain) {
    struct Case {
        std::string content;
        std::string reason;
    };
    // The trailing newline is dropped, while a newline or an escape byte inside the text becomes a
    // space, so "two\x1b[2J" reads "two [2J". One byte over the limit gives an empty reason, not a
    // shortened one.
    const Case cases[] = {
        {"download: timed out\n", "download: timed out"},
        {"line one\nline two\x1b[2J", "line one line two [2J"},
        {std::string(kMaxReasonBytes + 1, 'x'), ""},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(files::WriteFile(kFailureFile, c.content, 0600));
        EXPECT_EQ(ReadFailureReason(), c.reason);
        ::unlink(kFailureFile);
    }
    // The loop has removed the file by now, so a missing file also reads as an empty reason.
    EXPECT_EQ(ReadFailureReason(), "");
    // a link planted in its place is not followed
    fs::create_symlink("/etc/hostname", kFailureFile);
    EXPECT_EQ(ReadFailureReason(), "");
}

// Taken first, then made root's and checked where the download user cannot reach it.
TEST_F(DownloadFilesTest, TakeTreeMovesTheTreeOutOfReachAndMakesItRootsWithoutFollowingLinks) {
    const std::string dir = ExtractDir(request_);
    // Built from the same app name and action id as the request, so the test knows where TakeTree
    // will put the tree.
    const std::string taken =
        std::string(paths::kAppsTaken) + "/" +
        managersystem::TakenName(request_.Api_Project_App_Name, request_.Api_Project_Action_Id);
    fs::create_directories(dir + "/bin");
    fs::create_directories("/data/elsewhere");
    ASSERT_FALSE(files::WriteFile(dir + "/app.yaml", "name: demo\n", 0644));
    ASSERT_FALSE(files::WriteFile(dir + "/bin/web", "x", 0755));
    ASSERT_FALSE(files::WriteFile(dir + "/.version", "9.9-forged", 0644));
    ASSERT_FALSE(files::WriteFile("/data/elsewhere/victim", "x", 0644));
    // A relative link that stays inside the tree: from bin it resolves to the tree's own app.yaml,
    // so it is accepted, unlike the absolute link further down.
    fs::create_symlink("../app.yaml", dir + "/bin/link");
    // Give everything to an ordinary user first; otherwise the files would be root's already and
    // the ownership checks would prove nothing. lchown changes the link, not its target.
    for (const auto& p : {dir, dir + "/app.yaml", dir + "/bin", dir + "/bin/web", dir + "/bin/link",
                          dir + "/.version", std::string("/data/elsewhere/victim")}) {
        ASSERT_EQ(::lchown(p.c_str(), 4321, 4321), 0) << p;
    }
    ASSERT_FALSE(TakeTree(request_));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(Owner(paths::kAppsTaken), 0u);
    EXPECT_EQ(fs::status(paths::kAppsTaken).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(taken).permissions(), fs::perms::owner_all);
    for (const auto& p :
         {taken, taken + "/app.yaml", taken + "/bin", taken + "/bin/web", taken + "/bin/link"}) {
        EXPECT_EQ(Owner(p), 0u) << p;
    }
    // A version file that came with the download is dropped, so an app cannot state its own
    // version this way.
    EXPECT_FALSE(fs::exists(taken + "/.version"));
    EXPECT_EQ(Owner("/data/elsewhere/victim"), 4321u);
    fs::remove_all(taken);

    // a taken directory others could reach is not used
    fs::create_directories(dir);
    ASSERT_FALSE(files::WriteFile(dir + "/app.yaml", "name: demo\n", 0644));
    // One search bit for others is enough for a refusal. The check comes before the move, so the
    // tree is still in its old place afterwards.
    fs::permissions(paths::kAppsTaken, fs::perms::others_exec, fs::perm_options::add);
    EXPECT_EQ(TakeTree(request_).message(), "/data/apps/taken is not root's alone");
    EXPECT_TRUE(fs::exists(dir + "/app.yaml"));
    fs::permissions(paths::kAppsTaken, fs::perms::owner_all);
    fs::remove_all(dir);

    // refused, and nothing is left taken: a link out of the tree, a file with a second name
    // the download user could still write through
    fs::create_directories(dir + "/bin");
    ASSERT_FALSE(files::WriteFile(dir + "/app.yaml", "name: demo\n", 0644));
    // The link leads out of the tree to a file of another user, whose owner must stay as it was.
    fs::create_symlink("/data/elsewhere/victim", dir + "/bin/link");
    EXPECT_EQ(TakeTree(request_).message(), "link \"bin/link\": a link to an absolute path");
    EXPECT_FALSE(fs::exists(taken));
    EXPECT_EQ(Owner("/data/elsewhere/victim"), 4321u);
    fs::create_directories(dir);
    ASSERT_FALSE(files::WriteFile(dir + "/app.yaml", "name: demo\n", 0644));
    // The second name lies outside the app directory, so moving that directory away would leave a
    // path to the same file contents.
    fs::create_hard_link(dir + "/app.yaml", "/data/apps/extract/uuid-1/second-name");
    EXPECT_EQ(TakeTree(request_).message(), "\"app.yaml\": a file with more than one name");
    EXPECT_FALSE(fs::exists(taken));
    fs::remove("/data/apps/extract/uuid-1/second-name");

    // a device directory or app directory swapped for a link is refused
    fs::remove_all("/data/apps/extract/uuid-1");
    fs::create_directories("/data/elsewhere/demo");
    // The link's target looks like a proper unpacked app, app.yaml included, so the refusal must
    // come from the link and not from something missing behind it.
    ASSERT_FALSE(files::WriteFile("/data/elsewhere/demo/app.yaml", "x", 0644));
    fs::create_directory_symlink("/data/elsewhere", "/data/apps/extract/uuid-1");
    EXPECT_EQ(TakeTree(request_).message(), "/data/apps/extract/uuid-1 is not a directory");
    fs::remove("/data/apps/extract/uuid-1");
    fs::create_directories("/data/apps/extract/uuid-1");
    fs::create_directory_symlink("/data/elsewhere/demo", dir);
    EXPECT_EQ(TakeTree(request_).message(), dir + " is not a directory");
    EXPECT_TRUE(fs::exists("/data/elsewhere/demo/app.yaml"));
    // Removes the link and leaves its target, so a real but empty directory can take its place for
    // the last case.
    fs::remove(dir);
    fs::create_directories(dir);
    EXPECT_EQ(TakeTree(request_).message(), "app.yaml not found after unpacking");
    EXPECT_FALSE(fs::exists(taken));
}

TEST_F(DownloadFilesTest, RemoveLeftoversClearsOnlyThisAppsTraces) {
    for (const char* d :
         {"/data/apps/extract/uuid-1/demo/sub", "/data/apps/extract/uuid-1/.demo~a1b2c3",
          "/data/apps/extract/uuid-1/other", "/data/apps/extract/uuid-1/.other~a1b2c3",
          "/data/apps/extract/uuid-1/demo2"}) {
        // "demo2" begins with the app's name and must stay, so matching on a bare prefix would
        // remove too much. ".demo~a1b2c3" belongs to this app and goes.
        fs::create_directories(d);
    }
    ASSERT_FALSE(files::WriteFile(DownloadFile(request_), "x", 0600));
    ASSERT_FALSE(files::WriteFile(kFailureFile, "x", 0600));
    RemoveLeftovers(request_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("/data/apps/extract/uuid-1")) {
        left.push_back(e.path().filename());
    }
    // A directory is listed in no fixed order, so sort before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".other~a1b2c3", "demo2", "other"}));
    EXPECT_FALSE(files::Exists(DownloadFile(request_)));
    EXPECT_FALSE(files::Exists(kFailureFile));

    // never through a device directory swapped for a link
    fs::remove_all("/data/apps/extract/uuid-1");
    // The directory behind the link has the app's name, so it would be deleted if the link were
    // followed.
    fs::create_directories("/data/elsewhere/demo");
    fs::create_directory_symlink("/data/elsewhere", "/data/apps/extract/uuid-1");
    RemoveLeftovers(request_);
    EXPECT_TRUE(files::Exists("/data/elsewhere/demo"));
}

}  // namespace
}  // namespace kelposmgr::download::testing
