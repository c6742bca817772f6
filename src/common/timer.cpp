/*
 * Starts a detached thread that sleeps for the duration, then sends its tick unless the destructor
 * has set the shared flag.
 */
#include "common/timer.hpp"

#include <thread>

namespace kelposmgr::clock {

Timer::Timer(Duration duration) : state_(std::make_shared<State>()) {
    std::thread([state = state_, duration] {
        Sleep(duration);
        state->tick.SendUnless(0, [&] { return state->cancelled.load(); });
    }).detach();
}

Timer::~Timer() {
    // Set before the wake-up, so a check made after it sees the cancellation.
    state_->cancelled = true;
    WakeSenders();
}

}  // namespace kelposmgr::clock
