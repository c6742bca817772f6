/*
 * Explicitly instantiates the JSON encoder and decoder for the access file's record and the
 * endpoint document, using the templates from json_codec.hpp.
 */
#include "records/tavrikaccess.hpp"

#include "common/json_codec.hpp"

namespace kelposmgr {

template Expected<std::string> json::Marshal(const tavrikaccess::APIAuthAccess&, json::Options);
template Error json::Unmarshal(std::string_view, tavrikaccess::APIAuthAccess&);
template Expected<std::string> json::Marshal(const tavrikaccess::APIEndpoints&, json::Options);
template Error json::Unmarshal(std::string_view, tavrikaccess::APIEndpoints&);

}  // namespace kelposmgr
