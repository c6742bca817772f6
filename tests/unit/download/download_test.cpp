/*
 * Follows a download request from its environment variables to its traces on disk. ReadRequest
 * validates the variables into a DownloadRequest, from which the paths, the JSON jobs for the
 * actions service and the files handled by OwnTree and RemoveLeftovers are derived.
 * GoodEnvironment is the accepted baseline, used as it is or with one variable changed. The file
 * tests delete and rebuild /data/apps and /data/elsewhere, and they need root because they give
 * files to another user and expect them back as uid 0.
 */
#include "download/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.hpp"
#include "common/json.hpp"

namespace kelposmgr::download::testing {
namespace {

namespace fs = std::filesystem;

// Returns a new map on each call, so a variable changed by one case does not leak into the next.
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
        auto env = GoodEnvironment();
        env[c.name] = c.value;
        DownloadRequest r;
        // A request that is accepted has an empty error message, so one comparison serves both
        // outcomes.
        EXPECT_EQ(ReadRequest(env, r).message(), c.message);
    }
}

TEST(DownloadJobsTest, JobsPostedToTheActionsService) {
    DownloadRequest request;
    ASSERT_FALSE(ReadRequest(GoodEnvironment(), request));
    // The text is compared whole, so key order matters, as do the nested objects that are written
    // even when empty.
    EXPECT_EQ(*json::Marshal(LocalDeployJob(request)),
              R"({"API_PROJECT_ACTION_ID":42,"API_PROJECT_ACTION":"local-deploy-app",)"
              R"("API_DEVICE_UUID":"uuid-1","API_DEVICE_SYSTEM_SETTINGS":{"SYSTEM_NETWORK":)"
              R"({"WIFI":{}}},"API_PROJECT_APP_NAME":"demo","API_PROJECT_APP_FORMAT":"compressed",)"
              R"("API_PROJECT_APP_URL":"https://files.example.com/demo.tar.gz",)"
              R"("API_PROJECT_ACTION_PROGRESS":{}})");
    // Unlike the deploy job, the feedback carries no device identifier, format or URL. The reason
    // is placed after "Error: Deploy App 'demo': " in the message.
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
    // /data/elsewhere lies outside the app tree and serves as a target for links. ReadRequest
    // fills request_ here, so the tests can derive their paths from it at once.
    void SetUp() override {
        std::error_code ec;
        fs::remove_all("/data/apps", ec);
        fs::remove_all("/data/elsewhere", ec);
        fs::create_directories("/data/apps/download");
        fs::create_directories("/data/apps/extract/uuid-1");
        ASSERT_FALSE(ReadRequest(GoodEnvironment(), request_));
    }
    // lstat reports the owner of a link itself; stat would report that of its target and hide the
    // difference the ownership test looks for.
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
    // The trailing line break is dropped, while an inner one and the escape byte each become a
    // space, so no terminal control sequence remains. A text one byte over the limit gives no
    // reason at all; it is not cut short.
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
    // The file was unlinked after the last case, so this checks that a missing file also gives an
    // empty reason.
    EXPECT_EQ(ReadFailureReason(), "");
    // a link planted in its place is not followed
    fs::create_symlink("/etc/hostname", kFailureFile);
    EXPECT_EQ(ReadFailureReason(), "");
}

