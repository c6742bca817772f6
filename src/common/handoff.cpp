#include "common/handoff.hpp"

namespace kelposmgr::detail {

std::mutex& HandoffMutex() {
    static std::mutex mutex;
    return mutex;
}

std::condition_variable& HandoffWake() {
    static std::condition_variable wake;
    return wake;
}

}  // namespace kelposmgr::detail
