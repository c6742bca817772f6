#include "config/kelposfs.hpp"

#include <sys/stat.h>

#include "common/files.hpp"
#include "common/json.hpp"

namespace kelposmgr::kelposfs {

Error SaveKelpOSConfig(const kelpos::APIKelpOSConfig& config, const std::string& path) {
    auto compact = json::Marshal(config, json::Options{.escape_html = false});
    if (!compact) return compact.error();
    compact->push_back('\n');
    // A failed rename means nothing was saved, so unlike the final chmod it is reported.
    if (Error err = files::WriteFileAtomic(path, json::Indent(*compact, "\t"), 0600)) return err;
    ::chmod(path.c_str(), 0600);
    return {};
}

}  // namespace kelposmgr::kelposfs
