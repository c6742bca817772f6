/*
 * Wraps POSIX file calls in whole-file reads, writes, copies and listings whose failures come back
 * as Error values, mostly worded by PathError. The size-limited reads go through ReadRegular,
 * which opens with OpenRegular and drains with ReadAll; the writers share WriteAll, and Fd closes
 * descriptors on early returns. WriteFileAtomic has the longest sequence: it locks a mutex for the
 * path, fills a temporary file, renames it over the target and then sweeps old temporaries. The
 * table of those mutexes is the state kept between calls.
 */
#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kelposmgr {

std::string ErrnoText(int errnum) {
    char buf[256];
    // The GNU strerror_r returns the text and may leave buf untouched, so the returned pointer is
    // what gets copied.
    std::string text = strerror_r(errnum, buf, sizeof buf);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
    std::string message;
    message.reserve(op.size() + path.size() + 40);
    message.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
    // Only ENOENT maps to NotFound; a caller that cares about another cause, such as EACCES, has
    // to look at errnum().
    return Error(std::move(message), errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic,
                 errnum);
}

namespace files {
namespace {

// Temporary files are "<name>.tmp.XXXXXX" beside the file; one older than this cannot belong
// to a save still running, in this process or the other program.
constexpr time_t kStaleTemporaryAge = 60;

Expected<std::string> ReadAll(int fd, const std::string& path, size_t max_size) {
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(PathError("read", path, errno));
        }
        if (n == 0) return data;
        // Checked before appending, so data never grows past max_size: with a limit of 10 and 8
        // bytes held, 2 more are accepted and 3 are refused.
        if (data.size() + static_cast<size_t>(n) > max_size) {
            return Fail("read " + path + ": file too large");
        }
        data.append(buf, static_cast<size_t>(n));
    }
}

// Opens without blocking on a FIFO; only a regular file is accepted.
Expected<int> OpenRegular(const std::string& path, int flags, mode_t mode, const char* op) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a
    // terminal from becoming the controlling one before the type check rejects it.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return Fail(PathError("open", path, errno));
    struct stat st;
    // The check looks at the open descriptor, not the path, so the file examined is the one used
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(std::string(op) + " " + path + ": not a regular file");
    }
    // Ownership passes to the caller as a bare number, which must go into an Fd before anything
    // can return.
    return fd;
}

Expected<std::string> ReadRegular(const std::string& path, size_t max_size, int flags) {
    auto fd = OpenRegular(path, O_RDONLY | flags, 0, "read");
    if (!fd) return Fail(fd.error());
    Fd owned(*fd);
    return ReadAll(owned.get(), path, max_size);
}

// Entries are never erased, so the returned reference stays valid after table_mutex is released.
// The key is the path as spelled.
std::mutex& PathMutex(const std::string& path) {
    static std::mutex table_mutex;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard lock(table_mutex);
    auto& entry = table[path];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

// "/etc/a.json" gives "/etc" and "a.json", "/a.json" gives "/" and "a.json", and "a.json" gives
// "." and "a.json".
void SplitPath(const std::string& path, std::string& dir, std::string& name) {
    const size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Best effort: a crash between creating a temporary file and its rename leaves it behind.
void RemoveStaleTemporaries(int dirfd, const std::string& name) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and the caller's dirfd stays open.
    const int fd = ::dup(dirfd);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const std::string legacy = name + ".tmp";  // the fixed name earlier versions used
    const std::string prefix = legacy + ".";
    const time_t now = ::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        // For "a.json" this keeps "a.json.tmp" and "a.json.tmp.Xy12ab" but passes over
        // "a.json.tmpl".
        if (entry_name != legacy && !entry_name.starts_with(prefix)) continue;
        struct stat st;
        if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // At exactly 60 seconds a file is still kept, at 61 it goes; a modification time in the
        // future gives a negative age and is kept too.
        if (S_ISREG(st.st_mode) && now - st.st_mtime > kStaleTemporaryAge) {
            ::unlinkat(dirfd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

}  // namespace

Error WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return PathError("write", path, errno);
        }
        // After a short write only the rest is offered again: 4 of 10 bytes written leaves 6 for
        // the next round.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Expected<std::string> ReadFile(const std::string& path, size_t max_size) {
    return ReadRegular(path, max_size, 0);
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return PathError("open", path, errno);
    Error err = WriteAll(fd.get(), data, path);
    // A close failure is reported only when the write succeeded, so the first error is the one
    // returned.
    if (fd.Close() != 0 && !err) err = PathError("close", path, errno);
    return err;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    std::lock_guard lock(PathMutex(path));
    std::string dir, name;
    SplitPath(path, dir, name);
    // Opened before the temporary file is made, because the same descriptor serves the flush after
    // the rename and the sweep.
    Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // errors name the file asked for, as a plain write's would
    if (dirfd.get() < 0) return PathError("open", path, errno);

    // mkostemp overwrites the six X in place, so from here on tmp holds the real name that rename
    // and unlink need.
    std::string tmp = path + ".tmp.XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) return PathError("open", path, errno);
    // the final mode before any byte: the content may be a secret
    Error err;
    if (::fchmod(fd.get(), mode) != 0) err = PathError("chmod", tmp, errno);
    if (!err) err = WriteAll(fd.get(), data, tmp);
    // without a good flush a crash could leave a broken file: keep the previous one instead
    if (!err && ::fsync(fd.get()) != 0) err = PathError("sync", tmp, errno);
    if (fd.Close() != 0 && !err) err = PathError("close", tmp, errno);
    // Each step is skipped once err is set, so the rename happens only after mode, data, flush and
    // close have all succeeded.
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since building the message may change errno.
        const int e = errno;
        err = Error("rename " + tmp + " " + path + ": " + ErrnoText(e), ErrorKind::Generic, e);
    }
    if (err) {
        ::unlink(tmp.c_str());
        return err;
    }
    ::fsync(dirfd.get());  // the rename itself survives a power cut
    RemoveStaleTemporaries(dirfd.get(), name);
    return {};
}

