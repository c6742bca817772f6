#pragma once

#include <string_view>

namespace kelposmgr::daemon {

// Sends one state line ("READY=1", "WATCHDOG=1", "STATUS=...") to the service manager over the
// socket named by NOTIFY_SOCKET, which stays set; nothing happens when it is absent.
void Notify(std::string_view state);
// Notify, then waits (a few seconds at most) until the service manager has taken it: a line
// sent just before the process ends would otherwise be dropped with the process.
void NotifyBeforeExit(std::string_view state);

}  // namespace kelposmgr::daemon
