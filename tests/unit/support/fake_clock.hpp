/*
 * Lets code that waits on the clock run without real delay, and records each pause, under one
 * mutex, for the test to inspect.
 */
#pragma once

#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace kelposmgr::testing {

// A clock whose pauses return at once and move its time forward; installed while it lives.
class FakeClock : public clock::Source {
  public:
    explicit FakeClock(int64_t now = 1700000000) : now_(now) { clock::Replace(this); }
    ~FakeClock() override { clock::Replace(nullptr); }

    int64_t Now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void Sleep(clock::Duration d) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        total_ += d;
        // Rounding the running total keeps fractions: two pauses of 500 ms add one second, while
        // rounding each would add none.
        now_ = start_ + std::chrono::duration_cast<std::chrono::seconds>(total_).count();
    }
    std::vector<clock::Duration> Sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    std::mutex mutex_;
    int64_t now_;
    // Must stay declared after now_, from which it is initialized.
    const int64_t start_ = now_;
    clock::Duration total_{0};
    std::vector<clock::Duration> sleeps_;
};

}  // namespace kelposmgr::testing
