#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace kelposmgr::testing {

// A clock whose pauses return at once and move its time forward; installed while it lives.
// The wall clock can be stepped apart from the monotonic one, as a time synchronisation does.
class FakeClock : public clock::Source {
  public:
    explicit FakeClock(int64_t now = 1700000000) : start_(now) { clock::Replace(this); }
    ~FakeClock() override { clock::Replace(nullptr); }

    int64_t Now() override {
        std::lock_guard lock(mutex_);
        return start_ + step_ + std::chrono::duration_cast<std::chrono::seconds>(total_).count();
    }
    clock::Instant Monotonic() override {
        std::lock_guard lock(mutex_);
        return clock::Instant(total_);
    }
    void Sleep(clock::Duration d) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        Advance(total_ + d);
    }
    bool SleepUnlessClockSet(clock::Duration d) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        const auto end = total_ + d;
        const bool set = !steps_.empty() && steps_.begin()->first <= end;
        Advance(set ? steps_.begin()->first : end);
        return set;
    }
    std::vector<clock::Duration> Sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // Steps the wall clock by the seconds given once the monotonic time (from the start)
    // reaches at.
    void StepAt(clock::Duration at, int64_t seconds) {
        std::lock_guard lock(mutex_);
        steps_.emplace(at, seconds);
    }

  private:
    void Advance(clock::Duration to) {
        while (!steps_.empty() && steps_.begin()->first <= to) {
            step_ += steps_.begin()->second;
            steps_.erase(steps_.begin());
        }
        total_ = to;
    }

    std::mutex mutex_;
    const int64_t start_;
    int64_t step_ = 0;
    clock::Duration total_{0};
    std::multimap<clock::Duration, int64_t> steps_;
    std::vector<clock::Duration> sleeps_;
};

}  // namespace kelposmgr::testing
