/*
 * Checks how the running mode is worked out and kept. ReadDeviceRunningMode returns a parsable
 * number from the mode file as it stands; otherwise it derives 1 (unregistered), 2 (unmanaged) or
 * 3 (managed) from the disable marker and the boot configuration, and stores the result for later
 * calls. Derive wraps that call to catch the explanation printed on the way. A stored mode hides
 * later changes, so a test has to remove or spoil the mode file before it can observe a new
 * derivation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/paths.hpp"
#include "config/config.hpp"
#include "sandbox.hpp"

namespace kelposmgr::config {
namespace {

const std::string kMain = paths::kConfigFile;
const std::string kMode = paths::kModeFile;
// An organisation id without ApiUnmanaged is enough for mode 3, which prints nothing.
constexpr const char* kManaged = R"({"API_RESOURCE_ORG_ID": "org-1"})";

class RunningMode : public testing::SandboxTest {
  protected:
    // The mode and what was printed on the way.
    std::pair<int, std::string> Derive() {
        ::testing::internal::CaptureStdout();
        int mode = ReadDeviceRunningMode();
        // The capture has to be ended before the next Derive, since gtest allows one stdout
        // capture at a time.
        return {mode, ::testing::internal::GetCapturedStdout()};
    }
};

TEST_F(RunningMode, DerivedFromMarkerAndConfigurationAndRemembered) {
    struct Case {
        const char* name;
        bool disabled;
        const char* main;    // nullptr: missing
        const char* backup;  // nullptr: missing
        int mode;
        std::string printed;
    };
    // Missing and zero-byte files differ: without a main file the mode is 1 even if the backup is
    // usable, while an empty main file falls back to the backup and gives 3.
    const Case cases[] = {
        {"disable marker wins", true, kManaged, nullptr, 1,
         "Info: device is running in unregistered mode, reason '/data/tavrik/disable' file or "
         "null config '/data/tavrik/boot/config.json'\n"},
        {"missing main despite backup", false, nullptr, kManaged, 1,
         "Error: device is running in unregistered mode, no config "
         "'/data/tavrik/boot/config.json'\n"},
        {"unreadable configuration", false, R"({"ApiUnmanaged": 1})", nullptr, 1,
         "Error: putting device in unregistered mode, failed at file "
         "'/data/tavrik/boot/config.json': 'Error parsing KelpOS configuration "
         "'/data/tavrik/boot/config.json': json: cannot unmarshal number into field "
         "ApiUnmanaged of type bool'\n"},
        {"no organisation", false, R"({"API_RESOURCE_ORG_ID": ""})", nullptr, 1,
         "Info: device is running in unregistered mode, no 'API_RESOURCE_ORG_ID' in config "
         "'/data/tavrik/boot/config.json'\n"},
        {"unmanaged", false, R"({"API_RESOURCE_ORG_ID": "o", "ApiUnmanaged": true})", nullptr, 2,
         "Info: device is running in unmanaged mode, 'ApiUnmanaged: true' in config "
         "'/data/tavrik/boot/config.json'\n"},
        {"managed", false, kManaged, nullptr, 3, ""},
        {"zero-byte main reads the backup", false, "", kManaged, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode file must go too. If the "1" stored by the first case stayed, the following
        // cases would return 1 and print nothing.
        for (const std::string& path : {kMode, std::string(paths::kDisableMarker), kMain,
                                        std::string(paths::kConfigBackup)}) {
            std::filesystem::remove(path);
        }
        if (c.disabled) Write(paths::kDisableMarker, "");
        if (c.main) Write(kMain, c.main);
        if (c.backup) Write(paths::kConfigBackup, c.backup);

        auto [mode, printed] = Derive();
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(printed, c.printed);
        // The mode is stored for the error cases as well, so a broken configuration also settles
        // on 1.
        EXPECT_EQ(Read(kMode), std::to_string(c.mode));
        EXPECT_EQ(Mode(kMode), 0644u);
    }
}

TEST_F(RunningMode, AParsableModeFileIsTrustedAndAnythingElseRederived) {
    Write(kMain, kManaged);
    struct Case {
        const char* file;
        int mode;
        const char* after;
    };
    // The configuration here derives to 3, so a result of 7 or 2 can come only from the file. For
    // "3\n" both routes give 3, and the rewritten text without its line break is what shows the
    // rederivation.
    const Case cases[] = {
        {"7", 7, "7"},    // no range check
        {"+2", 2, "+2"},  // trusted as written
        {"3\n", 3, "3"},  // a line break does not parse
        {"", 3, "3"},    {"x", 3, "3"}, {"+-1", 3, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Write(kMode, c.file);
        EXPECT_EQ(Derive(), std::make_pair(c.mode, std::string()));
        EXPECT_EQ(Read(kMode), c.after);
    }
    // Changes after the first derivation do not count until the next boot.
    Write(paths::kDisableMarker, "");
    // The last case left "3" in the mode file, and that outranks the marker, which would otherwise
    // give 1.
    EXPECT_EQ(Derive().first, 3);
}

TEST_F(RunningMode, WithoutTheRunDirectoryTheModeIsNotRemembered) {
    // With nowhere to store it, the mode is still derived and returned, nothing is printed about
    // the failed write, and the directory is not created again.
    std::filesystem::remove_all(paths::kManagerRunDir);
    Write(kMain, kManaged);
    EXPECT_EQ(Derive(), std::make_pair(3, std::string()));
    EXPECT_FALSE(std::filesystem::exists(kMode));
}

}  // namespace
}  // namespace kelposmgr::config
