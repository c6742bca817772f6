#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelposmgr {

std::string ErrnoText(int errnum) {
    char buf[256];
    std::string text = strerror_r(errnum, buf, sizeof buf);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
    std::string message;
    message.reserve(op.size() + path.size() + 40);
    message.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
    return Error(std::move(message), errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic,
                 errnum);
}

namespace files {
namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return PathError("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Expected<std::string> ReadFile(const std::string& path, size_t max_size) {
    // non-blocking so that a FIFO planted where a file is expected cannot hang the reader
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(PathError("open", path, errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail("read " + path + ": not a regular file");
    }
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return Fail(PathError("read", path, e));
        }
        if (n == 0) break;
        if (data.size() + static_cast<size_t>(n) > max_size) {
            ::close(fd);
            return Fail("read " + path + ": file too large");
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return PathError("open", path, errno);
    Error err = WriteAll(fd, data, path);
    if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
    return err;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return PathError("open", tmp, errno);
    // a stale temporary may carry a wider mode than the content should have
    ::fchmod(fd, mode);
    Error err = WriteAll(fd, data, tmp);
    // without a good flush a crash could leave a broken file: keep the previous one instead
    if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
    if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
    if (err) return err;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        return Error("rename " + tmp + " " + path + ": " + ErrnoText(e), ErrorKind::Generic, e);
    }
    return {};
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsMissing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace files
}  // namespace kelposmgr
