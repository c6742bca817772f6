#include "common/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kelposmgr::signals {
namespace {

std::atomic<bool> end_on_arrival{false};

// Raised in the thread that took the signal, which is then the only thread not blocking it. A
// raise from another thread could come back to this thread's sigwait and be lost: qemu's
// user-mode emulator carries out a default action with a process-wide kill.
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
