// App archive extraction: whatever the bytes, nothing lands outside the app's directory and
// no link inside it points outside.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "download/archive.hpp"

namespace fs = std::filesystem;

namespace {

// Nested a few levels deep, so that an entry climbing with ".." still lands in the root and
// is seen.
const fs::path& Root() {
    static const fs::path root = [] {
        std::string pattern = "/tmp/fuzz-archive-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) abort();
        return fs::path(pattern);
    }();
    return root;
}

bool Inside(const fs::path& path, const fs::path& dir) {
    auto rel = path.lexically_normal().lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path base = Root() / "1/2/3/4";
    const fs::path archive = base / "in";
    const fs::path app = base / "extract/app";
    fs::create_directories(base);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    kelposmgr::download::ExtractLimits limits;
    limits.max_bytes = 1u << 20;
    limits.max_entries = 1000;
    (void)kelposmgr::download::ExtractArchive(archive.string(), app.string(), limits);

    const std::set<fs::path> expected = {Root() / "1", Root() / "1/2", Root() / "1/2/3",
                                         base,         archive,        base / "extract"};
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Root(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path& path = it->path();
        if (expected.contains(path)) continue;
        if (path != app && !Inside(path, app)) abort();
        if (fs::is_symlink(it->symlink_status())) {
            if (!Inside(path.parent_path() / fs::read_symlink(path), app)) abort();
        }
    }
    if (ec) abort();
    fs::remove_all(base / "extract", ec);
    return 0;
}
