#include "actions/apps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "actions_fixture.hpp"
#include "system/appstore.hpp"

namespace kelposmgr::manageractions::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kRoot = "/data/apps/store/demo";
constexpr const char* kLink = "/data/apps/store/demo/.###current";

TEST(AppsText, ValidateUrl) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://example.com/app.tar.gz", true},
        {"https://example.com/", true},
        {"https://example.com", false},
        {"ftp:opaque", false},
        {"relative/path", true},
        {"http://[::1/x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!ValidateUrl(c.url), c.ok) << c.url;
    EXPECT_EQ(ValidateUrl("https://example.com").message(), "Failed Invalid Url No Path");
}

TEST(AppsText, DownloadEnvironmentFile) {
    auto config = DeviceConfig();
    config.Api_Device_Network_UUID = "net-1";
    APIActionDeviceJob job;
    job.Api_Project_App_Name = "demo";
    job.Api_Project_App_Url = "https://example.com/demo.tgz";
    job.Api_Project_App_Format = "compressed";
    auto text = DownloadEnvironmentText(config, job);
    ASSERT_TRUE(text);
    // The action id is written as 0 although the job did not set it, and the last line has no line
    // end.
    EXPECT_EQ(
        *text,
        "KELPOS_MODE=APP\nAPI_PROJECT_ACTION_ID=0\nAPI_PROJECT_APP_NAME=demo\n"
        "API_PROJECT_APP_URL=https://example.com/demo.tgz\nAPI_PROJECT_APP_FORMAT=compressed\n"
        "API_DEVICE_UUID=uuid-1\nAPI_DEVICE_NAME=device-1\nAPI_DEVICE_NETWORK_UUID=net-1\n"
        "API_DEVICE_M2M_UUID=m2m-1\nAPI_DEVICE_PUBLIC_UUID=public-1");

    // a line end would add a variable the download unit then reads
    auto bad_job = job;
    bad_job.Api_Project_App_Url = "https://x/y\nKELPOS_MODE=OTHER";
    // The message names the variable and leaves out its value.
    EXPECT_EQ(DownloadEnvironmentText(config, bad_job).error().message(),
              "refusing a control character in API_PROJECT_APP_URL");
    // Starts again from the good job, so the carriage return is the only reason for the refusal.
    bad_job = job;
    bad_job.Api_Project_App_Name = "demo\r";
    EXPECT_FALSE(DownloadEnvironmentText(config, bad_job));
    // Changed last, because the checks above use the same config and need it to be valid.
    config.Api_Device_Name = "dev\nLD_PRELOAD=/x";
    EXPECT_EQ(DownloadEnvironmentText(config, job).error().message(),
              "refusing a control character in API_DEVICE_NAME");
}

