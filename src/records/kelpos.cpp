/*
 * Explicitly instantiates the JSON encoder and decoder for APIKelpOSConfig in this translation
 * unit.
 */
#include "records/kelpos.hpp"

#include "common/json_codec.hpp"

namespace kelposmgr {

template Expected<std::string> json::Marshal(const kelpos::APIKelpOSConfig&, json::Options);
template Error json::Unmarshal(std::string_view, kelpos::APIKelpOSConfig&);

}  // namespace kelposmgr
