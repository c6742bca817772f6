/*
 * Unpacks a tar or zip archive into a fresh temporary directory and swaps the result into place by
 * rename. ExtractArchive drives the whole run: it takes one reading of the free space, opens the
 * archive, lets Unpack write the entries with the temporary directory as working directory, then
 * picks the app's root, checks its links as a set and renames it. Within Unpack, each entry passes
 * the path, type and size checks before its header reaches the disk writer, and CopyData checks
 * the contents again as they arrive. One running byte total is shared by all entries, so the
 * limits hold for the archive as a whole. Errors travel back as values, and the temporary
 * directory is removed on success and failure alike.
 */
#include "download/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/tree.hpp"

namespace kelposmgr::download {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReadBlock = size_t(64) << 10;

// "300 MiB", "1.2 GiB": a tenth only below ten of a unit
std::string SizeText(uint64_t bytes) {
    // Scaling stops at the last unit, so 2048 TiB prints as "2048 TiB". 1536 bytes is divided once
    // and prints as "1.5 KiB".
    static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0 || value >= 10) return fmt::format("{:.0f} {}", value, kUnits[unit]);
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// What the unpacking may write: the free space when it starts, less the reserve.
struct Space {
    uint64_t free = 0;
    uint64_t reserve = 0;
    // Refused when total bytes of file contents would not fit.
    Error Fits(uint64_t total) const {
        // The order matters: with total <= free known, the unsigned subtraction cannot wrap. With
        // 100 MiB free and a reserve of 64 MiB, 36 MiB still fits and one byte more is refused.
        if (total <= free && free - total >= reserve) return {};
        return NoSpaceError(total + reserve, free);
    }
};

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string ArchiveText(archive* a) {
    // libarchive returns null when no message was recorded, and a std::string must not be built
    // from null.
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// The entry's path without "." and empty components; refused when absolute or holding "..".
Expected<std::string> CleanPath(std::string_view name) {
    if (name.starts_with('/'))
        return Fail(fmt::format("archive entry \"{}\": absolute path", name));
    // "./a//b/" becomes "a/b", while "./" becomes an empty string, which Unpack takes as the top
    // directory. A ".." is refused even where it would stay inside, as in "a/../b", rather than
    // resolved.
    std::string clean;
    for (std::string_view part : text::Split(name, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..")
            return Fail(fmt::format("archive entry \"{}\": \"..\" in its path", name));
        if (!clean.empty()) clean += '/';
        clean += part;
    }
    return clean;
}

// A relative target read from the link's directory never climbs above the app's directory.
bool StaysInside(std::string_view clean_path, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    // Depth starts at the number of directories above the link, its own name not counted. For
    // "app/bin/x" that is 2: the target "../../lib" goes 1, 0, 1 and passes, while "../../../lib"
    // reaches -1 and is refused. The test runs at every step, so a target that climbs out and
    // comes back in is refused too.
    int depth = int(text::Split(clean_path, '/').size()) - 1;
    for (std::string_view part : text::Split(target, '/')) {
        if (part.empty() || part == ".") continue;
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return false;
    }
    return true;
}

Error CheckEntry(archive_entry* entry, const std::string& clean) {
    const char* name = archive_entry_pathname(entry);
    // Tested before the type, because libarchive keeps a hard link's target apart from the file
    // type; the switch below would not tell such an entry from an ordinary one.
    if (archive_entry_hardlink(entry) != nullptr) {
        return Error(fmt::format("archive entry \"{}\": hard links are not supported", name));
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
            // Besides checking, this rewrites the entry that Unpack then hands to the disk writer.
            // One execute bit for anyone is enough for 0755, so 0700 becomes 0755 and 0600 becomes
            // 0644; setuid, setgid and sticky bits are dropped.
            archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) ? 0755 : 0644);
            return {};
        case AE_IFDIR:
            archive_entry_set_perm(entry, 0755);
            return {};
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !StaysInside(clean, target)) {
                return Error(
                    fmt::format("archive entry \"{}\": link leaves the app directory", name));
            }
            return {};
        }
        default:
            return Error(
                fmt::format("archive entry \"{}\": special files are not supported", name));
    }
}