// Actions on one app run in the order their turns were taken; another app is not held up.
TEST(AppsText, TurnsKeepJobOrderPerApp) {
    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<std::thread> threads;
    {
        std::vector<std::shared_ptr<AppTurn>> taken;
        // A turn is taken by the constructor, not by Wait, so the places in line are fixed here as
        // 0 to 4 before a thread exists.
        for (int i = 0; i < 5; ++i) taken.push_back(std::make_shared<AppTurn>("demo"));
        // a turn given up without waiting does not block those after it
        auto abandoned = std::make_unique<AppTurn>("demo");
        auto last = std::make_shared<AppTurn>("demo");
        // Gives up a place between turn 4 and last; without that, last->Wait() below would not
        // return.
        abandoned.reset();
        AppTurn other("other");
        other.Wait();  // not behind "demo"
        // The threads start in reverse, 4 first, so the order 0 to 4 can only come from the turns
        // and not from the order of starting.
        for (int i = 4; i >= 0; --i) {
            // The thread holds its own reference to the turn, which ends when the thread's
            // function is destroyed.
            threads.emplace_back([&, i, turn = taken[i]] {
                turn->Wait();
                std::lock_guard lock(order_mutex);
                order.push_back(i);
            });
            // Drops the vector's reference. If it stayed, turn i would last until the end of the
            // block, the thread behind it would keep waiting and the joins below would hang.
            taken[i].reset();
        }
        for (auto& t : threads) t.join();
        // Returns only when the five turns and the abandoned one are gone.
        last->Wait();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    AppTurn again("demo");
    again.Wait();  // the line was emptied
}

class AppsTest : public ActionsTest {
  protected:
    static void Link(const std::string& target) {
        fs::create_directories(kRoot);
        // Removes the link itself, not its target; creating a link fails if the name is taken. The
        // target need not exist and is stored as given, including a closing slash.
        fs::remove(kLink);
        fs::create_directory_symlink(target, kLink);
    }
    // Only one capture of standard output can be open at a time, so f must not start another.
    static std::string Printed(const std::function<void()>& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(AppsTest, ActiveSlotChoice) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string next, previous;
    };
    // The next slot is the one the link does not name, and A if the link is missing, is a plain
    // file or points elsewhere. The previous path is the link's target as stored, even
    // "/elsewhere", and empty when there is no link to read.
    const Case cases[] = {
        {"first deployment", [] {}, "/data/apps/store/demo/A/", ""},
        {"A active", [] { Link("/data/apps/store/demo/A/"); }, "/data/apps/store/demo/B/",
         "/data/apps/store/demo/A/"},
        {"B active", [] { Link("/data/apps/store/demo/B/"); }, "/data/apps/store/demo/A/",
         "/data/apps/store/demo/B/"},
        {"link to something else", [] { Link("/elsewhere"); }, "/data/apps/store/demo/A/",
         "/elsewhere"},
        {"plain file instead of a link",
         [] {
             fs::create_directories(kRoot);
             ASSERT_FALSE(files::WriteFile(kLink, "x", 0644));
         },
         "/data/apps/store/demo/A/", ""},
    };
    for (const auto& c : cases) {
        // The cases leave links and directories behind, so each starts from an empty sandbox.
        ASSERT_EQ(kelposmgr::testing::ResetSandbox(), "");
        c.prepare();
        SlotPaths slots;
        const std::string printed = Printed([&] { slots = GetActiveAppPath("demo"); });
        EXPECT_EQ(slots.next, c.next) << c.what;
        EXPECT_EQ(slots.previous, c.previous) << c.what;
        EXPECT_EQ(printed, "App: 'demo' Scheduled deployment on path '" + c.next + "'\n");
        EXPECT_EQ(Mode("/data/apps/shared/demo"), 0750u);
        EXPECT_TRUE(fs::is_directory(kRoot));
    }
    {
        // Run once more without a prepared link, because Link creates the app's root itself and
        // with its own mode. Here GetActiveAppPath has to create it, so the mode can be checked.
        ASSERT_EQ(kelposmgr::testing::ResetSandbox(), "");
        Printed([] { GetActiveAppPath("demo"); });
        EXPECT_EQ(Mode(kRoot), 0750u);
    }
}

TEST_F(AppsTest, PreviousDeploymentChoice) {
    fs::create_directories(std::string(kRoot) + "/A");
    Write(std::string(kRoot) + "/A/app.yaml", "name: demo\n");
    // only slot A: no rollback, but the active slot is found
    EXPECT_EQ(ValidateAppPreviousDeployment("demo", false).error().message(),
              "failed APP 'demo' can not find previous deployment\n");
    Link("/data/apps/store/demo/A/");
    // With true the other slot must hold a deployment as well, and B does not exist yet.
    EXPECT_EQ(ValidateAppPreviousDeployment("demo", true).error().message(),
              "failed APP 'demo' can not find previous deployment\n");
    auto found = ValidateAppPreviousDeployment("demo", false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->active, "/data/apps/store/demo/A");
    // The inactive slot is named even though it is missing. Both paths come without the closing
    // slash that the link has.
    EXPECT_EQ(found->inactive, "/data/apps/store/demo/B");

    fs::create_directories(std::string(kRoot) + "/B");
    Write(std::string(kRoot) + "/B/app.yaml", "name: demo\n");
    Link("/data/apps/store/demo/B/");
    found = ValidateAppPreviousDeployment("demo", true);
    ASSERT_TRUE(found);
    // With B active and both slots filled the roles are reversed, and A is the one to go back to.
    EXPECT_EQ(found->inactive, "/data/apps/store/demo/A");

    // Both slots still hold a manifest, but a link to neither of them gives no active slot; a
    // plain file in place of the link gives the same error.
    Link("/data/apps/store/demo/C/");
    EXPECT_EQ(ValidateAppPreviousDeployment("demo", false).error().message(),
              "failed APP 'demo' no active A/B deployment\n");
    fs::remove(kLink);
    Write(kLink, "");
    EXPECT_EQ(ValidateAppPreviousDeployment("demo", false).error().message(),
              "failed APP 'demo' no active A/B deployment\n");
}

TEST_F(AppsTest, SwitchReplacesTheLinkWithTheSlotPathAsGiven) {
    fs::create_directories(kRoot);
    Write(kLink, "a plain file");
    TavrikApp manifest;
    manifest.Name = "demo";
    EXPECT_FALSE(SwitchActiveApp(manifest, "/data/apps/store/demo/B/"));
    EXPECT_EQ(fs::read_symlink(kLink).string(), "/data/apps/store/demo/B/");
    EXPECT_FALSE(SwitchActiveApp(manifest, "/data/apps/store/demo/A/"));
    EXPECT_EQ(fs::read_symlink(kLink).string(), "/data/apps/store/demo/A/");
}

// The extract directory is the download unit's: only a real directory moves into the slot, and
// the slot is root's with mode 0700 whatever it held.
TEST_F(AppsTest, SetupMovesOnlyARealExtractDirectory) {
    const std::string extract = "/data/apps/extract/uuid-1/demo";
    APIApp app;
    app.Api_Device_UUID = "uuid-1";
    app.Api_Project_App_Name = "demo";
    app.Api_Project_App_Format = "fs";
    TavrikApp manifest;
    manifest.Name = "demo";

    // a link planted in place of the extract directory, or above it
    fs::create_directories("/data/victim/inside");
    fs::create_directories("/data/apps/extract/uuid-1");
    fs::create_directory_symlink("/data/victim", extract);
    Printed([&] { EXPECT_FALSE(SetupApp(manifest, app, "deployment")); });
    EXPECT_TRUE(fs::is_directory("/data/victim/inside"));
    EXPECT_FALSE(fs::exists(std::string(kRoot) + "/A"));
    fs::remove(extract);
    fs::remove("/data/apps/extract/uuid-1");
    fs::create_directory_symlink("/data/victim", "/data/apps/extract/uuid-1");
    fs::create_directories("/data/victim/demo");
    Printed([&] { EXPECT_FALSE(SetupApp(manifest, app, "deployment")); });
    EXPECT_TRUE(fs::is_directory("/data/victim/demo"));
    fs::remove("/data/apps/extract/uuid-1");

    // a real one, owned by another user, with a link out of it
    fs::create_directories(extract + "/bin");
    Write(extract + "/app.yaml", "name: demo\n");
    fs::create_symlink("/etc/passwd", extract + "/bin/passwd");
    ASSERT_EQ(::chown(extract.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chown((extract + "/app.yaml").c_str(), 1234, 1234), 0);
    ASSERT_EQ(::lchown((extract + "/bin/passwd").c_str(), 1234, 1234), 0);
    // refused once taken: root would reach outside the app through it later
    Expected<SlotPaths> slots = Fail("not run");
    Printed([&] { slots = SetupApp(manifest, app, "deployment"); });
    ASSERT_FALSE(slots);
    EXPECT_EQ(slots.error().message(), "link \"bin/passwd\": a link to an absolute path");
    EXPECT_FALSE(fs::exists(std::string(kRoot) + "/A"));
    struct stat untouched {};
    ASSERT_EQ(::stat("/etc/passwd", &untouched), 0);
    EXPECT_EQ(untouched.st_uid, 0u);

    // a link that stays inside the app is kept
    fs::create_directories(extract + "/bin");
    Write(extract + "/app.yaml", "name: demo\n");
    fs::create_symlink("../app.yaml", extract + "/bin/passwd");
    ASSERT_EQ(::chown(extract.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chown((extract + "/app.yaml").c_str(), 1234, 1234), 0);
    ASSERT_EQ(::lchown((extract + "/bin/passwd").c_str(), 1234, 1234), 0);
    Printed([&] { slots = SetupApp(manifest, app, "deployment"); });
    ASSERT_TRUE(slots) << slots.error().message();
    EXPECT_EQ(slots->next, "/data/apps/store/demo/A/");
    EXPECT_EQ(manifest.AppFormat, "fs");
    const std::string slot = std::string(kRoot) + "/A";
    EXPECT_EQ(Mode(slot), 0700u);
    EXPECT_EQ(Read(slot + "/.appformat"), "fs");
    EXPECT_FALSE(fs::exists(extract));
    for (const std::string& path : {slot, slot + "/app.yaml", slot + "/bin/passwd"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
    }
    struct stat passwd {};
    ASSERT_EQ(::stat("/etc/passwd", &passwd), 0);
    EXPECT_EQ(passwd.st_uid, 0u);
    EXPECT_FALSE(SetupApp(manifest, app, "upgrade"));
}

// A planted app.yaml never hangs, escapes the slot or exhausts memory.
TEST_F(AppsTest, PlantedManifestsAreRefused) {
    const std::string slot = std::string(kRoot) + "/A";
    fs::create_directories(slot);
    // A complete manifest, so a refusal in the link case is due to the link and not to the
    // content.
    Write("/data/elsewhere.yaml", "name: demo\napps:\n  web:\n    command: /bin/web\n");
    APIApp app;
    app.Api_Project_App_Name = "demo";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // Opening a FIFO for reading blocks while no writer has it open, so reading it like a plain
    // file would hang the test. The large file has 64 << 20 bytes, which is 67108864.
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo((slot + "/app.yaml").c_str(), 0644), 0); }},
        {"link out of the slot",
         [&] { fs::create_symlink("/data/elsewhere.yaml", slot + "/app.yaml"); }},
        {"huge", [&] { Write(slot + "/app.yaml", std::string(64u << 20, 'a')); }},
    };
    for (const auto& c : cases) {
        // Clears what the case before planted; in the first round there is nothing to remove,
        // which is not an error.
        fs::remove(slot + "/app.yaml");
        c.plant();
        auto manifest = StandarizeApp(app, slot);
        ASSERT_FALSE(manifest) << c.what;
        // All three end in the same kind of error as a manifest that can not be found.
        EXPECT_THAT(manifest.error().message(), HasSubstr("Error: can not find app.yaml: "))
            << c.what;
    }
}

}  // namespace
}  // namespace kelposmgr::manageractions::testing
