#pragma once

#include <cstdint>

#include "common/error.hpp"

// Marker files under /run/kelpos-manager/manager; none survives a reboot.
namespace kelposmgr::managersystem {

// The device was registered as new by this boot's registration.
bool IsDeviceNew();
void ClearNewDevice();
Error WriteNewDevice();

// A manager update, written by the update service, carrying the update's action id.
bool IsManagerUpdating();
// 0 when the file cannot be read or is not exactly a decimal number.
int64_t ReadManagerUpdateActionId();
void ClearManagerUpdateState();

bool IsDeviceInMaintenance();
void ClearDeviceMaintenanceState();

}  // namespace kelposmgr::managersystem

namespace kelposmgr::manageractions {

// The last status report reached no cloud server; the manager retries it.
Error setRetryDeviceStatus();
void clearRetryDeviceStatus();
bool RetryDeviceStatus();

}  // namespace kelposmgr::manageractions
