#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "manager/program.hpp"

int main(int argc, char** argv) {
    // A few long-lived threads that allocate little: one arena keeps the resident memory small.
    mallopt(M_ARENA_MAX, 1);
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = kelposmgr::daemon::Main(args);
    // The loop tasks end with the process; no static destructors run under them.
    std::_Exit(status);
}
