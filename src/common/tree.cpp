/*
 * Works on paths relative to an open directory descriptor without letting a link or ".." lead out
 * of it. A relative path is split by Components and opened by OpenBeneath, then acted on through
 * the descriptor or, via Parent, by its last name with the *at calls. Recursive owner changes and
 * removals go down by descriptor in the same way and stay on one file system. Links are judged
 * separately: Resolve follows them as text, asking a lookup about each component, and CheckLinks
 * applies that to the links of a whole tree through ResolveInside.
 */
#include "common/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "common/text.hpp"

#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif

namespace kelposmgr::tree {
namespace {

using files::Fd;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;
// Bounds the recursion of ChownBelow and EmptyBelow, and with it the descriptors that each level
// keeps open.
constexpr int kMaxDepth = 256;

// The components of a relative path; "" and "." dropped, ".." and absolute paths refused.
Expected<std::vector<std::string>> Components(std::string_view rel) {
    if (rel.starts_with('/')) return Fail(fmt::format("{}: not a relative path", rel));
    std::vector<std::string> parts;
    // "a//./b" gives "a" and "b"; "" and "." give an empty list, which stands for the tree's own
    // directory.
    for (std::string_view part : text::Split(rel, '/')) {
        if (part.empty() || part == ".") continue;
        // Refused even where it would stay inside, as in "a/../b": cancelling it as text would
        // name the wrong place if "a" were a link.
        if (part == "..") return Fail(fmt::format("{}: path leaves its directory", rel));
        parts.emplace_back(part);
    }
    return parts;
}

// count must not exceed parts.size(); a smaller one gives a leading part of the path, and 0 gives
// "".
std::string Join(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// An O_NOFOLLOW walk, for kernels without openat2 (before 5.6) or where it is filtered.
int WalkOpen(int dirfd, const std::vector<std::string>& parts, int flags, mode_t mode) {
    // There is no last name to open here; "." yields a new descriptor for the directory itself.
    if (parts.empty()) return ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
    Fd dir;
    int at = dirfd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // One component per call, because O_NOFOLLOW guards only the last component of a path:
        // "a/b/c" in a single openat would follow a link at "a" or "b". The right side runs while
        // the previous directory is still open, and only then does the assignment replace it.
        dir = Fd(::openat(at, parts[i].c_str(), kDirFlags | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) return -1;
        at = dir.get();
    }
    return ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Returns a descriptor, or -1 with errno set. openat2 is tried first; ENOSYS or EPERM clears
// have_openat2, and this call and later ones use WalkOpen. Any other failure is taken as the
// answer for this path and is not retried.
int OpenBeneath(int dirfd, const std::vector<std::string>& parts, int flags, mode_t mode) {
    static std::atomic<bool> have_openat2 = true;  // every thread learns it the same way
    if (have_openat2.load(std::memory_order_relaxed)) {
        const std::string rel = parts.empty() ? std::string(".") : Join(parts, parts.size());
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        // openat2 rejects a mode given without a creating flag, where openat would ignore it.
        how.mode = (flags & O_CREAT) ? mode : 0;
        // These apply to every component, while O_NOFOLLOW concerns the last one only. When a
        // caller adds O_PATH, a link in last place is opened as itself instead of failing, which
        // is why Chmod tests for one.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
        have_openat2.store(false, std::memory_order_relaxed);
    }
    return WalkOpen(dirfd, parts, flags, mode);
}

Error Errno(std::string_view op, const std::string& path, int err) {
    return PathError(std::string(op), path, err);
}

// Chowns the directory fd refers to and everything beneath it on the same file system.
Error ChownBelow(int dirfd, const std::string& path, dev_t dev, uid_t uid, gid_t gid, int depth) {
    // The top directory has depth 0, so it and 256 levels beneath it are accepted.
    if (depth > kMaxDepth) return Error(fmt::format("chown {}: tree too deep", path));
    if (::fchown(dirfd, uid, gid) != 0) return Errno("chown", path, errno);
    // The listing gets a descriptor of its own: fdopendir takes it over and closedir closes it,
    // while dirfd stays the caller's and remains usable for the *at calls in the loop.
    const int listfd = ::openat(dirfd, ".", kDirFlags | O_CLOEXEC);
    DIR* dir = listfd >= 0 ? ::fdopendir(listfd) : nullptr;
    if (dir == nullptr) {
        if (listfd >= 0) ::close(listfd);
        return Errno("open", path, errno);
    }
    Error err;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child_path = path + "/" + name;
        struct stat st {};
        // An entry that can no longer be looked up, such as one removed since readdir returned it,
        // is passed over without an error.
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) continue;  // a mount: not the tree's
            Fd child(::openat(dirfd, name.c_str(), kDirFlags | O_NOFOLLOW | O_CLOEXEC));
            // The descriptor decides where the recursion goes; child_path serves only the
            // messages.
            err = child.valid() ? ChownBelow(child.get(), child_path, dev, uid, gid, depth + 1)
                                : Errno("open", child_path, errno);
        } else if (::fchownat(dirfd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
            err = Errno("chown", child_path, errno);
        }
        // The first failure ends the walk, and owners changed up to then stay changed.
        if (err) break;
    }
    ::closedir(dir);
    return err;
}

// Empties the directory fd refers to, staying on its file system.
Error EmptyBelow(int dirfd, const std::string& path, dev_t dev, int depth) {
    if (depth > kMaxDepth) return Error(fmt::format("remove {}: tree too deep", path));
    const int listfd = ::openat(dirfd, ".", kDirFlags | O_CLOEXEC);
    DIR* dir = listfd >= 0 ? ::fdopendir(listfd) : nullptr;
    if (dir == nullptr) {
        if (listfd >= 0) ::close(listfd);
        return Errno("open", path, errno);
    }
    Error first;
    // All names are collected before any is removed, since readdir makes no promise about entries
    // that change during a listing. It also lets the listing descriptor close before the
    // recursion, so a level holds just one descriptor while deeper ones run.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const std::string child_path = path + "/" + name;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Error err;
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) {
                // An error here, where ChownBelow merely skips: a directory with a mount on it
                // cannot be removed, so the tree cannot be emptied.
                err = Error(fmt::format("remove {}: a file system is mounted there", child_path));
            } else {
                Fd child(::openat(dirfd, name.c_str(), kDirFlags | O_NOFOLLOW | O_CLOEXEC));
                err = child.valid() ? EmptyBelow(child.get(), child_path, dev, depth + 1)
                                    : Errno("open", child_path, errno);
                // Tried only after the child was emptied without an error; otherwise the more
                // telling error from below is kept.
                if (!err && ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
                    err = Errno("remove", child_path, errno);
                }
            }
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
            err = Errno("remove", child_path, errno);
        }
        // The remaining entries are still tried after a failure, so as much as possible goes, and
        // the caller learns of the first problem.
        if (err && !first) first = std::move(err);
    }
    return first;
}

