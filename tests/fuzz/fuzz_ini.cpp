// The INI reader: run-state files and the settings file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/ini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kelposmgr::ini::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
