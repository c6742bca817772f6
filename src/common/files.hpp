#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelposmgr::files {

// An owned file descriptor, closed on every exit path.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; the result of close(2), so that a failed close can be reported.
    int Close() {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

  private:
    int fd_ = -1;
};

// Writes data whole to fd, retrying short writes; errors name path.
Error WriteAll(int fd, std::string_view data, const std::string& path);
// Reads a whole file; files larger than max_size are refused rather than buffered.
Expected<std::string> ReadFile(const std::string& path, size_t max_size = 64u << 20);
// Creates or truncates path (mode applies when it is created) and writes data whole. Only for
// files nobody reads while they change (markers, kernel files); the others use WriteFileAtomic.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// The one whole-file save for files that others read while they change. The data goes to a
// temporary file of its own in the same directory (given the final mode before any byte),
// reaches the disk, and is renamed over path, and the directory entry is flushed: a reader,
// in this process or another, sees the old or the new complete file, never a part or a mix.
// Saves of one path in this process are serialised; between processes the last rename wins.
// Temporary files that a crash left behind are removed by later saves.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// For files inside app slots, whose directories belong to the app: the last path component is
// never followed as a symbolic link, and only a regular file is read or written (a planted
// link, FIFO or device node is refused, and a FIFO never blocks).
Expected<std::string> ReadRegularNoFollow(const std::string& path, size_t max_size);
// Creates or truncates path (mode applies when it is created) and writes data whole.
Error WriteRegularNoFollow(const std::string& path, std::string_view data, mode_t mode);

// Copies source over destination in place: the destination ends equal to the source; mode
// applies when it is created. Neither last component is followed as a symbolic link and both
// must be regular files.
Error CopyFile(const std::string& source, const std::string& destination, mode_t mode);

// Like mkdir -p: the mode (less the umask) applies to every directory it creates. Failures
// are ignored; callers that need the directory find out when they use it.
void MakeDirs(const std::string& path, mode_t mode);

// The names in a directory, in no fixed order; "open <dir>: ..." when it cannot be read.
Expected<std::vector<std::string>> ListNames(const std::string& dir);

// True when the path can be examined (exists).
bool Exists(const std::string& path);
// True only when examining the path fails because it does not exist.
bool IsMissing(const std::string& path);

}  // namespace kelposmgr::files
