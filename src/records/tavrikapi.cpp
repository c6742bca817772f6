/*
 * Instantiates the JSON codec for the account reply and looks words up in two fixed tables.
 */
#include "records/tavrikapi.hpp"

#include <algorithm>

#include "common/json_codec.hpp"

namespace kelposmgr {

template Expected<std::string> json::Marshal(const tavrikapi::APIAccountDevice&, json::Options);
template Error json::Unmarshal(std::string_view, tavrikapi::APIAccountDevice&);

namespace tavrikapi {

std::string ActionStatusLabel(std::string_view word) {
    return std::string(records::Find(ActionStatusLabels, word).value_or(""));
}

bool IsSupportedAppFormat(std::string_view format) {
    // The match is exact and case-sensitive: "docker" is found, "Docker" is not.
    return std::ranges::find(SupportedAppFormats, format) != std::end(SupportedAppFormats);
}

}  // namespace tavrikapi
}  // namespace kelposmgr
