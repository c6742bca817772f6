#pragma once

#include <functional>

#include "common/error.hpp"

namespace kelposmgr::tasks {

// Starts a fire-and-forget task on a thread of its own. When the system cannot start a thread
// the task does not run and the error says so; the program goes on.
Error Go(std::function<void()> task);
// Waits until every task started with Go has ended (tests and orderly shutdown).
void WaitAll();
// Tests: the next n starts fail as if the system had no threads left.
void FailStartsForTesting(int n);

}  // namespace kelposmgr::tasks
