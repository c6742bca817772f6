#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"

// Unpacking an app archive (tar, tar.gz, tar.xz, zip) so that nothing it holds lands outside
// the app's directory.
namespace kelposmgr::download {

// Left free on /data by a download and an unpacking: the device's configuration, the agent's
// saves and the apps' own files share the partition, and each of those writes is small.
inline constexpr uint64_t kFreeSpaceReserve = uint64_t(64) << 20;

struct ExtractLimits {
    uint64_t max_bytes = uint64_t(4) << 30;  // file contents in all
    uint64_t max_entries = 100000;
    uint64_t reserve = kFreeSpaceReserve;  // left free beside what is unpacked
};

// The bytes an unprivileged writer may still use on the file system that holds dir.
Expected<uint64_t> FreeBytes(const std::string& dir);
// The refusal of a write of bytes, reserve included, where only free bytes are left.
Error NoSpaceError(uint64_t bytes, uint64_t free);

// The temporary directories of an unpacking in progress are named "." + app + "~" and six
// random characters, beside the destination: "~" is not allowed in app names, so they never
// meet an app's own directory.
inline constexpr const char* kUnpackMark = "~";

// Unpacks archive into destination (<parent>/<app>), replacing what was there. It is unpacked
// beside it first and renamed into place only when whole, so a failure leaves nothing behind.
// "app.yaml" must end up directly in destination: an archive whose only top entry is a
// directory holding "app.yaml" is unpacked from that directory. Refused: absolute paths, "..",
// hard links, symbolic links with an absolute target or one that leaves the app, device nodes,
// FIFOs and sockets, archives beyond the limits, and file contents that, with
// the reserve, do not fit into the space free when the unpacking starts (counted entry
// by entry from the sizes in the headers, so a refusal comes before the bytes are written).
// Files get mode 0644, or 0755 when the archive marks them executable; directories 0755.
Error ExtractArchive(const std::string& archive, const std::string& destination,
                     const ExtractLimits& limits = {});

}  // namespace kelposmgr::download
