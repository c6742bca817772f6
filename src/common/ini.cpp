/*
 * Holds INI settings as an ordered list of sections with ordered keys, and converts them from and
 * to text. Load reads at most 1 MiB and passes it to Parse, which stores each pair through
 * File::Set, so parsed and directly set values meet the same checks. Comments are dropped while
 * parsing, so Render does not bring them back.
 */
#include "common/ini.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/text.hpp"

namespace kelposmgr::ini {

std::optional<std::string> File::Get(std::string_view section, std::string_view key) const {
    for (const auto& [k, v] : Section(section)) {
        if (k == key) return v;
    }
    return std::nullopt;
}

Error File::Set(std::string_view section, std::string_view key, std::string_view value) {
    // Refuses line breaks, '=' in a key and ']' in a section name, which would change the
    // structure of the rendered text.
    if (key.empty() || key.find_first_of("\r\n=") != std::string_view::npos ||
        value.find_first_of("\r\n") != std::string_view::npos ||
        section.find_first_of("\r\n]") != std::string_view::npos) {
        return Error("ini: key '" + std::string(key) + "' or its value is not a single line");
    }
    auto part = std::find_if(sections_.begin(), sections_.end(),
                             [&](const Part& p) { return p.name == section; });
    if (part == sections_.end()) {
        // the default section always comes first
        part = sections_.insert(section.empty() ? sections_.begin() : sections_.end(),
                                Part{std::string(section), {}});
    }
    for (auto& [k, v] : part->keys) {
        if (k == key) {
            v = value;
            return {};
        }
    }
    part->keys.emplace_back(key, value);
    return {};
}

const File::Keys& File::Section(std::string_view name) const {
    // Static, so that the reference returned for an unknown section stays valid; callers see it as
    // a section without keys.
    static const Keys none;
    for (const auto& part : sections_) {
        if (part.name == name) return part.keys;
    }
    return none;
}

std::string File::Render() const {
    std::string out;
    for (const auto& part : sections_) {
        // The default section has no header, so its keys would fall into another section if it
        // were not rendered first.
        if (!part.name.empty()) out.append("[").append(part.name).append("]\n");
        for (const auto& [k, v] : part.keys) out.append(k).append(" = ").append(v).append("\n");
        out += "\n";
    }
    return out;
}

namespace {}  // namespace

Expected<File> Parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    File file;
    std::string section;
    size_t number = 0;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text::TrimSpace(text.substr(0, eol));
        // A last line without a newline leaves text empty, which ends the loop.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        ++number;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        auto fail = [&] {
            return Fail("ini: syntax error on line " + std::to_string(number), ErrorKind::Syntax);
        };
        if (line[0] == '[') {
            if (line.back() != ']') return fail();
            // Only remembered here: a header with no keys below it adds no section to the file.
            section = text::TrimSpace(line.substr(1, line.size() - 2));
            continue;
        }
        // The earlier of the two separators wins, so "url: a=b" gives the key "url" and the value
        // "a=b".
        size_t delim = line.find_first_of("=:");
        if (delim == std::string_view::npos || delim == 0) return fail();
        std::string_view key = text::TrimSpace(line.substr(0, delim));
        std::string_view value = text::TrimSpace(line.substr(delim + 1));
        // The length check keeps a lone quote character as the value instead of treating it as
        // both ends of a pair.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '`') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        // A repeated key overwrites the earlier value. Set can still refuse a pair, for example
        // one under the header "[a]b]", and that becomes a syntax error on the pair's line.
        if (file.Set(section, key, value)) return fail();
    }
    return file;
}

Expected<File> Load(const std::string& path) {
    auto text = files::ReadFile(path, 1u << 20);
    if (!text) return Fail(text.error());
    return Parse(*text);
}

}  // namespace kelposmgr::ini
