/*
 * Builds the table that leads from an action's name to its handler, joined from the rows of five
 * modules on first use and kept until the program ends.
 */
#include "actions/handlers.hpp"

#include <cstdlib>

#include "actions/apps.hpp"
#include "actions/device_control.hpp"
#include "actions/reporting.hpp"
#include "actions/settings_deploy.hpp"
#include "actions/updates.hpp"
#include "common/output.hpp"

namespace kelposmgr::manageractions {

HandlerTable JoinHandlers(std::initializer_list<std::span<const HandlerRow>> modules) {
    HandlerTable table;
    for (const auto& rows : modules) {
        for (const HandlerRow& row : rows) {
            // emplace keeps the first entry and reports false for a name already present, so a
            // second "reboot" row is noticed and does not silently replace the first.
            if (!table.emplace(row.action, row.handler).second) {
                Print("Error: action '{}' has two handlers\n", row.action);
                std::abort();
            }
        }
    }
    return table;
}

// An action without a module here is refused by the endpoint like any unknown action.
const HandlerTable& ActionHandlers() {
    // A local static is initialised once, even when several threads make the first call together.
    static const HandlerTable table = JoinHandlers({
        ReportingHandlers(),
        DeviceControlHandlers(),
        UpdateHandlers(),
        SettingsHandlers(),
        AppHandlers(),
    });
    return table;
}

}  // namespace kelposmgr::manageractions
