/*
 * Keeps yes/no states as files: creating a marker sets the state, its existence answers the query
 * and unlinking clears it. The manager update marker is the one whose content is read too. The
 * clearing functions ignore unlink's result, so clearing an absent marker does nothing.
 */
#include "config/markers.hpp"

#include <unistd.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace kelposmgr::managersystem {

bool IsDeviceNew() {
    return files::Exists(paths::kNewDeviceMarker);
}

void ClearNewDevice() {
    ::unlink(paths::kNewDeviceMarker);
}

Error WriteNewDevice() {
    return files::WriteFile(paths::kNewDeviceMarker, "", 0644);
}

bool IsManagerUpdating() {
    return files::Exists(paths::kManagerUpdateState);
}

int64_t ReadManagerUpdateActionId() {
    auto text = files::ReadFile(paths::kManagerUpdateState, 64);
    if (!text || text->empty()) return 0;
    // The text must be the bare number: "42" gives 42, while "42\n" gives 0, the same result as an
    // unreadable file.
    return text::ParseInt(*text).value_or(0);
}

void ClearManagerUpdateState() {
    ::unlink(paths::kManagerUpdateState);
}

bool IsDeviceInMaintenance() {
    return files::Exists(paths::kMaintenanceState);
}

void ClearDeviceMaintenanceState() {
    ::unlink(paths::kMaintenanceState);
}

}  // namespace kelposmgr::managersystem

namespace kelposmgr::manageractions {

Error setRetryDeviceStatus() {
    return files::WriteFile(paths::kStatusFailedMarker, "", 0666);
}

void clearRetryDeviceStatus() {
    ::unlink(paths::kStatusFailedMarker);
}

bool RetryDeviceStatus() {
    return files::Exists(paths::kStatusFailedMarker);
}

}  // namespace kelposmgr::manageractions
