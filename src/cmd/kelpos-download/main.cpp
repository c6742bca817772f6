/*
 * Passes the command-line arguments and process environment to the downloader, returning its
 * status.
 */
#include <string>
#include <vector>

#include "download/download.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kelposmgr::download::Main(args, kelposmgr::download::ProcessEnvironment());
}