// The mount points of this process at or beneath dir, deepest first.
std::vector<std::string> MountsBeneath(const std::string& dir) {
    std::vector<std::string> found;
    auto info = files::ReadFile("/proc/self/mountinfo", 16u << 20);
    if (!info) return found;
    for (std::string_view line : text::Split(*info, '\n')) {
        const auto fields = text::Fields(line);
        // The mount point is the fifth field of a mountinfo line. The empty piece after the last
        // newline has no fields and is skipped here.
        if (fields.size() < 5) continue;
        std::string point;  // octal escapes: "\040" for a blank
        const std::string_view raw = fields[4];
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                const std::string_view oct = raw.substr(i + 1, 3);
                if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(),
                                                   [](char c) { return c >= '0' && c <= '7'; })) {
                    // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a blank. Adding 3 to i, plus the
                    // loop's own step, passes the whole escape; a backslash without three octal
                    // digits after it is kept as it stands.
                    point += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 +
                                               (oct[2] - '0'));
                    i += 3;
                    continue;
                }
            }
            point += raw[i];
        }
        // The added slash keeps "/srv/ab" from counting as beneath "/srv/a".
        if (point == dir || point.starts_with(dir + "/")) found.push_back(std::move(point));
    }
    // A path beneath another is always the longer one, so ordering by length puts inner mounts
    // before the outer ones they would keep busy. A point with several mounts stacked on it
    // appears once for each, and Umount makes one attempt per appearance.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return found;
}

}  // namespace

