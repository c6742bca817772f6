#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files.hpp"

// Root's way into a directory that someone else fills: an app's slot, an extract tree, a
// download directory. A Tree holds the directory open; every path handed to it is relative to
// it and is resolved beneath it without following any symbolic link (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, or a walk with O_NOFOLLOW
// where the kernel lacks openat2), so whatever links the tree holds, nothing outside it is
// opened, created, changed or unmounted.
namespace kelposmgr::tree {

class Tree {
  public:
    // Opens the directory at path; the last component must be a directory, not a link.
    static Expected<Tree> Open(const std::string& path);

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Opens rel (O_NOFOLLOW and O_CLOEXEC are added; mode applies with O_CREAT). An empty rel
    // or "." is the tree's directory itself.
    Expected<files::Fd> OpenAt(std::string_view rel, int flags, mode_t mode = 0) const;
    Expected<Tree> OpenDir(std::string_view rel) const;

    // mkdir of one directory; an existing directory is not an error.
    Error MakeDir(std::string_view rel, mode_t mode) const;
    // mkdir -p beneath the tree.
    Error MakeDirs(std::string_view rel, mode_t mode) const;
    // On the entry itself, never on what a link points to.
    Error Chown(std::string_view rel, uid_t uid, gid_t gid) const;
    // Refused for a link.
    Error Chmod(std::string_view rel, mode_t mode) const;
    Error Rename(std::string_view from, const Tree& to, std::string_view to_rel) const;
    Error Unlink(std::string_view rel) const;
    // Removes rel with everything beneath it; never descends into another file system (a
    // mount left in the tree keeps what it shows).
    Error RemoveTree(std::string_view rel) const;
    // Gives every entry beneath rel (rel included) to uid:gid, links themselves included,
    // without leaving the file system.
    Error ChownTree(std::string_view rel, uid_t uid, gid_t gid) const;
    // Unmounts what is mounted at rel and beneath it, deepest first (umount2 with MNT_FORCE and
    // UMOUNT_NOFOLLOW on the entry of a directory resolved beneath the tree). Nothing mounted
    // is not an error.
    Error Umount(std::string_view rel) const;

    // Refused: an entry whose link does not resolve inside the tree (see ResolveInside), and a
    // file with more than one hard link; the first such entry's relative path goes to *link
    // when given.
    Error CheckLinks(std::string* link = nullptr) const;

  private:
    Tree(files::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    // The directory holding rel's last component, and that component.
    Expected<std::pair<files::Fd, std::string>> Parent(std::string_view rel) const;

    files::Fd fd_;
    std::string path_;
};

// Link resolution, component by component as the kernel does it: a link's target is read
// from the link's directory, links in the target are followed in turn, ".." after a link
// goes up from where the link led. It tells where a path really leads and whether that stays
// inside the tree: absolute targets, a ".." above the top, and more than kMaxLinks links
// (loops) are refused.
inline constexpr int kMaxLinks = 40;

struct Node {
    enum Kind { Missing, Directory, Other, Link } kind = Missing;
    std::string target;  // for Link
};
// Describes the entry at a clean relative path ("a/b/c", "" for the top); never follows it.
using Lookup = std::function<Node(const std::string& path)>;

// The clean relative path that path leads to, or why it leaves the tree.
Expected<std::string> Resolve(std::string_view path, const Lookup& lookup);
// The same on the tree on disk.
Expected<std::string> ResolveInside(const Tree& tree, std::string_view path);

}  // namespace kelposmgr::tree
