/*
 * Checks how an app's configuration, manifest and volumes become systemd units and environment
 * files. The text tests compare generated text and error messages for small inputs. The file tests
 * run in the sandbox with scripted answers from systemd-escape: mounts are generated first, since
 * the service names them, then the service, while stopping and deleting work from the backups kept
 * under the app root. An Error is true on failure and an Expected is true on success, so
 * EXPECT_FALSE on a call that returns an Error means that it succeeded.
 */
#include "actions/app_units.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "actions_fixture.hpp"
#include "system/appstore.hpp"

namespace kelposmgr::manageractions::testing {
namespace {

namespace fs = std::filesystem;
using kelposmgr::testing::Calls;
using kelposmgr::testing::ScriptProgram;
using ::testing::ElementsAre;

// Fills just the eight fields that kSystemLines and kSystemFile show, each with its own value, so
// that two swapped fields would show in the compared text.
kelpos::APIKelpOSConfig UnitConfig() {
    kelpos::APIKelpOSConfig config;
    config.Api_Project_OS = "debian";
    config.Api_Project_Id = "project-1";
    config.Api_Project_M2M_Id = "m2m-project";
    config.Api_Device_UUID = "uuid-1";
    config.Api_Device_Network_UUID = "net-1";
    config.Api_Device_M2M_UUID = "m2m-1";
    config.Api_Device_Public_UUID = "public-1";
    config.Api_Device_Name = "device-1";
    return config;
}

constexpr const char* kSystemLines =
    "Environment=API_PROJECT_OS=debian\n"
    "Environment=API_PROJECT_ID=project-1\n"
    "Environment=API_PROJECT_M2M_ID=m2m-project\n"
    "Environment=API_DEVICE_UUID=uuid-1\n"
    "Environment=API_DEVICE_NETWORK_UUID=net-1\n"
    "Environment=API_DEVICE_M2M_UUID=m2m-1\n"
    "Environment=API_DEVICE_PUBLIC_UUID=public-1\n"
    "Environment=API_DEVICE_NAME=device-1\n";
// Starts with a newline and ends without one: after "PORT=80\n" it leaves a blank line between the
// app's variables and these, and with no variables the file begins with an empty line.
constexpr const char* kSystemFile =
    "\nAPI_PROJECT_OS=debian\nAPI_PROJECT_ID=project-1\nAPI_PROJECT_M2M_ID=m2m-project"
    "\nAPI_DEVICE_UUID=uuid-1\nAPI_DEVICE_NETWORK_UUID=net-1\nAPI_DEVICE_M2M_UUID=m2m-1"
    "\nAPI_DEVICE_PUBLIC_UUID=public-1\nAPI_DEVICE_NAME=device-1";

TEST(AppUnitsText, EnvironmentLinesAndStateFile) {
    // One call gives both expected texts: unit_lines goes into the service unit, file into the
    // slot's .environment.
    struct Case {
        const char* what;
        tavrikapps::StringMap project, device, job, unit_env;
        std::vector<std::string> env_files;
        std::string unit_lines;
        std::string file;
    };
    const std::string sys = kSystemLines;
    // The unit's blocks have a set order: project and device variables, a blank line, the job's
    // variables, the system lines, then the unit's files and own variables. Names are sorted
    // within each map only, so the project's B=1 stands before the device's A=2. A reserved name
    // such as API_DEVICE_UUID is dropped, whereas API_PROJECT_M2M_ID=mine is kept; the system line
    // follows it, and systemd lets the later assignment win.
    const Case cases[] = {
        {"no variables", {}, {}, {}, {}, {}, "\n" + sys + "\n", kSystemFile},
        {"reserved names left out, API_PROJECT_M2M_ID written twice",
         {{"API_DEVICE_UUID", "evil"}, {"API_PROJECT_M2M_ID", "mine"}, {"PORT", "80"}},
         {{"API_DEVICE_NAME", "evil"}},
         {{"API_PROJECT_OS", "evil"}, {"MODE", "x"}},
         {},
         {},
         "Environment=\"API_PROJECT_M2M_ID=mine\"\nEnvironment=\"PORT=80\"\n\n"
         "Environment=\"MODE=x\"\n" +
             sys + "\n",
         std::string("API_PROJECT_M2M_ID=mine\nPORT=80\nMODE=x\n") + kSystemFile},
        {"device after project variables",
         {{"B", "1"}},
         {{"A", "2"}},
         {},
         {},
         {},
         "Environment=\"B=1\"\nEnvironment=\"A=2\"\n\n" + sys + "\n",
         std::string("B=1\nA=2\n") + kSystemFile},
        {"environment files in list order, then the unit's own variables",
         {},
         {},
         {},
         {{"LEVEL", "debug"}, {"API_DEVICE_UUID", "x"}},
         {"conf/b.env", "a.env", "100%.env"},
         "\n" + sys +
             "\nEnvironmentFile=/data/apps/store/demo/B/conf/b.env\n"
             "EnvironmentFile=/data/apps/store/demo/B/a.env\n"
             "EnvironmentFile=/data/apps/store/demo/B/100%%.env\n\n" +
             "Environment=\"LEVEL=debug\"\n\n",
         kSystemFile},
        {"values reach systemd as values",
         {},
         {},
         {{"Q", "say \"hi\" \\ 100% $HOME"}, {"PAD", " x "}, {"QUOTED", "\"v\""}},
         {},
         {},
         "\nEnvironment=\"PAD= x \"\nEnvironment=\"Q=say \\\"hi\\\" \\\\ 100%% $HOME\"\n"
         "Environment=\"QUOTED=\\\"v\\\"\"\n" +
             sys + "\n",
         std::string("PAD=\" x \"\nQ=say \"hi\" \\ 100% $HOME\nQUOTED=\"\"v\"\"\n") + kSystemFile},
    };
    for (const auto& c : cases) {
        auto config = UnitConfig();
        config.Api_Project_Env_Vars = c.project;
        config.Api_Device_Env_Vars = c.device;
        APIApp app;
        app.Api_Project_App_Env_Vars = c.job;
        TavrikCommand command;
        command.Environment = c.unit_env;
        command.Environment_files = c.env_files;
        // The two texts escape the same value differently. In a unit systemd expands % and reads
        // quotes and backslashes, so 100% becomes 100%% and quotes get a backslash, while $ stays
        // because Environment= does not expand it. In the file, " x " and "v" are wrapped in
        // quotes for their outer spaces and outer quotes, but the inner quotes of say "hi" stay
        // bare. The unit's own variables and files appear in the unit alone.
        const auto env = ServiceEnvironmentText(config, "/data/apps/store/demo/B/", app, command);
        EXPECT_EQ(env.unit_lines, c.unit_lines) << c.what;
        EXPECT_EQ(env.environment_file, c.file) << c.what;
    }
}

TEST(AppUnitsText, SystemValuesStayUnquotedUnlessTheyMustNot) {
    auto config = UnitConfig();
    config.Api_Device_Name = "my device";
    // A % in a system value has to be doubled too, or systemd would read it as the start of a
    // specifier. The space in the device name makes the whole assignment quoted, since it would
    // otherwise split in two; the file takes the name as it is.
    config.Api_Project_OS = "50%";
    const auto env = ServiceEnvironmentText(config, "/data/apps/store/demo/A", {}, {});
    EXPECT_THAT(env.unit_lines, ::testing::HasSubstr("Environment=API_PROJECT_OS=50%%\n"));
    EXPECT_THAT(env.unit_lines,
                ::testing::HasSubstr("Environment=\"API_DEVICE_NAME=my device\"\n"));
    EXPECT_TRUE(env.environment_file.ends_with("\nAPI_DEVICE_NAME=my device"));
}

// Commands run below RootDirectory, so the relative bin/web becomes /bin/web, and StartCommand
// becomes ExecStartPre, which runs before Command. Each mount gets two lines because Requires
// alone sets no order in systemd; After makes the service wait for the mount. Without mounts and
// extra commands those lines are left out.
TEST(AppUnitsText, ServiceUnitForDeployAndStart) {
    AppVolumes mounts;
    mounts["a.mount"].UnitShortName = "a.mount";
    mounts["b.mount"].UnitShortName = "b.mount";
    TavrikCommand full;
    full.Command = "bin/web --port 80";
    full.StartCommand = "/bin/prepare";
    full.StopCommand = "bin/stop";
    TavrikCommand bare;
    bare.Command = "/bin/web";
    EXPECT_EQ(ServiceUnitText("/data/apps/store/demo/B/", "web", full, mounts, "<ENV>\n"),
              "[Unit]\nDescription=web\nRequires=a.mount\nAfter=a.mount\nRequires=b.mount\n"
              "After=b.mount\n\n[Service]\n<ENV>\n\nRootDirectory=/data/apps/store/demo/B/\n"
              "ExecStartPre=/bin/prepare\nExecStart=/bin/web --port 80\nExecStop=/bin/stop\n\n"
              "[Install]\nWantedBy=multi-user.target\n");
    EXPECT_EQ(
        ServiceUnitText("/data/apps/store/demo/A", "web", bare, {}, "<ENV>\n"),
        "[Unit]\nDescription=web\n\n[Service]\n<ENV>\n\nRootDirectory=/data/apps/store/demo/A\n"
        "ExecStart=/bin/web\n\n[Install]\nWantedBy=multi-user.target\n");
}

TEST(AppUnitsText, MountUnitAndRecordText) {
    App_Volume v = managersystem::DefaultAppVolumes().at("/run");
    v.UnitShortName = "data-apps-store-demo-B-run.mount";
    v.UnitPathName = "/etc/systemd/system/data-apps-store-demo-B-run.mount";
    v.Where = "/data/apps/store/demo/B/run";
    v.Description = "web run mount";
    EXPECT_EQ(MountUnitText(v),
              "# Generated /etc/systemd/system/data-apps-store-demo-B-run.mount\n[Unit]\n"
              "Description=web run mount\n[Mount]\nWhat=tmpfs\nWhere=/data/apps/store/demo/B/run\n"
              "Type=tmpfs\nOptions=rw,nosuid,noexec,mode=755\n");
    // Fields are joined by single spaces with no mark for an empty one, so the two spaces before
    // the first tmpfs stand round an empty field.
    EXPECT_EQ(
        VolumeText(v),
        "{data-apps-store-demo-B-run.mount /etc/systemd/system/data-apps-store-demo-B-run.mount "
        "web run mount  tmpfs /data/apps/store/demo/B/run tmpfs rw,nosuid,noexec,mode=755}");
    EXPECT_EQ(managersystem::DefaultAppVolumes().size(), 5u);
}

TEST(AppUnitsText, EnvironmentChecks) {
    struct Case {
        tavrikapps::StringMap job;
        tavrikapps::StringMap unit_env;
        std::string device_name;
        std::string error;
    };
    // An empty error means the input is accepted. A tab passes, but a newline would end the
    // Environment= line and let Injected=1 stand as a line of its own. Job variables and a
    // manifest unit's variables go through the same name rule.
    const Case cases[] = {
        {{{"GOOD_1", "a\tb % \" \\ $x"}}, {}, "device-1", ""},
        {{{"1BAD", "x"}}, {}, "device-1", "environment variable name not valid"},
        {{{"A B", "x"}}, {}, "device-1", "environment variable name not valid"},
        {{{"A=B", "x"}}, {}, "device-1", "environment variable name not valid"},
        {{{"", "x"}}, {}, "device-1", "environment variable name not valid"},
        {{{"A", "line\nInjected=1"}},
         {},
         "device-1",
         "environment variable 'A' has a control character in its value"},
        {{}, {{"U-NIT", "x"}}, "device-1", "environment variable name not valid"},
        {{}, {}, "dev\rice", "a device configuration value has a control character"},
    };
    for (const auto& c : cases) {
        auto config = UnitConfig();
        config.Api_Device_Name = c.device_name;
        APIApp app;
        app.Api_Project_App_Env_Vars = c.job;
        TavrikApp manifest;
        manifest.Apps["web"].Environment = c.unit_env;
        EXPECT_EQ(CheckAppEnvironment(config, app, manifest).message(), c.error);
    }
}

TEST(AppUnitsText, EnvironmentFileNamesStayInsideTheSlot) {
    // Only a whole component equal to ".." climbs, so ..env and a..b/.env are accepted, as is a
    // space inside a name.
    for (const char* good : {"app.env", "conf/app.env", "..env", "a..b/.env", "my env"}) {
        EXPECT_FALSE(CheckEnvironmentFileName(good)) << good;
    }
    // Empty and "." components are refused even where the path would stay inside. In a unit file a
    // backslash at the end would join the next line to this one, and a space at the end of the
    // line would be lost.
    for (const char* bad : {"", "/etc/app.env", "../app.env", "conf/../../x", "..", ".",
                            "./app.env", "conf//app.env", "conf/", "app.env ", " app.env",
                            "app.env\\", "a\nb"}) {
        EXPECT_EQ(CheckEnvironmentFileName(bad).message(),
                  fmt::format("environment file '{}' is not a relative path inside the app", bad))
            << bad;
    }
    // the names of every unit are checked with the variables, before anything is written
    TavrikApp manifest;
    manifest.Apps["web"].Environment_files = {"ok.env", "../../../etc/shadow"};
    EXPECT_EQ(CheckAppEnvironment(UnitConfig(), {}, manifest).message(),
              "environment file '../../../etc/shadow' is not a relative path inside the app");
}

TEST(AppUnitsText, AppRootOfSlotsAndLinks) {
    // The last component goes whether or not a slash follows it. A plain parent path of demo/B/
    // would be demo/B, so the form with the slash needs a case of its own.
    EXPECT_EQ(AppRootOf("/data/apps/store/demo/B/"), "/data/apps/store/demo");
    EXPECT_EQ(AppRootOf("/data/apps/store/demo/A"), "/data/apps/store/demo");
    EXPECT_EQ(AppRootOf("/data/apps/store/demo/.###current"), "/data/apps/store/demo");
}

// Files in the sandbox, with systemd-escape, systemctl and umount as fakes.
class AppUnitsFiles : public ActionsTest {
  protected:
    static constexpr const char* kSlot = "/data/apps/store/demo/B/";
    static constexpr const char* kRoot = "/data/apps/store/demo";

