#include "common/tasks.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelposmgr::tasks {
namespace {

std::mutex mutex;
std::condition_variable done;
int running = 0;

}  // namespace

void Go(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        ++running;
    }
    std::thread([task = std::move(task)] {
        task();
        std::lock_guard lock(mutex);
        if (--running == 0) done.notify_all();
    }).detach();
}

void WaitAll() {
    std::unique_lock lock(mutex);
    done.wait(lock, [] { return running == 0; });
}

}  // namespace kelposmgr::tasks
