#pragma once

#include <functional>

namespace kelposmgr::tasks {

// Starts a fire-and-forget task on a thread of its own.
void Go(std::function<void()> task);
// Waits until every task started with Go has ended (tests and orderly shutdown).
void WaitAll();

}  // namespace kelposmgr::tasks
