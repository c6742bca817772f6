/*
 * Reports the program's version from a build-time macro that defaults to empty, and the compiler's
 * from the macros it predefines.
 */
#include "common/version.hpp"

#ifndef KELPOS_VERSION
#define KELPOS_VERSION ""
#endif

namespace kelposmgr {

std::string_view Version() {
    constexpr std::string_view version = KELPOS_VERSION;
    return version.empty() ? "N/A" : version;
}

std::string RuntimeVersion() {
#if defined(__clang__)
    return "clang " __clang_version__;
#else
    return "g++ " __VERSION__;
#endif
}

}  // namespace kelposmgr
