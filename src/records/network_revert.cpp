#include "records/network_revert.hpp"

#include "common/json_codec.hpp"

namespace kelposmgr {

template Expected<std::string> json::Marshal(const kelpos::NetworkRevert&, json::Options);
template Error json::Unmarshal(std::string_view, kelpos::NetworkRevert&);

}  // namespace kelposmgr
