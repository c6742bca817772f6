#pragma once

#include <initializer_list>

#include "common/handoff.hpp"

namespace kelposmgr::signals {

// Blocks the signals in every thread started from here on and hands each one, as it arrives,
// to the returned queue from one thread that takes them with sigwait, so they never interrupt
// or end other threads. A signal that arrives while nobody receives waits there. Call it once
// per process, before other threads start; later calls return the same queue.
Handoff<int>& Route(std::initializer_list<int> which);

// While on, a routed signal ends the process the way it ends a program that does not handle
// it, instead of going to the queue: for a start that may wait long before anyone receives.
void EndProcessOnArrival(bool on);

}  // namespace kelposmgr::signals
