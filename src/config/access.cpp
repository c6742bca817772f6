#include "config/access.hpp"

#include <cstdio>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "system/exec.hpp"

namespace kelposmgr::config {

Error SaveDeviceAccess(const tavrikaccess::APIAuthAccess& access) {
    auto text = json::Marshal(access);
    if (!text) return text.error();
    if (Error err = files::WriteFile(paths::kAccessTmp, *text, 0600)) return err;
    utils::CopyFile(paths::kAccessTmp, paths::kAccessBackup, 0600);
    (void)std::rename(paths::kAccessTmp, paths::kAccessFile);  // the old file stays on failure
    return {};
}

}  // namespace kelposmgr::config
