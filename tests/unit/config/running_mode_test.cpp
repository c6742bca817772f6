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

TEST_F(RunningMode, DerivedFromMarkerAndConfigurationAndRememberedOnlyWhenTheyDecide) {
    const std::string restored =
        "Warning: KelpOS configuration '/data/tavrik/boot/config.json' cannot be used: ";
    const std::string from = "; restoring it from '/data/tavrik/boot/config.json.backup'\n";
    struct Case {
        const char* name;
        bool disabled;
        const char* main;    // nullptr: missing
        const char* backup;  // nullptr: missing
        int mode;
        bool remembered;
        std::string printed;
    };
    const Case cases[] = {
        {"disable marker wins", true, kManaged, nullptr, 1, true,
         "Info: device is running in unregistered mode, reason '/data/tavrik/disable' file or "
         "null config '/data/tavrik/boot/config.json'\n"},
        // provisioning may still come: nothing is remembered that would outlive it
        {"neither file", false, nullptr, nullptr, 1, false,
         "Error: device is running in unregistered mode, no config "
         "'/data/tavrik/boot/config.json'\n"},
        {"missing main, good backup", false, nullptr, kManaged, 3, true,
         restored + "open /data/tavrik/boot/config.json: no such file or directory" + from},
        {"zero-byte main, good backup", false, "", kManaged, 3, true,
         restored +
             "Error Parsing KelpOS configuration '/data/tavrik/boot/config.json': invalid JSON "
             "at offset 0: incomplete JSON" +
             from},
        // a configuration that cannot be read is a failure, not an answer
        {"unreadable configuration", false, R"({"ApiUnmanaged": 1})", nullptr, 0, false,
         "Error: running mode unknown, the configuration cannot be read: 'Error parsing "
         "KelpOS configuration '/data/tavrik/boot/config.json': json: cannot unmarshal number "
         "into field ApiUnmanaged of type bool; open /data/tavrik/boot/config.json.backup: no "
         "such file or directory'\n"},
        {"no organisation", false, R"({"API_RESOURCE_ORG_ID": ""})", nullptr, 1, true,
         "Info: device is running in unregistered mode, no 'API_RESOURCE_ORG_ID' in config "
         "'/data/tavrik/boot/config.json'\n"},
        {"unmanaged", false, R"({"API_RESOURCE_ORG_ID": "o", "ApiUnmanaged": true})", nullptr, 2,
         true,
         "Info: device is running in unmanaged mode, 'ApiUnmanaged: true' in config "
         "'/data/tavrik/boot/config.json'\n"},
        {"managed", false, kManaged, nullptr, 3, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
        if (c.remembered) {
            EXPECT_EQ(Read(kMode), std::to_string(c.mode));
            EXPECT_EQ(Mode(kMode), 0644u);
        } else {
            EXPECT_FALSE(std::filesystem::exists(kMode));
        }
    }
}

TEST_F(RunningMode, ARepairedConfigurationCountsAtTheNextStartWithoutAReboot) {
    Write(kMain, "{\"API_RESOURCE_ORG");  // cut short
    Write(paths::kConfigBackup, "{");
    EXPECT_EQ(Derive().first, kModeUnknown);
    EXPECT_EQ(Derive().first, kModeUnknown);
    Write(kMain, kManaged);
    EXPECT_EQ(Derive(), std::make_pair(kModeManaged, std::string()));
    EXPECT_EQ(Read(kMode), "3");

    std::filesystem::remove(kMode);
    std::filesystem::remove(kMain);
    std::filesystem::remove(paths::kConfigBackup);
    EXPECT_EQ(Derive().first, kModeUnregistered);
    Write(kMain, kManaged);  // provisioned at last
    EXPECT_EQ(Derive().first, kModeManaged);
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
