/*
 * Small inline helpers that share no state: a test for control characters in text, a size-limited
 * read of a regular file, and the action's configuration as a shared pointer.
 */
#pragma once
// TEMPORARY until the foundation lands on main: delete after the rebase.
#include <algorithm>
#include <string_view>

namespace kelposmgr::text {
inline bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed: byte 0xC3 of UTF-8 text would then be negative and count as
        // below 0x20. As unsigned it is 195 and passes.
        auto u = static_cast<unsigned char>(c);
        // Tab is the one exception below 0x20; a newline (0x0a) counts as control, and so does
        // 0x7f.
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}
}  // namespace kelposmgr::text

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "actions/manager_action.hpp"
#include "common/error.hpp"
#include "common/files.hpp"

namespace kelposmgr::files {
inline Expected<std::string> ReadRegularNoFollow(const std::string& path, size_t max_size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", path, errno));
    ::close(fd);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("not regular");
    return ReadFile(path, max_size);
}
}  // namespace kelposmgr::files

namespace kelposmgr::manageractions {
inline std::shared_ptr<const kelpos::APIKelpOSConfig> ConfigOf(ManagerAction& action) {
    return std::make_shared<const kelpos::APIKelpOSConfig>(action.Config());
}
}  // namespace kelposmgr::manageractions
