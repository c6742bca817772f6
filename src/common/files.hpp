#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kelposmgr::files {

// Reads a whole file; files larger than max_size are refused rather than buffered.
Expected<std::string> ReadFile(const std::string& path, size_t max_size = 64u << 20);
// Creates or truncates path (mode applies when it is created) and writes data whole.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Writes data to path + ".tmp", flushes it to disk and renames it over path, so that a
// reader sees the old or the new complete file, never a part.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// True when the path can be examined (exists).
bool Exists(const std::string& path);
// True only when examining the path fails because it does not exist.
bool IsMissing(const std::string& path);

}  // namespace kelposmgr::files
