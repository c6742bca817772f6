#include "config/access.hpp"

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"

namespace kelposmgr::config {

Error SaveDeviceAccess(const tavrikaccess::APIAuthAccess& access) {
    auto text = json::Marshal(access);
    if (!text) return text.error();
    // the backup first, as the copy of what the access file is about to hold; its failure is
    // not the caller's concern
    BestEffort(files::WriteFileAtomic(paths::kAccessBackup, *text, 0600),
               "the access file itself is what the caller needs");
    return files::WriteFileAtomic(paths::kAccessFile, *text, 0600);
}

}  // namespace kelposmgr::config
