// The PubNub subscribe reply and the message and presence envelopes inside it, read whole and,
// when it is not one document, envelope by envelope (the path that drops bad messages); also as
// the start of a reply cut at the size bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/pubsub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)kelposmgr::pubsub::DecodeSubscribeReply(body);
    (void)kelposmgr::pubsub::DecodeSubscribeReply(body, true);
    return 0;
}
