#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "actions/service.hpp"

int main(int argc, char** argv) {
    // Every task is a thread with its own malloc arena; freed memory at the top of an arena is
    // handed back only beyond this padding, which malloc_trim leaves alone in those arenas.
    mallopt(M_TOP_PAD, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = kelposmgr::actionsservice::Main(args);
    // Output is unbuffered. Tasks abandoned at shutdown may still be running or waiting on
    // shared state, so the process ends without running static destructors under them.
    std::_Exit(status);
}
