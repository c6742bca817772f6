#pragma once

#include <string>

#include "common/error.hpp"
#include "records/kelpos.hpp"

namespace kelposmgr::kelposfs {

// Writes the configuration to path + ".tmp" (mode 0600), flushes it and renames it over path,
// so that a reader sees the old or the new complete file. The text is indented with tabs and
// ends with a line break; <, > and & stay as they are.
Error SaveKelpOSConfig(const kelpos::APIKelpOSConfig& config, const std::string& path);

}  // namespace kelposmgr::kelposfs
