#include "common/clock.hpp"

#include <atomic>
#include <thread>

namespace kelposmgr::clock {
namespace {

std::atomic<Source*> replacement{nullptr};

}  // namespace

int64_t Now() {
    if (Source* s = replacement.load(std::memory_order_acquire)) return s->Now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Sleep(Duration d) {
    if (Source* s = replacement.load(std::memory_order_acquire)) return s->Sleep(d);
    std::this_thread::sleep_for(d);
}

void Replace(Source* source) {
    replacement.store(source, std::memory_order_release);
}

}  // namespace kelposmgr::clock
