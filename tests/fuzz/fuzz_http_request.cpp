// The request parser of the local server, with its limits (lowered so that the fuzzer
// reaches them).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelposmgr::transport::ServerOptions options;
    options.max_header_bytes = 2048;
    options.max_body_bytes = 4096;
    (void)kelposmgr::transport::ParseRequest(
        std::string_view(reinterpret_cast<const char*>(data), size), options);
    return 0;
}
