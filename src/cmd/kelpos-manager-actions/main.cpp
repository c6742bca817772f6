#include <cstdlib>
#include <string>
#include <vector>

#include "actions/service.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = kelposmgr::actionsservice::Main(args);
    // Output is unbuffered. Tasks abandoned at shutdown may still be running or waiting on
    // shared state, so the process ends without running static destructors under them.
    std::_Exit(status);
}
