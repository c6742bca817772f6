#include "common/output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>

#include "common/clock.hpp"

namespace kelposmgr {
namespace {

// One lock per stream so that lines from several threads never interleave.
std::mutex out_mutex;
std::mutex err_mutex;

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void PrintRaw(std::string_view text) {
    std::lock_guard lock(out_mutex);
    WriteAll(STDOUT_FILENO, text);
}

std::string LogPrefix(int64_t unix_seconds) {
    // Only the zone's offset comes from the C library. A 32-bit time_t ends in 2038; later times
    // take the offset in force at its end.
    using Limits = std::numeric_limits<std::time_t>;
    const auto t =
        static_cast<std::time_t>(std::clamp<int64_t>(unix_seconds, Limits::min(), Limits::max()));
    std::tm tm{};
    localtime_r(&t, &tm);
    const clock::Civil c = clock::CivilTime(unix_seconds + tm.tm_gmtoff);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

void LogRaw(std::string_view text) {
    std::string line = LogPrefix(clock::Now());
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(err_mutex);
    WriteAll(STDERR_FILENO, line);
}

bool PerCause::Allow(std::string_view cause) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // causes are few, but a text with a changing part must not grow the table without end
    if (last_.size() > 64)
        std::erase_if(last_, [&](const auto& e) { return now - e.second >= kPeriod; });
    auto it = last_.find(cause);
    if (it != last_.end() && now - it->second < kPeriod) return false;
    last_.insert_or_assign(std::string(cause), now);
    return true;
}

}  // namespace kelposmgr
