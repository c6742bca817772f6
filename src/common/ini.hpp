#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kelposmgr::ini {

// An INI file: sections in the order met, each with its keys in order. The default section
// (keys before any header) has the empty name and is written without a header.
class File {
  public:
    using Keys = std::vector<std::pair<std::string, std::string>>;

    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    // Sets a key, replacing an earlier value. Keys and values must be single lines.
    Error Set(std::string_view section, std::string_view key, std::string_view value);
    // The keys of a section in order; empty when there is no such section.
    const Keys& Section(std::string_view name) const;
    // "key = value" lines per section, each section followed by one empty line.
    std::string Render() const;

  private:
    struct Part {
        std::string name;
        Keys keys;
    };
    std::vector<Part> sections_;
};

Expected<File> Parse(std::string_view text);
// Loads a file; a missing or unreadable file is an error.
Expected<File> Load(const std::string& path);

}  // namespace kelposmgr::ini
