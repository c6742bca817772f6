#pragma once

#include <span>
#include <string_view>

#include "actions/manager_action.hpp"

// Each handler module owns the rows of the actions it handles; ActionHandlers joins them once.
namespace kelposmgr::manageractions {

struct HandlerRow {
    std::string_view action;
    manager_actions_handlers handler;
};

// Joins the modules' rows into one table; an action named twice is a programming error and
// ends the program at start.
HandlerTable JoinHandlers(std::initializer_list<std::span<const HandlerRow>> modules);

}  // namespace kelposmgr::manageractions
