#include "common/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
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

std::string LogPrefix(long long unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

void LogRaw(std::string_view text) {
    std::string line = LogPrefix(clock::Now());
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(err_mutex);
    WriteAll(STDERR_FILENO, line);
}

}  // namespace kelposmgr
