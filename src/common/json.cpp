#include <array>

#include "common/json_codec.hpp"

namespace kelposmgr::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i, uint32_t& rune) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t left = s.size() - i;
    if (c >= 0xC2 && c <= 0xDF) {
        if (left < 2 || (b(1) & 0xC0) != 0x80) return 0;
        rune = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
        rune = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
        if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80)
            return 0;
        rune = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
        if (rune < 0x10000 || rune > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

// For each byte: 0 copies as it is, 1 needs an escape, 2 needs an escape only for HTML
// safety, 3 starts a multi-byte UTF-8 sequence that must be checked.
constexpr auto kClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = t['\\'] = 1;
    t['<'] = t['>'] = t['&'] = 2;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
    return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
    out += '"';
    size_t start = 0;  // first byte not yet copied
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const uint8_t cls = kClass[c];
        if (cls == 0 || (cls == 2 && !escape_html)) {
            ++i;
            continue;
        }
        if (cls != 3) {
            out.append(s.data() + start, i - start);
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
            }
            start = ++i;
            continue;
        }
        uint32_t rune = 0;
        size_t n = Utf8Length(s, i, rune);
        if (n == 0) {
            out.append(s.data() + start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (rune == 0x2028 || rune == 0x2029) {
            // valid JSON but not valid JavaScript
            out.append(s.data() + start, i - start);
            out += rune == 0x2028 ? "\\u2028" : "\\u2029";
            start = i + n;
        }
        i += n;
    }
    out.append(s.data() + start, s.size() - start);
    out += '"';
}

std::string Indent(std::string_view src, std::string_view indent) {
    size_t end = src.size();
    while (end > 0 && (src[end - 1] == ' ' || src[end - 1] == '\t' || src[end - 1] == '\n' ||
                       src[end - 1] == '\r'))
        --end;
    std::string out;
    out.reserve(src.size() * 2);
    int depth = 0;
    bool need_indent = false;
    bool in_string = false;
    bool escaped = false;
    auto newline = [&] {
        out += '\n';
        for (int d = 0; d < depth; ++d) out += indent;
    };
    for (size_t i = 0; i < end; ++i) {
        char c = src[i];
        if (in_string) {
            out += c;
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (need_indent && c != '}' && c != ']') {
            need_indent = false;
            ++depth;
            newline();
        }
        switch (c) {
            case '"':
                in_string = true;
                out += c;
                break;
            case '{':
            case '[':
                need_indent = true;
                out += c;
                break;
            case ',':
                out += c;
                newline();
                break;
            case ':':
                out += ": ";
                break;
            case '}':
            case ']':
                if (need_indent) {
                    need_indent = false;  // an empty object or array stays on its line
                } else {
                    --depth;
                    newline();
                }
                out += c;
                break;
            default:
                out += c;
        }
    }
    out.append(src.substr(end));
    return out;
}

namespace detail {

Expected<boost::json::value> Parse(std::string_view text, boost::json::storage_ptr storage) {
    boost::json::parse_options options;
    options.max_depth = 64;
    boost::json::parser parser({}, options);
    parser.reset(std::move(storage));
    boost::system::error_code ec;
    size_t used = parser.write(text.data(), text.size(), ec);
    if (ec) {
        return Fail("invalid JSON at offset " + std::to_string(used) + ": " + ec.message(),
                    ErrorKind::Syntax);
    }
    return parser.release();
}

}  // namespace detail
}  // namespace kelposmgr::json
