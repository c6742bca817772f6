// The app manifest reader: "app.yaml" as a deployment reads and checks it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/tavrikapps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto app = kelposmgr::tavrikapps::ParseAppYaml(text);
    if (app) (void)kelposmgr::tavrikapps::ValidateTavrikApp(*app);
    return 0;
}
