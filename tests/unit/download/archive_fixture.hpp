/*
 * Builds archives in memory so that tests can hand exact contents to the extractor, malformed ones
 * included. Small helpers fill an Entry for one kind of member, and MakeArchive runs the list
 * through libarchive in order and returns the finished bytes. Paths, types and link targets pass
 * through without a check here, which lets a test express "../" paths or device nodes.
 */
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

// Builds test archives with libarchive's writer.
namespace kelposmgr::download::testing {

// The helpers below fill this by position, so reordering the fields means changing them too.
struct Entry {
    std::string path;
    unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO ...
    std::string data;          // a regular file's contents
    std::string link;          // a symbolic link's target
    std::string hardlink;      // makes the entry a hard link to this path
    unsigned perm = 0644;
};

inline Entry File(std::string path, std::string data, unsigned perm = 0644) {
    return {std::move(path), AE_IFREG, std::move(data), "", "", perm};
}
inline Entry Dir(std::string path) {
    return {std::move(path), AE_IFDIR, "", "", "", 0755};
}
inline Entry Link(std::string path, std::string target) {
    return {std::move(path), AE_IFLNK, "", std::move(target), "", 0777};
}
// A hard link is not a file type of its own in libarchive: the type stays regular and the hardlink
// path marks the entry, which then carries no data.
inline Entry HardLink(std::string path, std::string target) {
    return {std::move(path), AE_IFREG, "", "", std::move(target), 0644};
}
inline Entry Special(std::string path, unsigned type) {
    return {std::move(path), type, "", "", "", 0644};
}

enum class Kind { TarGz, TarXz, Tar, Zip };

inline std::string MakeArchive(const std::vector<Entry>& entries, Kind kind = Kind::TarGz) {
    archive* a = archive_write_new();
    if (kind == Kind::Zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        if (kind == Kind::TarGz) archive_write_add_filter_gzip(a);
        if (kind == Kind::TarXz) archive_write_add_filter_xz(a);
    }
    // The finished archive has to fit in these 16 MiB; libarchive writes straight into the buffer
    // and counts the bytes in used.
    std::vector<char> buffer(16u << 20);
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        // The size belongs to the header and so must be set before it is written. A regular file
        // declares its data length, while directories, links and hard links declare 0.
        archive_entry_set_size(
            entry, e.type == AE_IFREG && e.hardlink.empty() ? la_int64_t(e.data.size()) : 0);
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and writes the end of the archive, so used is final only
    // after this. The bytes are copied out before the vector goes away.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

inline const std::string kManifest =
    "name: demo\nversion: '1'\napps:\n  web:\n    command: bin/web\n";

}  // namespace kelposmgr::download::testing