    void SetUp() override {
        ActionsTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(kSlot);
        for (const auto& [point, v] : managersystem::DefaultAppVolumes()) {
            std::string escaped = "data-apps-store-demo-B" + point + ".mount\n";
            // The 7 characters left alone are ".mount" and the newline. For /dev/shm,
            // data-apps-store-demo-B/dev/shm.mount becomes data-apps-store-demo-B-dev-shm.mount.
            std::replace(escaped.begin(), escaped.end() - 7, '/', '-');
            // The slot's last slash and the point's first one meet, so the argument is scripted
            // with a double slash, as in /data/apps/store/demo/B//tmp.
            ScriptProgram("systemd-escape", {"-p", "--suffix", "mount", std::string(kSlot) + point},
                          escaped, 0);
        }
    }
};

TEST_F(AppUnitsFiles, MountsAndServiceWrittenWithBackupsAndModes) {
    TavrikCommand command;
    command.Command = "bin/web";
    ::testing::internal::CaptureStdout();
    auto mounts =
        GenerateSystemdVolumeMounts(kSlot, "web", command, managersystem::DefaultAppVolumes());
    ASSERT_TRUE(mounts) << mounts.error().message();
    ASSERT_EQ(mounts->size(), 5u);
    const auto config = UnitConfig();
    EXPECT_FALSE(GenerateSystemdService(config, kSlot, {}, "web", command, *mounts));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(printed, ::testing::HasSubstr(
                             "Generating unit:\n{data-apps-store-demo-B-tmp.mount "
                             "/etc/systemd/system/data-apps-store-demo-B-tmp.mount web tmp mount "
                             " tmpfs /data/apps/store/demo/B/tmp tmpfs rw}\n"));
    EXPECT_THAT(printed,
                ::testing::HasSubstr("Backup unit 'data-apps-store-demo-B-tmp.mount' saved to: "
                                     "/data/apps/store/demo/.metamount/systemd/"
                                     "data-apps-store-demo-B-tmp.mount\n"));

    const std::string tmp_unit = "/etc/systemd/system/data-apps-store-demo-B-tmp.mount";
    EXPECT_EQ(Read(tmp_unit), "# Generated " + tmp_unit +
                                  "\n[Unit]\nDescription=web tmp mount\n[Mount]\nWhat=tmpfs\n"
                                  "Where=/data/apps/store/demo/B/tmp\nType=tmpfs\nOptions=rw\n");
    EXPECT_EQ(Read(std::string(kRoot) + "/.metamount/systemd/data-apps-store-demo-B-tmp.mount"),
              Read(tmp_unit));
    EXPECT_EQ(Mode(tmp_unit), 0640u);
    EXPECT_EQ(Mode(std::string(kRoot) + "/.metamount/systemd"), 0755u);
    for (const char* point : {"dev", "dev/shm", "dev/mqueue", "tmp", "run"}) {
        EXPECT_TRUE(fs::is_directory(std::string(kSlot) + point)) << point;
    }

    const std::string service = Read("/etc/systemd/system/web.service");
    // Unit and backup are compared only with each other here; the substring checks below make sure
    // that they hold real text, since two missing files would compare equal.
    EXPECT_EQ(service, Read(std::string(kRoot) + "/.metafiles/systemd/web.service"));
    EXPECT_EQ(Mode("/etc/systemd/system/web.service"), 0640u);
    for (const auto& [name, v] : *mounts) {
        EXPECT_THAT(service, ::testing::HasSubstr("Requires=" + name + "\nAfter=" + name + "\n"));
    }
    EXPECT_THAT(service, ::testing::HasSubstr("RootDirectory=/data/apps/store/demo/B/\n"));
    EXPECT_EQ(Read(std::string(kSlot) + ".environment"), kSystemFile);
    EXPECT_EQ(Mode(std::string(kSlot) + ".environment"), 0644u);
}

TEST_F(AppUnitsFiles, EnvironmentReadsBackToTheSameValues) {
    auto config = UnitConfig();
    config.Api_Device_Name = " spaced ";
    APIApp app;
    // Each value is one that a plain INI reader could change, by stripping outer quotes or spaces
    // or by taking # or ; as the start of a comment. "quoted" is written inside a second pair of
    // quotes, so removing one pair gives the value back.
    app.Api_Project_App_Env_Vars = {
        {"Q", "\"quoted\""}, {"HASH", "#; not a comment"}, {"PCT", "100% $HOME"}, {"PAD", "\tx "}};
    TavrikCommand command;
    command.Command = "/bin/web";
    ASSERT_FALSE(GenerateSystemdService(config, kSlot, app, "web", command, {}));
    auto env = managersystem::ReadAppEnvironment(kSlot);
    ASSERT_TRUE(env) << env.error().message();
    for (const auto& [name, value] : app.Api_Project_App_Env_Vars) {
        EXPECT_EQ(env->at(name), value) << name;
    }
    EXPECT_EQ(env->at("API_DEVICE_NAME"), " spaced ");
}

TEST_F(AppUnitsFiles, EnvironmentFilesResolveInsideTheSlot) {
    const std::string slot = kSlot;
    fs::create_directories(slot + "conf");
    fs::create_directories(std::string(kRoot) + "/A");
    Write(slot + "conf/app.env", "A=1\n");
    fs::create_directory_symlink("conf", slot + "inside");
    fs::create_directory_symlink("/etc", slot + "out");
    fs::create_directory_symlink("../A", slot + "sibling");
    fs::create_symlink("/etc/passwd", slot + "conf/host.env");
    fs::create_symlink("nowhere.env", slot + "dangling.env");
    struct Case {
        const char* name;
        std::string path;  // empty: refused with error
        std::string error;
    };
    // An accepted path keeps the name as written: inside/app.env is not turned into conf/app.env.
    // A plain name that does not exist passes, but a link whose target does not exist is refused
    // with the same message as one that leads out. The other slot counts as outside, though it
    // belongs to the same app.
    const Case cases[] = {
        {"conf/app.env", "/data/apps/store/demo/B/conf/app.env", ""},
        {"inside/app.env", "/data/apps/store/demo/B/inside/app.env", ""},
        {"missing/app.env", "/data/apps/store/demo/B/missing/app.env", ""},
        {"out/passwd", "", "environment file 'out/passwd' leads out of the app's slot"},
        {"sibling/x.env", "", "environment file 'sibling/x.env' leads out of the app's slot"},
        {"conf/host.env", "", "environment file 'conf/host.env' leads out of the app's slot"},
        {"dangling.env", "", "environment file 'dangling.env' leads out of the app's slot"},
        {"../A/x.env", "",
         "environment file '../A/x.env' is not a relative path inside the app"},
    };
    for (const auto& c : cases) {
        // With or without the slot's last slash, the path must come out the same, with one slash
        // before the name.
        for (const std::string& form : {slot, slot.substr(0, slot.size() - 1)}) {
            auto path = EnvironmentFilePath(form, c.name);
            EXPECT_EQ(path.value_or(""), c.path) << c.name << " in " << form;
            EXPECT_EQ(path ? "" : path.error().message(), c.error) << c.name << " in " << form;
        }
    }
    TavrikApp manifest;
    manifest.Apps["a"].Environment_files = {"conf/app.env"};
    // Unit a and the first file of b pass, so the error shows that the check reaches the later
    // names; once b is gone the whole manifest is accepted.
    manifest.Apps["b"].Environment_files = {"inside/app.env", "out/passwd"};
    EXPECT_EQ(CheckEnvironmentFiles(manifest, kSlot).message(),
              "environment file 'out/passwd' leads out of the app's slot");
    manifest.Apps.erase("b");
    EXPECT_FALSE(CheckEnvironmentFiles(manifest, kSlot));
}

TEST_F(AppUnitsFiles, UnusableEscapeOutputLeavesTheMountOut) {
    // Replaces the answers SetUp scripted for two of the five volumes: an empty name here, and
    // below one whose slashes would lead out of the unit directory, as
    // /etc/systemd/system/../../../etc/passwd is /etc/passwd.
    ScriptProgram("systemd-escape", {"-p", "--suffix", "mount", std::string(kSlot) + "/tmp"}, "",
                  0);
    ScriptProgram("systemd-escape", {"-p", "--suffix", "mount", std::string(kSlot) + "/run"},
                  "../../../etc/passwd\n", 0);
    auto mounts = GenerateSystemdVolumeMounts(kSlot, "web", {}, managersystem::DefaultAppVolumes());
    ASSERT_TRUE(mounts);
    // An unusable name drops its volume without failing the call, so 5 - 2 = 3 mounts remain.
    EXPECT_EQ(mounts->size(), 3u);
    EXPECT_FALSE(files::Exists("/etc/passwd.mount"));
}

TEST_F(AppUnitsFiles, StopAndDeleteMountsFromTheBackups) {
    const std::string backups = std::string(kRoot) + "/.metamount/systemd/";
    fs::create_directories(backups);
    // Written before a.mount to show that units are stopped in name order. a.mount has no Where,
    // so it is stopped with nothing to unmount.
    Write(backups + "b.mount", "[Unit]\n[Mount]\nWhere=/data/apps/store/demo/B/tmp\n");
    Write(backups + "a.mount", "[Mount]\nWhat=tmpfs\n");
    // a real mount in the slot, and one outside that a planted link leads to
    Write(backups + "c.mount", "[Mount]\nWhere=/data/apps/store/demo/B/run\n");
    fs::create_directories("/data/apps/store/demo/B/tmp");
    fs::create_directories("/data/outside");
    ASSERT_EQ(::mount("none", "/data/apps/store/demo/B/tmp", "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(::mount("none", "/data/outside", "tmpfs", 0, nullptr), 0);
    fs::create_directory_symlink("/data/outside", "/data/apps/store/demo/B/run");
    auto mounted = [](const std::string& point) {
        auto info = files::ReadFile("/proc/self/mountinfo");
        // The spaces round the point match a whole field, so a longer path that starts the same is
        // not taken for it. An unreadable mountinfo counts as not mounted.
        return info && info->find(" " + point + " ") != std::string::npos;
    };
    Write(backups + "-H.mount", "[Mount]\nWhere=/x\n");  // never an option to systemctl
    Write("/etc/systemd/system/a.mount", "");
    Write("/etc/systemd/system/b.mount", "");
    Write("/etc/systemd/system/c.mount", "");
    ::testing::internal::CaptureStdout();
    // The link .###current is not created in this test; its path serves only to find the app root
    // and the backups below it.
    EXPECT_FALSE(StopSystemdVolumes("/data/apps/store/demo/.###current"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Stopping unit a.mount\nStopping unit b.mount\nStopping unit c.mount\n");
    // unmounted by the service itself, beneath the app root and never through a link
    EXPECT_EQ(kelposmgr::testing::AllCalls(),
              (std::vector<kelposmgr::testing::Call>{{"systemctl", "stop", "a.mount"},
                                                     {"systemctl", "stop", "b.mount"},
                                                     {"systemctl", "stop", "c.mount"}}));
    // The fake systemctl unmounts nothing, so the tmpfs can only be gone because the tested code
    // unmounted it.
    EXPECT_FALSE(mounted("/data/apps/store/demo/B/tmp"));
    EXPECT_TRUE(mounted("/data/outside"));
    ::umount2("/data/outside", MNT_DETACH);
    // Takes the units out of /etc/systemd/system but leaves the backups, which name the units to
    // delete.
    EXPECT_FALSE(DeleteSystemdMountUnits(kSlot));
    EXPECT_FALSE(files::Exists("/etc/systemd/system/a.mount"));
    EXPECT_FALSE(files::Exists("/etc/systemd/system/b.mount"));
    EXPECT_TRUE(files::Exists(backups + "a.mount"));

    // An app without a backup directory is an error for both calls, not an empty list of units.
    EXPECT_TRUE(StopSystemdVolumes("/data/apps/store/other/A"));
    EXPECT_TRUE(DeleteSystemdMountUnits("/data/apps/store/other/A"));
}

}  // namespace
}  // namespace kelposmgr::manageractions::testing
