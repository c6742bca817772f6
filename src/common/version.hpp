#pragma once

#include <string>
#include <string_view>

namespace kelposmgr {

// The version text fixed by the build, "N/A" when the build left it empty.
std::string_view Version();
// The compiler's and runtime's version.
std::string RuntimeVersion();

}  // namespace kelposmgr