// total belongs to Unpack and carries on from entry to entry. It grows before the checks, so a
// block that breaks a limit is counted but never written.
Error CopyData(archive* in, archive* out, const std::string& name, uint64_t& total,
               const ExtractLimits& limits, const Space& space) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return {};
        // Warnings count as failures too: anything but ARCHIVE_OK or the end of the entry stops
        // the unpacking.
        if (rc != ARCHIVE_OK) return Error("read archive: " + ArchiveText(in));
        total += size;
        // a sparse file's holes take no bytes in the archive but may on the disk
        if (total > limits.max_bytes || uint64_t(offset) + size > limits.max_bytes) {
            return Error(fmt::format("archive unpacks to more than {} bytes", limits.max_bytes));
        }
        // an entry whose header gave no size is counted as it comes
        if (Error err = space.Fits(total)) return err;
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
            return Error(fmt::format("unpack \"{}\": {}", name, ArchiveText(out)));
        }
    }
}

// Unpacks into the current directory.
Error Unpack(archive* in, const ExtractLimits& limits, const Space& space) {
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!out) return Error("unpack: out of memory");
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    uint64_t entries = 0;
    uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return Error("read archive: " + ArchiveText(in));
        // Counted before the empty-path skip below, so entries for the top directory use up the
        // limit as well.
        if (++entries > limits.max_entries) {
            return Error(fmt::format("archive holds more than {} entries", limits.max_entries));
        }
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr) return Error("archive entry without a readable name");
        auto clean = CleanPath(name);
        if (!clean) return clean.error();
        if (clean->empty()) continue;  // the top directory itself
        if (Error err = CheckEntry(entry, *clean)) return err;
        // CopyData fails once total passes max_bytes, so total is never above it here and the
        // subtraction cannot wrap. Comparing against the remainder also avoids a sum with a
        // declared size, which comes from the archive.
        if (archive_entry_size_is_set(entry) &&
            uint64_t(archive_entry_size(entry)) > limits.max_bytes - total) {
            return Error(fmt::format("archive unpacks to more than {} bytes", limits.max_bytes));
        }
        if (archive_entry_size_is_set(entry) && archive_entry_filetype(entry) == AE_IFREG) {
            if (Error err = space.Fits(total + uint64_t(archive_entry_size(entry)))) return err;
        }
        archive_entry_set_pathname(entry, clean->c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            return Error(fmt::format("unpack \"{}\": {}", name, ArchiveText(out.get())));
        }
        if (archive_entry_filetype(entry) == AE_IFREG) {
            if (Error err = CopyData(in, out.get(), name, total, limits, space)) return err;
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return Error(fmt::format("unpack \"{}\": {}", name, ArchiveText(out.get())));
        }
    }
    // Closing explicitly brings out errors from the work libarchive defers to the end, such as
    // directory attributes; the deleter would discard them.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return Error("unpack: " + ArchiveText(out.get()));
    }
    return {};
}

// Runs fn with dir as the working directory: the secure-extraction flags refuse absolute
// paths, so entries are written relative to it.
Error InDirectory(const std::string& dir, auto fn) {
    // The old directory is held as a descriptor, so the way back does not depend on its path. The
    // working directory belongs to the whole process: other threads would see the change while fn
    // runs.
    files::Fd back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!back.valid()) return PathError("open", ".", errno);
    if (::chdir(dir.c_str()) != 0) return PathError("chdir", dir, errno);
    Error err = fn();
    // Tried even when fn failed; fn's error is then kept, as the first cause.
    if (::fchdir(back.get()) != 0 && !err) err = PathError("chdir", "back", errno);
    return err;
}

