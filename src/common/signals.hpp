#pragma once

#include <initializer_list>

#include "common/handoff.hpp"

namespace kelposmgr::signals {

// Blocks the signals in every thread started from here on and hands each one, as it arrives,
// to the returned queue from one thread that takes them with sigwait, so they never interrupt
// or end other threads. A signal that arrives while nobody receives waits there. Call it once
// per process, before other threads start; later calls return the same queue.
Handoff<int>& Route(std::initializer_list<int> which);

}  // namespace kelposmgr::signals
