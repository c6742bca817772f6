#include "manager/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace kelposmgr::daemon {

void Notify(std::string_view state) {
    (void)sd_notify(0, std::string(state).c_str());
}

}  // namespace kelposmgr::daemon
