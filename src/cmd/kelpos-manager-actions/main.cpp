#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "actions/service.hpp"
#include "common/output.hpp"

int main(int argc, char** argv) {
#ifdef KELPOS_TEST_ACTIONS_EXIT_AT_START
    kelposmgr::PrintRaw("Error: this test build of the actions service exits at start\n");
    return 1;
#endif
    // Every task is a short thread, and glibc would give the busy ones arenas of their own that
    // each keep some of what the burst freed: one arena keeps the least (measured with the
    // actions benchmark, the threads contend little). Freed memory at the top of the arena is
    // handed back beyond this padding.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TOP_PAD, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = kelposmgr::actionsservice::Main(args);
    // Output is unbuffered. Tasks abandoned at shutdown may still be running or waiting on
    // shared state, so the process ends without running static destructors under them.
    std::_Exit(status);
}
