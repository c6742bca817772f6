// Link resolution: for any tree of directories and links, what Resolve accepts is where the
// kernel leads, and that stays inside the tree. The input builds a small tree on disk (an
// in-memory description of it is resolved too), and each accepted path is checked against
// the kernel's own resolution of it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/tree.hpp"

namespace fs = std::filesystem;
using kelposmgr::tree::Node;

namespace {

const fs::path& Base() {
    static const fs::path base = [] {
        std::string pattern = "/tmp/fuzz-tree-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) abort();
        return fs::path(pattern);
    }();
    return base;
}

// A few names, so that paths and targets meet each other often.
const char* const kNames[] = {"a", "b", "c", "..", ".", "top"};

std::string TakePath(const uint8_t*& data, size_t& size, bool allow_absolute) {
    if (size == 0) return "x";
    size_t parts = (data[0] & 3) + 1;
    std::string path = (allow_absolute && (data[0] & 0x80)) ? "/" : "";
    ++data;
    --size;
    for (size_t i = 0; i < parts && size > 0; ++i, ++data, --size) {
        if (i) path += '/';
        path += kNames[data[0] % 6];
    }
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path root = Base() / "top" / "app";
    std::error_code ec;
    fs::remove_all(Base() / "top", ec);
    fs::create_directories(root, ec);
    std::map<std::string, Node> nodes;
    // up to eight entries: a directory or a link at a path made of the few names
    for (int i = 0; i < 8 && size >= 2; ++i) {
        const bool link = data[0] & 1;
        ++data;
        --size;
        std::string at = TakePath(data, size, false);
        const std::string target = link ? TakePath(data, size, true) : "";
        // entries go only where the kernel puts them for that clean, link-free path
        if (at.find("..") != std::string::npos || at.find("./") != std::string::npos ||
            at.ends_with('.')) {
            continue;
        }
        const fs::path parent = (root / at).parent_path();
        if (fs::symlink_status(parent, ec).type() != fs::file_type::directory) continue;
        if (fs::symlink_status(root / at, ec).type() != fs::file_type::not_found) continue;
        if (link) {
            fs::create_symlink(target, root / at, ec);
            if (!ec) nodes[at] = {Node::Link, target};
        } else {
            fs::create_directory(root / at, ec);
            if (!ec) nodes[at] = {Node::Directory, ""};
        }
    }
    const std::string path = TakePath(data, size, false);

    auto tree = kelposmgr::tree::Tree::Open(root.string());
    if (!tree) abort();
    auto on_disk = kelposmgr::tree::ResolveInside(*tree, path);
    auto in_memory = kelposmgr::tree::Resolve(path, [&](const std::string& p) {
        auto it = nodes.find(p);
        return it == nodes.end() ? Node{} : it->second;
    });
    if (on_disk.has_value() != in_memory.has_value()) abort();
    if (on_disk && *on_disk != *in_memory) abort();
    if (on_disk) {
        const fs::path resolved = (root / *on_disk).lexically_normal();
        const auto rel = resolved.lexically_relative(root);
        if (!rel.empty() && *rel.begin() == "..") abort();  // accepted, but outside
        // where the kernel leads, as far as the path exists
        const fs::path real = fs::weakly_canonical(root / path, ec);
        if (!ec && fs::exists(root / path, ec) && real != fs::path(root / *on_disk)) {
            if (!(on_disk->empty() && real == root)) abort();
        }
    }
    // the whole tree's check never accepts a tree with a link that leads out
    if (!tree->CheckLinks()) {
        for (const auto& [at, node] : nodes) {
            if (node.kind == Node::Link && !kelposmgr::tree::ResolveInside(*tree, at)) abort();
        }
    }
    return 0;
}