TEST_F(DownloadFilesTest, OwnTreeMakesEverythingRootsWithoutFollowingLinks) {
    const std::string dir = ExtractDir(request_);
    fs::create_directories(dir + "/bin");
    fs::create_directories("/data/elsewhere");
    ASSERT_FALSE(files::WriteFile(dir + "/app.yaml", "name: demo\n", 0644));
    ASSERT_FALSE(files::WriteFile(dir + "/bin/web", "x", 0755));
    ASSERT_FALSE(files::WriteFile("/data/elsewhere/victim", "x", 0644));
    // The link sits inside the app but leads to a file outside it, so following it would change
    // the victim's owner.
    fs::create_symlink("/data/elsewhere/victim", dir + "/bin/link");
    for (const auto& p : {dir, dir + "/app.yaml", dir + "/bin", dir + "/bin/web", dir + "/bin/link",
                          std::string("/data/elsewhere/victim")}) {
        // lchown changes the link itself. Starting from uid 4321 everywhere means that an owner of
        // 0 later on can come only from OwnTree.
        ASSERT_EQ(::lchown(p.c_str(), 4321, 4321), 0) << p;
    }
    ASSERT_FALSE(OwnTree(dir));
    for (const auto& p :
         {dir, dir + "/app.yaml", dir + "/bin", dir + "/bin/web", dir + "/bin/link"}) {
        EXPECT_EQ(Owner(p), 0u) << p;
    }
    // The link was handed to root above, yet its target keeps its owner: this pair of checks shows
    // that the link was not followed.
    EXPECT_EQ(Owner("/data/elsewhere/victim"), 4321u);

    // a device directory or app directory swapped for a link is refused
    fs::remove_all("/data/apps/extract/uuid-1");
    // Seen through the link, this looks like a complete app with its app.yaml, so the refusal must
    // come from the link and not from a missing file.
    fs::create_directories("/data/elsewhere/demo");
    ASSERT_FALSE(files::WriteFile("/data/elsewhere/demo/app.yaml", "x", 0644));
    fs::create_directory_symlink("/data/elsewhere", "/data/apps/extract/uuid-1");
    EXPECT_EQ(OwnTree(dir).message(), "/data/apps/extract/uuid-1 is not a directory");
    // Removes the link and not the directory behind it. The device directory is then real again
    // and the app directory becomes the link, so the second level is checked on its own.
    fs::remove("/data/apps/extract/uuid-1");
    fs::create_directories("/data/apps/extract/uuid-1");
    fs::create_directory_symlink("/data/elsewhere/demo", dir);
    EXPECT_EQ(OwnTree(dir).message(), dir + " is not a directory");
    fs::remove(dir);
    // Both levels are now real directories, which leaves the missing app.yaml as the remaining
    // reason to refuse.
    fs::create_directories(dir);
    EXPECT_EQ(OwnTree(dir).message(), "app.yaml not found after unpacking");
}

TEST_F(DownloadFilesTest, RemoveLeftoversClearsOnlyThisAppsTraces) {
    // The app's own traces are "demo" and names of the form ".demo~" plus a suffix. "demo2" shares
    // the prefix and must survive, so a plain prefix match would delete too much.
    for (const char* d :
         {"/data/apps/extract/uuid-1/demo/sub", "/data/apps/extract/uuid-1/.demo~a1b2c3",
          "/data/apps/extract/uuid-1/other", "/data/apps/extract/uuid-1/.other~a1b2c3",
          "/data/apps/extract/uuid-1/demo2"}) {
        fs::create_directories(d);
    }
    ASSERT_FALSE(files::WriteFile(DownloadFile(request_), "x", 0600));
    ASSERT_FALSE(files::WriteFile(kFailureFile, "x", 0600));
    RemoveLeftovers(request_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("/data/apps/extract/uuid-1")) {
        left.push_back(e.path().filename());
    }
    // Directory order is unspecified. In byte order the dot sorts before the letters, which puts
    // ".other~a1b2c3" first.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".other~a1b2c3", "demo2", "other"}));
    EXPECT_FALSE(files::Exists(DownloadFile(request_)));
    EXPECT_FALSE(files::Exists(kFailureFile));

    // never through a device directory swapped for a link
    fs::remove_all("/data/apps/extract/uuid-1");
    // Through the link, the app's path uuid-1/demo would resolve to this directory, so cleaning up
    // without checking the device directory would delete it.
    fs::create_directories("/data/elsewhere/demo");
    fs::create_directory_symlink("/data/elsewhere", "/data/apps/extract/uuid-1");
    RemoveLeftovers(request_);
    EXPECT_TRUE(files::Exists("/data/elsewhere/demo"));
}

}  // namespace
}  // namespace kelposmgr::download::testing
