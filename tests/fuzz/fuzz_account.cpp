// The cloud's replies: the account reply of a status report and the endpoint discovery.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_codec.hpp"

#include "records/tavrikaccess.hpp"
#include "records/tavrikapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kelposmgr::tavrikapi::APIAccountDevice account;
    if (!kelposmgr::json::Unmarshal(text, account)) (void)kelposmgr::json::Marshal(account);
    kelposmgr::tavrikaccess::APIEndpoints endpoints;
    (void)kelposmgr::json::Unmarshal(text, endpoints);
    kelposmgr::tavrikaccess::APIAuthAccess access;
    (void)kelposmgr::json::Unmarshal(text, access);
    return 0;
}
