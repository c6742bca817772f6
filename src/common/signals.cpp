#include "common/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

namespace kelposmgr::signals {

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
                if (sigwait(&set, &sig) == 0) queue.Send(sig);
            }
        }).detach();
    });
    return queue;
}

}  // namespace kelposmgr::signals
