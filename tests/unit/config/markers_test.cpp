/*
 * Checks the state files behind the device's flags on the real file system: a flag counts as on
 * while its marker file exists, so the tests switch between the functions under test and direct
 * reads, writes and mode checks of the same paths. The fixture empties the state directories
 * before each test, which is why a flag test can begin by expecting the flag to be off. An Error
 * converts to true on failure, so ASSERT_FALSE around a call demands success.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "config/access.hpp"
#include "config/markers.hpp"
#include "sandbox.hpp"

namespace kelposmgr {
namespace {

class Markers : public testing::SandboxTest {};

TEST_F(Markers, NewDevice) {
    EXPECT_FALSE(managersystem::IsDeviceNew());
    ASSERT_FALSE(managersystem::WriteNewDevice());
    EXPECT_TRUE(managersystem::IsDeviceNew());
    EXPECT_EQ(Read(paths::kNewDeviceMarker), "");
    EXPECT_EQ(Mode(paths::kNewDeviceMarker), 0644u);
    managersystem::ClearNewDevice();
    EXPECT_FALSE(managersystem::IsDeviceNew());
    managersystem::ClearNewDevice();  // twice is harmless
}

TEST_F(Markers, ManagerUpdateCarriesExactlyADecimalActionId) {
    EXPECT_FALSE(managersystem::IsManagerUpdating());
    EXPECT_EQ(managersystem::ReadManagerUpdateActionId(), 0);
    // The whole text must be a decimal number that fits int64_t. INT64_MAX is accepted, one more
    // overflows to 0, and the line break in "42\n" is enough to give 0 as well.
    const std::pair<const char*, int64_t> cases[] = {
        {"42", 42}, {"9223372036854775807", INT64_MAX}, {"42\n", 0}, {"", 0},
        {"abc", 0}, {"9223372036854775808", 0},
    };
    for (const auto& [text, id] : cases) {
        SCOPED_TRACE(text);
        Write(paths::kManagerUpdateState, text);
        // Presence alone means an update is running, even when the text yields no id. An id of 0
        // therefore does not mean that no update is in progress.
        EXPECT_TRUE(managersystem::IsManagerUpdating());
        EXPECT_EQ(managersystem::ReadManagerUpdateActionId(), id);
    }
    managersystem::ClearManagerUpdateState();
    EXPECT_FALSE(managersystem::IsManagerUpdating());
}

TEST_F(Markers, Maintenance) {
    EXPECT_FALSE(managersystem::IsDeviceInMaintenance());
    Write(paths::kMaintenanceState, "anything");
    EXPECT_TRUE(managersystem::IsDeviceInMaintenance());
    managersystem::ClearDeviceMaintenanceState();
    EXPECT_FALSE(managersystem::IsDeviceInMaintenance());
}

TEST_F(Markers, RetryDeviceStatus) {
    EXPECT_FALSE(manageractions::RetryDeviceStatus());
    // Setting the flag must empty an existing file, not just leave it in place.
    Write(paths::kStatusFailedMarker, "left over");
    ASSERT_FALSE(manageractions::setRetryDeviceStatus());
    EXPECT_EQ(Read(paths::kStatusFailedMarker), "");
    EXPECT_TRUE(manageractions::RetryDeviceStatus());
    manageractions::clearRetryDeviceStatus();
    EXPECT_FALSE(manageractions::RetryDeviceStatus());
}

TEST_F(Markers, AccessFileIsReplacedWholeWithABackup) {
    // The new JSON is 19 bytes long, so writing it over the start of this file without truncating
    // would leave 4077 x's behind it.
    Write(paths::kAccessFile, std::string(4096, 'x'));  // a longer previous content
    tavrikaccess::APIAuthAccess access;
    ASSERT_FALSE(config::SaveDeviceAccess(access));
    EXPECT_EQ(Read(paths::kAccessFile), R"({"ApiEndpoints":{}})");
    EXPECT_EQ(Read(paths::kAccessBackup), R"({"ApiEndpoints":{}})");
    EXPECT_EQ(Mode(paths::kAccessFile), 0600u);
    EXPECT_EQ(Mode(paths::kAccessBackup), 0600u);

    access.Tavrik_Scope = "device<1>";
    access.Api_Endpoints.Endpoint_Devices = "https://api/devices";
    ASSERT_FALSE(config::SaveDeviceAccess(access));
    EXPECT_EQ(
        Read(paths::kAccessFile),
        R"({"tavrik_scope":"device\u003c1\u003e","ApiEndpoints":{"API_ENDPOINT_DEVICES":"https://api/devices"}})");
}

}  // namespace
}  // namespace kelposmgr
