// The configuration reader: the device configuration file as both programs read it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_codec.hpp"

#include "records/kelpos.hpp"

using kelposmgr::kelpos::APIKelpOSConfig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    APIKelpOSConfig config;
    if (kelposmgr::json::Unmarshal(text, config)) return 0;
    kelposmgr::json::Options file;
    file.escape_html = false;  // as the file is saved
    auto written = kelposmgr::json::Marshal(config, file);
    if (!written) std::abort();
    APIKelpOSConfig again;
    if (kelposmgr::json::Unmarshal(kelposmgr::json::Indent(*written, "\t"), again)) std::abort();
    auto rewritten = kelposmgr::json::Marshal(again, file);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
