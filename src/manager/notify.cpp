/*
 * Hands state lines to systemd through sd_notify and drops every result, so a failed notification
 * goes unreported to the caller.
 */
#include "manager/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace kelposmgr::daemon {

void Notify(std::string_view state) {
    (void)sd_notify(0, std::string(state).c_str());
}

void NotifyBeforeExit(std::string_view state) {
    Notify(state);
    (void)sd_notify_barrier(0, 5 * 1000000ULL);
}

}  // namespace kelposmgr::daemon
