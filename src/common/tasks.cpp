/*
 * Runs each task on a detached thread and keeps a mutex-guarded count of the unfinished ones,
 * which WaitAll waits on until it is zero.
 */
#include "common/tasks.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kelposmgr::tasks {
namespace {

std::mutex mutex;
std::condition_variable done;
int running = 0;
int failing_starts = 0;

void Ended() {
    std::lock_guard lock(mutex);
    if (--running == 0) done.notify_all();
}

}  // namespace

Error Go(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        if (failing_starts > 0) {
            --failing_starts;
            return Error("failed to start a task: Resource temporarily unavailable");
        }
        // Counted before the thread exists, so a WaitAll called right after Go cannot see zero
        // while the task has yet to begin.
        ++running;
    }
    try {
        std::thread([task = std::move(task)] {
            task();
            Ended();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread was started, so the count taken above is given back here; otherwise WaitAll
        // would never return.
        Ended();
        return Error(std::string("failed to start a task: ") + e.what());
    }
    return {};
}

void WaitAll() {
    std::unique_lock lock(mutex);
    done.wait(lock, [] { return running == 0; });
}

void FailStartsForTesting(int n) {
    std::lock_guard lock(mutex);
    failing_starts = n;
}

}  // namespace kelposmgr::tasks