bool IsRegular(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so an "app.yaml" that is a symbolic link does not
    // count. A missing path gives another type and thus false.
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// The directory that holds "app.yaml": the unpacked tree, or its only top entry when that is
// a directory holding it.
Expected<fs::path> AppRoot(const fs::path& tree) {
    if (IsRegular(tree / "app.yaml")) return tree;
    std::error_code ec;
    std::vector<fs::path> top;
    // If the directory cannot be opened the loop sees no entries, and the search ends in the "not
    // found" error below.
    for (const auto& entry : fs::directory_iterator(tree, ec)) top.push_back(entry.path());
    if (top.size() == 1 && fs::symlink_status(top[0], ec).type() == fs::file_type::directory &&
        IsRegular(top[0] / "app.yaml")) {
        return top[0];
    }
    return Fail("app.yaml not found at the top of the archive");
}

}  // namespace

Expected<uint64_t> FreeBytes(const std::string& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return Fail(PathError("statvfs", dir, errno));
    // f_bavail counts blocks of f_frsize bytes. The cast makes the product 64 bits wide: 2,000,000
    // blocks of 4096 bytes are 8,192,000,000, too much for 32 bits.
    return uint64_t(st.f_bavail) * st.f_frsize;
}

Error NoSpaceError(uint64_t bytes, uint64_t free) {
    return Error(fmt::format("not enough free space on /data: {} needed, {} free", SizeText(bytes),
                             SizeText(free)));
}

Error ExtractArchive(const std::string& archive_path, const std::string& destination,
                     const ExtractLimits& limits) {
    const fs::path dest(destination);
    files::MakeDirs(dest.parent_path(), 0700);
    std::string pattern =
        (dest.parent_path() / ("." + dest.filename().string() + kUnpackMark + "XXXXXX")).string();
    // mkdtemp replaces the X's in pattern itself, so afterwards it holds the real name. As a
    // sibling of the destination, the directory can be moved there by a plain rename.
    if (::mkdtemp(pattern.data()) == nullptr) return PathError("mkdtemp", pattern, errno);
    const fs::path tree(pattern);
    std::error_code ec;

    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    Error err;
    auto available = FreeBytes(pattern);
    // The 0 is only a filler for a failed query, which the first branch below catches before space
    // is used.
    const Space space{available ? *available : 0, limits.reserve};
    if (!available) {
        err = available.error();
    } else if (Error none = space.Fits(0)) {
        err = none;
    } else if (!in) {
        err = Error("read archive: out of memory");
    } else {
        archive_read_support_format_tar(in.get());
        archive_read_support_format_zip(in.get());
        archive_read_support_filter_gzip(in.get());
        archive_read_support_filter_xz(in.get());
        // Opened before the working directory changes, so a relative archive_path still means what
        // the caller meant.
        if (archive_read_open_filename(in.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK) {
            err = Error("read archive: " + ArchiveText(in.get()));
        } else {
            err = InDirectory(tree.string(), [&] { return Unpack(in.get(), limits, space); });
        }
    }
    Expected<fs::path> root = err ? Fail(err) : AppRoot(tree);
    if (root) {
        // Entry by entry, each link was checked alone; together they may chain out of the
        // app, as links in a lifted top directory may climb into the rest of the archive.
        auto unpacked = tree::Tree::Open(root->string());
        std::string link;
        Error links = unpacked ? unpacked->CheckLinks(&link) : unpacked.error();
        if (links && !link.empty()) {
            links = Error(fmt::format("archive entry \"{}\": link leaves the app directory", link));
        }
        if (links) root = Fail(links);
    }
    if (root) {
        // The old tree goes only after every check has passed, and it must go, since rename cannot
        // replace a directory that has entries. A failed removal is not reported here; what
        // remains makes the rename fail.
        fs::remove_all(dest, ec);
        if (::rename(root->c_str(), dest.c_str()) != 0) {
            root = Fail(PathError("rename", root->string(), errno));
        } else {
            ::chmod(dest.c_str(), 0755);
        }
    }
    // Reached on every path after mkdtemp. When a lifted top directory was renamed, this clears
    // the emptied shell around it; when the tree itself was renamed, there is nothing left to
    // remove.
    fs::remove_all(tree, ec);
    return root ? Error() : root.error();
}

}  // namespace kelposmgr::download
