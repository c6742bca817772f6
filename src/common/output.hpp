#pragma once

#include <fmt/format.h>

#include <cstdint>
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

// The log prefix for a Unix time in local time, "YYYY/MM/DD HH:MM:SS ".
std::string LogPrefix(int64_t unix_seconds);

}  // namespace kelposmgr
