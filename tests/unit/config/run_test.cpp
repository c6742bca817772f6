/*
 * Exercises the device status file and the watchdog counters, which are both stored as a "key =
 * value" line followed by a blank line. WatchdogServices ties a service name, which is also the
 * key, to its counter file; CreateCounters must run first because it makes the directory and the
 * zeroed files that ReadCounter and AdvanceCounter work on. The tests plant file contents directly
 * and compare the exact bytes left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>

#include "common/paths.hpp"
#include "config/run.hpp"
#include "sandbox.hpp"

namespace kelposmgr::run {
namespace {

const std::string kState = paths::kStateFile;

class RunState : public testing::SandboxTest {};

TEST_F(RunState, StatusFileIsSavedWholeAndReadBack) {
    ::umask(0);
    ASSERT_FALSE(SaveDeviceStatusRaw(kState, "ONLINE"));
    ::umask(022);
    EXPECT_EQ(Read(kState), "STATE = ONLINE\n\n");
    EXPECT_EQ(Mode(kState), 0644u);  // never writable by others, whatever the umask
    EXPECT_EQ(LoadDeviceStatusRaw(kState).value(), "ONLINE");

    // A readable file without a STATE key gives an empty status, while a missing file gives an
    // error, so a caller can tell the two apart.
    Write(kState, "OTHER = x\n");
    EXPECT_EQ(LoadDeviceStatusRaw(kState).value(), "");
    std::filesystem::remove(kState);
    EXPECT_FALSE(LoadDeviceStatusRaw(kState).has_value());
    EXPECT_TRUE(SaveDeviceStatusRaw(kState, "ON\nLINE"));  // would break the file
}

TEST_F(RunState, TableHoldsBothLoops) {
    const auto& services = WatchdogServices();
    ASSERT_EQ(services.size(), 2u);
    // at() throws for an unknown key, so renaming a service in the table fails the test here.
    const RunServices& status = services.at("devicestatus");
    EXPECT_EQ(status.Name, "devicestatus");
    EXPECT_EQ(status.Statefile, paths::kDeviceStatusCounter);
    EXPECT_EQ(status.Channel, nullptr);
    const RunServices& actions = services.at("deviceactions");
    EXPECT_EQ(actions.Statefile, paths::kDeviceActionsCounter);
}

TEST_F(RunState, CountersStartAtZeroInAFreshDirectory) {
    ASSERT_FALSE(CreateCounters());
    EXPECT_EQ(Mode(paths::kWatchdogDir), 0755u);
    EXPECT_EQ(Read(paths::kDeviceStatusCounter), "devicestatus = 0\n\n");
    EXPECT_EQ(Read(paths::kDeviceActionsCounter), "deviceactions = 0\n\n");
    for (const auto& [name, service] : WatchdogServices()) EXPECT_EQ(ReadCounter(service), 0u);
}

TEST_F(RunState, CounterAdvancesByRenameAndRejectsWhatIsNotANumber) {
    ASSERT_FALSE(CreateCounters());
    const RunServices& service = WatchdogServices().at("devicestatus");
    struct Case {
        std::string file;
        const char* after;  // nullptr: the step fails and the file stays
    };
    // Counters are unsigned 64-bit decimals. 18446744073709551615 is the largest, so advancing it
    // wraps to 0, and one higher is rejected as too big. Leading zeros do not mean octal: 007
    // becomes 8. Signs, trailing letters and a missing key are refused.
    const Case cases[] = {
        {"devicestatus = 12\n\n", "devicestatus = 13\n\n"},
        {"devicestatus = 007\n", "devicestatus = 8\n\n"},
        {"; comment\ndevicestatus=1\n", "devicestatus = 2\n\n"},
        {"devicestatus = 4294967295\n", "devicestatus = 4294967296\n\n"},  // past 32 bits
        {"devicestatus = 18446744073709551615\n", "devicestatus = 0\n\n"},
        {"devicestatus = 18446744073709551616\n", nullptr},
        {"devicestatus = abc\n", nullptr},
        {"devicestatus = \n", nullptr},
        {"devicestatus = -1\n", nullptr},
        {"devicestatus = +1\n", nullptr},
        {"devicestatus = 1x\n", nullptr},
        {"deviceactions = 1\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Write(service.Statefile, c.file);
        Error err = AdvanceCounter(service);
        EXPECT_EQ(static_cast<bool>(err), c.after == nullptr) << err.message();
        // On failure the original text must survive byte for byte.
        EXPECT_EQ(Read(service.Statefile), c.after ? c.after : c.file);
        // This reads after the advance: the new value on success, or the untouched text on
        // failure, which both functions must agree to reject.
        EXPECT_EQ(ReadCounter(service).has_value(), c.after != nullptr);
        // A default-constructed iterator marks the end, so the distance is the number of directory
        // entries. A forgotten temporary file would make it 3.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths::kWatchdogDir),
                                std::filesystem::directory_iterator()),
                  2);  // the two counters, no temporary left behind
    }
    // The wording is that of Go's strconv package and is pinned exactly.
    Write(service.Statefile, "devicestatus = abc\n");
    EXPECT_EQ(AdvanceCounter(service).message(),
              "strconv.ParseUint: parsing \"abc\": invalid syntax");
    // A missing counter is an error, not a zero, and the failed advance must not create a readable
    // one.
    std::filesystem::remove(service.Statefile);
    EXPECT_TRUE(AdvanceCounter(service));
    EXPECT_FALSE(ReadCounter(service).has_value());
}

}  // namespace
}  // namespace kelposmgr::run
