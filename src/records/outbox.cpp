#include "records/outbox.hpp"

#include "common/json_codec.hpp"

namespace kelposmgr {

template Expected<std::string> json::Marshal(const tavrikdevice::OutboxResult&, json::Options);
template Error json::Unmarshal(std::string_view, tavrikdevice::OutboxResult&);
template Expected<std::string> json::Marshal(const tavrikdevice::TakenJob&, json::Options);
template Error json::Unmarshal(std::string_view, tavrikdevice::TakenJob&);

}  // namespace kelposmgr
