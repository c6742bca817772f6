// The PubNub subscribe reply and the message and presence envelopes inside it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/pubsub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)kelposmgr::pubsub::DecodeSubscribeReply(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
