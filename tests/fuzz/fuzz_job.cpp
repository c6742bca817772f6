// The job decoder: what the endpoint and the pending files read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_codec.hpp"

#include "records/tavrikdevice.hpp"

using kelposmgr::tavrikdevice::APIActionDeviceJob;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    APIActionDeviceJob job;
    if (kelposmgr::json::Unmarshal(text, job)) return 0;
    // a job that was read is written, and reads back as the same job
    auto written = kelposmgr::json::Marshal(job);
    if (!written) std::abort();
    APIActionDeviceJob again;
    if (kelposmgr::json::Unmarshal(*written, again)) std::abort();
    auto rewritten = kelposmgr::json::Marshal(again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
