#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/error.hpp"

namespace kelposmgr::tasks {

// Starts a fire-and-forget task on a thread of its own. When the system cannot start a thread
// the task does not run and the error says so; the program goes on.
Error Go(std::function<void()> task);
// Waits until every task started with Go or posted to a Pool has ended (tests and orderly
// shutdown).
void WaitAll();
// Tests: the next n starts (Go or Pool::Post) fail as if the system had no threads left.
void FailStartsForTesting(int n);

// Runs tasks in arrival order on at most `threads` threads of its own: a task beyond that waits
// in the queue, costing its closure and no thread. Threads start when work comes and end after
// `idle` without any. Tasks still queued when the pool is destroyed run all the same (the
// threads keep what they need), so destroying it never waits and may happen in one of its
// own tasks.
class Pool {
  public:
    explicit Pool(size_t threads, std::chrono::milliseconds idle = std::chrono::seconds(10));
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues the task. An error, and the task is dropped, when no thread of the pool runs and
    // none can be started.
    Error Post(std::function<void()> task);
    // Waits until no task is queued or running (never from one of the pool's tasks).
    void Wait();
    // Threads alive now, and tasks queued and not yet started.
    size_t Threads() const;
    size_t Queued() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelposmgr::tasks
