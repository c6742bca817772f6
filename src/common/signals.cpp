#include "common/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kelposmgr::signals {
namespace {

std::atomic<bool> end_on_arrival{false};

// Raised in the thread that took the signal, the only one that is not blocking it once
// unblocked: raised from another thread, a process-wide kill (qemu's user-mode emulator turns
// a default action into one) could be taken by a sigwait again and lost.
void EndProcess(int sig) {
    (void)::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    (void)::raise(sig);
}

}  // namespace

Handoff<int>& Route(std::initializer_list<int> which) {
    static Handoff<int> queue;
    static std::once_flag once;
    std::call_once(once, [&] {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : which) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0) continue;
                if (end_on_arrival.load()) EndProcess(sig);
                queue.Send(sig);
            }
        }).detach();
    });
    return queue;
}

void EndProcessOnArrival(bool on) {
    end_on_arrival.store(on);
}

}  // namespace kelposmgr::signals