Expected<std::string> ReadRegularNoFollow(const std::string& path, size_t max_size) {
    return ReadRegular(path, max_size, O_NOFOLLOW);
}

Error WriteRegularNoFollow(const std::string& path, std::string_view data, mode_t mode) {
    auto fd = OpenRegular(path, O_WRONLY | O_CREAT | O_NOFOLLOW, mode, "open");
    if (!fd) return fd.error();
    Fd owned(*fd);
    // emptied only once it is known to be a regular file
    if (::ftruncate(owned.get(), 0) != 0) return PathError("truncate", path, errno);
    Error err = WriteAll(owned.get(), data, path);
    if (owned.Close() != 0 && !err) err = PathError("close", path, errno);
    return err;
}

Error CopyFile(const std::string& source, const std::string& destination, mode_t mode) {
    auto in = OpenRegular(source, O_RDONLY | O_NOFOLLOW, 0, "read");
    if (!in) return in.error();
    Fd in_fd(*in);
    auto out = OpenRegular(destination, O_WRONLY | O_CREAT | O_NOFOLLOW, mode, "open");
    if (!out) return out.error();
    Fd out_fd(*out);
    // emptied only after checking that it is not the source itself
    struct stat in_st, out_st;
    // Equal device and inode numbers mean one file under two names, for example hard links;
    // truncating it would erase the source before it was read.
    if (::fstat(in_fd.get(), &in_st) == 0 && ::fstat(out_fd.get(), &out_st) == 0 &&
        in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
        return Error("copy " + source + " to " + destination + ": same file");
    }
    if (::ftruncate(out_fd.get(), 0) != 0) return PathError("truncate", destination, errno);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in_fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return PathError("read", source, errno);
        }
        if (n == 0) break;
        if (Error err = WriteAll(out_fd.get(), std::string_view(buf, static_cast<size_t>(n)),
                                 destination)) {
            return err;
        }
    }
    ::fsync(out_fd.get());
    return {};
}

Expected<std::vector<std::string>> ListNames(const std::string& dir) {
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // The loop stops both at the end and on an error, and ec tells them apart; names gathered
    // before an error are dropped.
    if (ec) return Fail(PathError("open", dir, ec.value()));
    return names;
}

void MakeDirs(const std::string& path, mode_t mode) {
    for (size_t i = 1; i <= path.size(); ++i) {
        // For "/a/b" this creates "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 keeps a leading
        // slash from producing an empty path, and directories that already exist just fail with
        // EEXIST.
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), mode);
    }
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsMissing(const std::string& path) {
    struct stat st;
    // An unreadable parent directory gives EACCES, so such a path is neither Exists nor IsMissing.
    // As stat follows links, a dangling link counts as missing.
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace files
}  // namespace kelposmgr