Expected<Tree> Tree::Open(const std::string& path) {
    // O_NOFOLLOW refuses a link as the last component of path; links in earlier components are
    // followed. From here on the descriptor determines which directory the tree is, and path_ only
    // supplies text for messages.
    Fd fd(::open(path.c_str(), kDirFlags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Fail(Errno("open", path, errno));
    return Tree(std::move(fd), path);
}

Expected<Fd> Tree::OpenAt(std::string_view rel, int flags, mode_t mode) const {
    auto parts = Components(rel);
    if (!parts) return Fail(parts.error());
    Fd fd(OpenBeneath(fd_.get(), *parts, flags, mode));
    if (!fd.valid()) return Fail(Errno("open", path_ + "/" + Join(*parts, parts->size()), errno));
    return fd;
}

Expected<Tree> Tree::OpenDir(std::string_view rel) const {
    auto fd = OpenAt(rel, kDirFlags);
    if (!fd) return Fail(fd.error());
    auto parts = Components(rel);
    // The second split needs no check, since OpenAt has already accepted the same rel.
    return Tree(std::move(*fd), parts->empty() ? path_ : path_ + "/" + Join(*parts, parts->size()));
}

// Opens everything but the last component and returns that one as a name, unopened, so that a
// caller can act on the entry itself, be it a link or not there yet. An empty path is refused
// because its parent would lie outside the tree.
Expected<std::pair<Fd, std::string>> Tree::Parent(std::string_view rel) const {
    auto parts = Components(rel);
    if (!parts) return Fail(parts.error());
    if (parts->empty()) return Fail(fmt::format("{}: the tree itself", path_));
    Fd dir(OpenBeneath(fd_.get(), std::vector(parts->begin(), parts->end() - 1), kDirFlags, 0));
    if (!dir.valid()) {
        return Fail(Errno("open", path_ + "/" + Join(*parts, parts->size() - 1), errno));
    }
    return std::pair{std::move(dir), parts->back()};
}

Error Tree::MakeDir(std::string_view rel, mode_t mode) const {
    auto parent = Parent(rel);
    if (!parent) return parent.error();
    const auto& [dir, name] = *parent;
    if (::mkdirat(dir.get(), name.c_str(), mode) == 0) return {};
    // Saved because the fstatat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // A real directory already there counts as success and keeps its mode; a link to a directory
    // does not, because the link itself is examined.
    if (err == EEXIST && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
        return {};
    }
    return Errno("mkdir", path_ + "/" + std::string(rel), err);
}

Error Tree::MakeDirs(std::string_view rel, mode_t mode) const {
    auto parts = Components(rel);
    if (!parts) return parts.error();
    // "a/b/c" makes "a", then "a/b", then "a/b/c", each resolved anew from the top of the tree.
    // Levels made before a failure stay, and an empty path makes nothing and succeeds.
    for (size_t i = 1; i <= parts->size(); ++i) {
        if (Error err = MakeDir(Join(*parts, i), mode)) return err;
    }
    return {};
}

Error Tree::Chown(std::string_view rel, uid_t uid, gid_t gid) const {
    auto parts = Components(rel);
    if (!parts) return parts.error();
    // Parent refuses an empty path, so the tree's own directory is changed through its descriptor.
    if (parts->empty()) {
        return ::fchown(fd_.get(), uid, gid) == 0 ? Error() : Errno("chown", path_, errno);
    }
    auto parent = Parent(rel);
    if (!parent) return parent.error();
    if (::fchownat(parent->first.get(), parent->second.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) !=
        0) {
        return Errno("chown", path_ + "/" + std::string(rel), errno);
    }
    return {};
}

Error Tree::Chmod(std::string_view rel, mode_t mode) const {
    // O_PATH needs no read permission on the file and does not wait on a FIFO or open a device, so
    // the mode of such entries can be changed too.
    auto fd = OpenAt(rel, O_PATH);
    if (!fd) return fd.error();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Errno("chmod", path_ + "/" + std::string(rel), errno);
    if (S_ISLNK(st.st_mode)) return Error(fmt::format("chmod {}/{}: a link", path_, rel));
    // an O_PATH descriptor takes no fchmod; its /proc entry names exactly that inode
    const std::string proc = "/proc/self/fd/" + std::to_string(fd->get());
    if (::chmod(proc.c_str(), mode) != 0) {
        return Errno("chmod", path_ + "/" + std::string(rel), errno);
    }
    return {};
}

Error Tree::Rename(std::string_view from, const Tree& to, std::string_view to_rel) const {
    auto src = Parent(from);
    if (!src) return src.error();
    auto dst = to.Parent(to_rel);
    if (!dst) return dst.error();
    // Both ends are a parent descriptor and a last name, so a link is moved as itself. An existing
    // target is replaced under the usual rename rules, and a move between file systems fails.
    if (::renameat(src->first.get(), src->second.c_str(), dst->first.get(),
                   dst->second.c_str()) != 0) {
        return Error(fmt::format("rename {}/{} {}/{}: {}", path_, from, to.path_, to_rel,
                                 ErrnoText(errno)));
    }
    return {};
}

Error Tree::Unlink(std::string_view rel) const {
    auto parent = Parent(rel);
    if (!parent) return parent.error();
    // Without AT_REMOVEDIR this refuses directories; a link is removed itself, not what it points
    // to.
    if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0) {
        return Errno("remove", path_ + "/" + std::string(rel), errno);
    }
    return {};
}

Error Tree::RemoveTree(std::string_view rel) const {
    auto parts = Components(rel);
    if (!parts) return parts.error();
    if (parts->empty()) return Error(fmt::format("remove {}: the tree itself", path_));
    const std::string full = path_ + "/" + Join(*parts, parts->size());
    // Opened here and not through Parent so that errno can be examined: a missing parent means
    // there is nothing to remove, which counts as success.
    const Fd dir(
        OpenBeneath(fd_.get(), std::vector(parts->begin(), parts->end() - 1), kDirFlags, 0));
    if (!dir.valid()) return errno == ENOENT ? Error() : Errno("remove", full, errno);
    const std::string& name = parts->back();
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Error() : Errno("remove", full, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return ::unlinkat(dir.get(), name.c_str(), 0) == 0 ? Error() : Errno("remove", full, errno);
    }
    // A directory whose device differs from its parent's has another file system mounted on it.
    // EmptyBelow could not notice that, as it compares entries only with the device it is given.
    struct stat top {};
    if (::fstat(dir.get(), &top) != 0) return Errno("remove", full, errno);
    if (st.st_dev != top.st_dev) {
        return Error(fmt::format("remove {}: a file system is mounted there", full));
    }
    Fd child(::openat(dir.get(), name.c_str(), kDirFlags | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return Errno("open", full, errno);
    if (Error err = EmptyBelow(child.get(), full, st.st_dev, 0)) return err;
    if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0) return Errno("remove", full, errno);
    return {};
}

Error Tree::ChownTree(std::string_view rel, uid_t uid, gid_t gid) const {
    // This first open only finds out what rel is. Files and links go to Chown, which changes a
    // link itself; a directory is opened again for reading, because an O_PATH descriptor cannot be
    // used with fchown.
    auto fd = OpenAt(rel, O_PATH);
    if (!fd) return fd.error();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Errno("chown", path_, errno);
    if (!S_ISDIR(st.st_mode)) return Chown(rel, uid, gid);
    auto dir = OpenAt(rel, kDirFlags);
    if (!dir) return dir.error();
    return ChownBelow(dir->get(), path_ + "/" + std::string(rel), st.st_dev, uid, gid, 0);
}

Error Tree::Umount(std::string_view rel) const {
    auto parts = Components(rel);
    if (!parts) return parts.error();
    // where the tree is as this process sees it, which is what mountinfo lists
    char real[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    const ssize_t n = ::readlink(self.c_str(), real, sizeof real - 1);
    if (n <= 0) return Errno("readlink", path_, errno);
    const std::string top(real, static_cast<size_t>(n));
    // base is the prefix to cut from mount points. It is empty for "/", so that adding "/" and a
    // relative path does not give a double slash.
    const std::string base = top == "/" ? std::string() : top;
    const std::string at = parts->empty() ? top : base + "/" + Join(*parts, parts->size());
    Error first;
    for (const std::string& point : MountsBeneath(at)) {
        // With the tree at "/srv/x", base has 6 characters: the point "/srv/x" is skipped here,
        // while "/srv/x/a/b" is cut at 7 and leaves "a/b" for Parent.
        if (point.size() <= base.size() + 1) continue;  // the tree's own mount
        auto parent = Parent(point.substr(base.size() + 1));
        Error err;
        if (!parent) {
            err = parent.error();
        } else {
            // Going through the parent's descriptor leaves just the last name to be looked up, and
            // UMOUNT_NOFOLLOW covers that one. The mount itself is not held open, which would keep
            // it busy, and the parent is let go at the end of each pass, before an outer mount has
            // its turn.
            const std::string target =
                "/proc/self/fd/" + std::to_string(parent->first.get()) + "/" + parent->second;
            // EINVAL is what umount2 gives for something that is not a mount point, so a mount
            // that has gone since the list was read is not an error.
            if (::umount2(target.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL) {
                err = Errno("umount", point, errno);
            }
        }
        if (err && !first) first = std::move(err);
    }
    return first;
}

Error Tree::CheckLinks(std::string* link) const {
    // breadth first over real directories, never following a link
    std::deque<std::string> dirs{""};
    // Counts entries over the whole tree, not per directory, which bounds both the time taken and
    // the growth of dirs.
    size_t seen = 0;
    while (!dirs.empty()) {
        const std::string rel = std::move(dirs.front());
        dirs.pop_front();
        auto fd = OpenAt(rel, kDirFlags);
        if (!fd) return fd.error();
        const int dirfd = fd->get();
        // closedir closes the descriptor it was given, so it gets a duplicate and fd keeps its own
        // for the fstatat calls. The two share one read position, which does no harm because fd
        // was just opened and is not listed again.
        const int listfd = ::dup(dirfd);
        DIR* dir = listfd >= 0 ? ::fdopendir(listfd) : nullptr;
        if (dir == nullptr) {
            if (listfd >= 0) ::close(listfd);
            return Errno("open", path_ + "/" + rel, errno);
        }
        Error err;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (++seen > 1000000) {
                err = Error(fmt::format("{}: too many entries", path_));
                break;
            }
            const std::string child = rel.empty() ? name : rel + "/" + name;
            struct stat st {};
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                // Queued by relative path and opened later from the top of the tree, so a wide
                // tree does not hold a descriptor for every waiting directory.
                dirs.push_back(child);
            } else if (S_ISLNK(st.st_mode)) {
                // child is the link's own path, so Resolve starts by walking to the link and then
                // on through its target. The first link that fails ends the check, with its path
                // in *link if the caller asked for it.
                if (auto where = ResolveInside(*this, child); !where) {
                    if (link != nullptr) *link = child;
                    err = Error(fmt::format("link \"{}\": {}", child, where.error().message()));
                    break;
                }
            } else if (st.st_nlink > 1) {
                // its other name may lie where the tree's last owner can still write it
                if (link != nullptr) *link = child;
                err = Error(fmt::format("\"{}\": a file with more than one name", child));
                break;
            }
        }
        ::closedir(dir);
        if (err) return err;
    }
    return {};
}

Expected<std::string> Resolve(std::string_view path, const Lookup& lookup) {
    if (path.starts_with('/')) return Fail("an absolute path");
    std::vector<std::string> at;  // real components reached so far
    std::deque<std::string> todo;
    for (std::string_view part : text::Split(path, '/')) todo.emplace_back(part);
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Popping is right for links too, because at never keeps a link: whatever the target
            // said has already been put in its place.
            if (at.empty()) return Fail("leads above the top of the tree");
            at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        // Asked about every component as it is added, so the lookup gets paths in which everything
        // before the last name has been resolved.
        const Node node = lookup(Join(at, at.size()));
        if (node.kind != Node::Link) continue;
        // Counts all links met on the way, not the nesting, so links that point at each other end
        // here and do not loop forever.
        if (++links > kMaxLinks) return Fail("too many levels of links");
        if (node.target.empty()) return Fail("a link without a target");
        if (node.target.starts_with('/')) return Fail("a link to an absolute path");
        at.pop_back();  // the target is read from the link's directory
        const auto parts = text::Split(node.target, '/');
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
    }
    return Join(at, at.size());
}

// Supplies Resolve with a lookup that reads the real tree, examining each entry by its parent's
// descriptor and its name.
Expected<std::string> ResolveInside(const Tree& tree, std::string_view path) {
    return Resolve(path, [&tree](const std::string& rel) {
        Node node;
        const size_t slash = rel.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        // OpenAt refuses links, which fits here: Resolve has already replaced those in the leading
        // components, so dir should name real directories only.
        auto parent = tree.OpenAt(dir, kDirFlags);
        if (!parent) return node;  // beneath a file or a missing directory
        struct stat st {};
        if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return node;
        if (S_ISDIR(st.st_mode)) {
            node.kind = Node::Directory;
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = Node::Link;
            char target[4096];
            const ssize_t n = ::readlinkat(parent->get(), name.c_str(), target, sizeof target);
            // readlinkat cuts a long target without saying so, so a full buffer may hold only part
            // of one. The target is then left empty, and Resolve refuses the link instead of
            // following a shortened path.
            if (n > 0 && static_cast<size_t>(n) < sizeof target) {
                node.target.assign(target, static_cast<size_t>(n));
            }
        } else {
            node.kind = Node::Other;
        }
        return node;
    });
}

}  // namespace kelposmgr::tree
