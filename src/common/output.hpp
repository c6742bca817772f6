#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kelposmgr {

// Writes text to standard output as it stands and flushes it.
void PrintRaw(std::string_view text);
// Writes one line to standard error behind the local "YYYY/MM/DD HH:MM:SS " prefix; a line
// break is added unless the text ends with one.
void LogRaw(std::string_view text);

template <class... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
    PrintRaw(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
    LogRaw(fmt::format(format, std::forward<Args>(args)...));
}

// Lets a failure that repeats on every retry be printed at most once a minute per distinct
// cause (its error text), so the journal names each cause without filling up.
class PerCause {
  public:
    static constexpr std::chrono::seconds kPeriod{60};
    // Whether a line for this cause may be printed now; if so, the next one waits a period.
    bool Allow(std::string_view cause);

  private:
    std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_;
};

// The log prefix for a Unix time in local time, "YYYY/MM/DD HH:MM:SS ".
std::string LogPrefix(int64_t unix_seconds);

}  // namespace kelposmgr
