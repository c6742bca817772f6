/*
 * Supplies the randomness for retry waits and the arithmetic around it. Ceiling gives the
 * exponential bound, Full draws a wait below it, and Stretch lengthens a fixed wait; the last two
 * draw through Uniform, whose source and engine are guarded by one mutex.
 */
#include "common/jitter.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>

namespace kelposmgr::jitter {
namespace {

std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<double()>& Replacement() {
    static std::function<double()> source;
    return source;
}

}  // namespace

double Uniform() {
    std::lock_guard lock(Mutex());
    // The replacement runs with the mutex held, so it must not call Uniform or Replace itself.
    if (Replacement()) return std::clamp(Replacement()(), 0.0, 1.0);
    // the fleet bench's baseline: every device draws the same, so a fleet moves in step
    static const bool off = std::getenv("KELPOS_TEST_NO_JITTER") != nullptr;
    if (off) return 1.0;
    static std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

void Replace(std::function<double()> source) {
    std::lock_guard lock(Mutex());
    Replacement() = std::move(source);
}

clock::Duration Ceiling(clock::Duration base, clock::Duration cap, int attempt) {
    clock::Duration ceiling = base;
    // Stopping at the cap keeps a large attempt number from doubling on into overflow: base 100,
    // cap 1000, attempt 9 stops at 1600 and gives 1000.
    for (int i = 0; i < attempt && ceiling < cap; ++i) ceiling *= 2;
    return std::min(ceiling, cap);
}

clock::Duration Full(clock::Duration ceiling, clock::Duration floor) {
    if (ceiling <= floor) return ceiling;
    const double span = static_cast<double>((ceiling - floor).count());
    // With floor 100, ceiling 500 and a draw of 0.25, the wait is 200.
    return floor + clock::Duration(static_cast<int64_t>(span * Uniform()));
}

clock::Duration Stretch(clock::Duration wait, double fraction) {
    const double extra = static_cast<double>(wait.count()) * fraction * Uniform();
    return wait + clock::Duration(static_cast<int64_t>(extra));
}

}  // namespace kelposmgr::jitter
