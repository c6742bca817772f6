#pragma once

#include <atomic>
#include <memory>

#include "common/clock.hpp"
#include "common/handoff.hpp"

namespace kelposmgr::clock {

// A one-shot timer on the clock facility, for a select beside other queues: one tick after
// the duration, unless cancelled (by its destruction) first. The sleeping thread keeps the
// shared state alive.
class Timer {
  public:
    explicit Timer(Duration duration);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    Handoff<int>& tick() { return state_->tick; }

  private:
    struct State {
        Handoff<int> tick;
        std::atomic<bool> cancelled{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace kelposmgr::clock
