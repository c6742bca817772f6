#include <string>
#include <vector>

#include "update/update.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kelposmgr::update::Main(args);
}
