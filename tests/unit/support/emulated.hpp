#pragma once

#include <cstdlib>

namespace kelposmgr::testing {

// Whether the test program runs under a user-mode emulator (a board's build under qemu; its
// ctest sets KELPOS_EMULATED). There a program cannot exec another of its own architecture, and
// posix_spawn reports a failed exec as the child's exit status 127, as qemu runs the child
// apart from the parent's memory.
inline bool Emulated() {
    return std::getenv("KELPOS_EMULATED") != nullptr;
}

}  // namespace kelposmgr::testing
