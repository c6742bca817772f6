/*
 * Writes, reformats and reads JSON text. AppendString quotes and escapes one string, and Indent
 * lays out existing JSON without parsing it. Parse runs Boost's push parser over a handler of its
 * own, which builds the value on a stack and converts fractional numbers itself. MemberText and
 * ElementTexts return the raw text of members or elements instead of parsed values; they share a
 * small scanner that tracks only strings, brackets and separators, and they call Parse only for
 * keys that contain escapes.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json/basic_parser_impl.hpp>

#include "common/json_codec.hpp"

namespace kelposmgr::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i, uint32_t& rune) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    size_t left = s.size() - i;
    // The lead bytes C0 and C1 are left out because they could only encode a character below 0x80
    // in two bytes, which UTF-8 forbids.
    if (c >= 0xC2 && c <= 0xDF) {
        if (left < 2 || (b(1) & 0xC0) != 0x80) return 0;
        rune = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
        rune = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
        // Refuses overlong forms and surrogates: E0 80 80 has the right bit pattern but decodes to
        // 0, which belongs in one byte.
        if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80 || (b(3) & 0xC0) != 0x80)
            return 0;
        rune = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
        // The lead byte alone does not settle the range: F0 80 80 80 is overlong, and F4 90 80 80
        // decodes to 0x110000, one past the last code point.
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

// Bytes that need no change are not copied one by one: the range from start to i is pending and is
// appended in one go when an escape interrupts it or the string ends. Each branch that writes an
// escape must therefore flush that range first and then move start past the bytes it replaced.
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
        // Only one byte is replaced, and scanning resumes at the next. A three-byte sequence cut
        // short after E2 82 thus gives two replacement characters, and a valid character following
        // a bad byte is kept.
        if (n == 0) {
            out.append(s.data() + start, i - start);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        // Escaped whatever escape_html says. Other valid multi-byte characters stay in the pending
        // range and are copied unchanged.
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

// Works on characters and does not validate, so src should already be JSON. White space between
// tokens is replaced by the new layout, while white space after the value is cut off here and
// appended unchanged at the end.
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
        // The line break after an opening bracket waits until the next token shows whether the
        // container is empty. In [1] the break and the deeper level come just before the 1; in []
        // the closing bracket arrives first and neither happens.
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
                    // The depth drops before the line break, so the closing bracket lines up with
                    // the line that opened it.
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
namespace {

// Builds the document like Boost's own parser, except for numbers with a fraction or an
// exponent: their value is read again from their text, correctly rounded, and one beyond the
// range of a double is an error rather than an infinity or NaN.
class Builder {
  public:
    // Boost's basic_parser requires these limits from its handler; they are set to what the
    // containers can hold at most.
    static constexpr size_t max_object_size = boost::json::object::max_size();
    static constexpr size_t max_array_size = boost::json::array::max_size();
    static constexpr size_t max_key_size = boost::json::string::max_size();
    static constexpr size_t max_string_size = boost::json::string::max_size();

    // Finished values wait here until their container closes: push_object(n) and push_array(n)
    // then replace the last n members or elements with one value.
    boost::json::value_stack st;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return true; }
    bool on_object_end(size_t n, boost::system::error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(size_t n, boost::system::error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, size_t, boost::system::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, size_t, boost::system::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, size_t, boost::system::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        // Collects the pieces of a number that the parser delivers in parts, so that on_double can
        // convert the whole text. Each number callback that succeeds clears it, or the next number
        // would start with old digits.
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code&) {
        // Integers that fit 64 bits arrive exact, so their text is not needed.
        number_.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code&) {
        number_.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
        number_.append(s.data(), s.size());
        double d = 0;
        // The parser's own double is ignored in favour of this conversion. Integers too large for
        // 64 bits also arrive here, as doubles.
        auto r = std::from_chars(number_.data(), number_.data() + number_.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // too small rounds to zero; too large has no value
            d = std::strtod(number_.c_str(), nullptr);
            if (!std::isfinite(d) && keep_out_of_range) {
                number_.clear();
                st.push_null();
                return true;
            }
            if (!std::isfinite(d)) {
                // The flag lets Parse name the cause in its message, while the error code and the
                // false result stop the parser.
                out_of_range = true;
                ec = boost::json::error::exponent_overflow;
                return false;
            }
        }
        number_.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

    bool out_of_range = false;
    bool keep_out_of_range = false;

  private:
    std::string number_;
};

size_t SkipSpace(std::string_view text, size_t pos) {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
        ++pos;
    }
    return pos;
}

// The end of the value that starts at pos, in text that parsed as JSON.
size_t SkipValue(std::string_view text, size_t pos) {
    // Counts brackets without matching their kinds, which is enough for text that has already
    // parsed.
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string. After a
                // backslash at the very end the loop simply stops and the text's size is returned.
                ++i;
            } else if (c == '"') {
                in_string = false;
                if (depth == 0) return i + 1;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // A bracket met at depth 0 closes the enclosing container and is not part of the
            // value: for the 7 in {"a":7} the end is the position of the brace.
            if (depth == 0) return i;  // the end of a number or literal
            if (--depth == 0) return i + 1;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            return i;
        }
    }
    return text.size();
}

// Calls each(key text or "", value text) for the members of an object or the elements of an
// array, given as its text. Text that is not JSON (a subscribe reply read message by message)
// gives pieces of no use, but never a read beyond its end.
template <class Each>
void Walk(std::string_view text, Each each) {
    size_t pos = SkipSpace(text, 0);
    // A number, string or literal has no members, so each is not called.
    if (pos >= text.size() || (text[pos] != '{' && text[pos] != '[')) return;
    const bool object = text[pos] == '{';
    pos = SkipSpace(text, pos + 1);
    while (pos < text.size() && text[pos] != '}' && text[pos] != ']') {
        std::string_view key;
        if (object) {
            size_t end = SkipValue(text, pos);
            key = text.substr(pos, end - pos);
            pos = SkipSpace(text, SkipSpace(text, end) + 1);  // past the colon
            // When the text ends right after a key, stepping over the colon puts pos past the end;
            // returning here keeps substr below from throwing.
            if (pos >= text.size()) return;
        }
        size_t end = SkipValue(text, pos);
        each(key, text.substr(pos, end - pos));
        pos = SkipSpace(text, end);
        if (pos < text.size() && text[pos] == ',') pos = SkipSpace(text, pos + 1);
    }
}

std::string KeyOf(std::string_view quoted) {
    if (quoted.size() < 2) return {};
    if (quoted.find('\\') == std::string_view::npos) {
        return std::string(quoted.substr(1, quoted.size() - 2));
    }
    auto key = Parse(quoted, {});
    return key && key->is_string() ? std::string(key->get_string()) : std::string();
}

}  // namespace

Expected<boost::json::value> Parse(std::string_view text, boost::json::storage_ptr storage,
                                   size_t max_depth, OutOfRange out_of_range) {
    boost::json::parse_options options;
    options.max_depth = max_depth;
    boost::json::basic_parser<Builder> parser(options);
    // The storage has to be set before any input is written, because the stack allocates the
    // values from it.
    parser.handler().st.reset(std::move(storage));
    parser.handler().keep_out_of_range = out_of_range == OutOfRange::Null;
    boost::system::error_code ec;
    size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops after one complete value without calling the rest an error, so leftover
    // input such as the second object in {} {} is turned into one here.
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) {
        std::string why = parser.handler().out_of_range ? "number out of range" : ec.message();
        return Fail("invalid JSON at offset " + std::to_string(used) + ": " + why,
                    ErrorKind::Syntax);
    }
    return parser.handler().st.release();
}

// The result is a view into object, valid only as long as that text, with the value exactly as
// written: strings keep their quotes and escapes. It is empty when no key matches. Only the
// outermost members are looked at; nested ones are skipped as part of their value.
std::string_view MemberText(std::string_view object, std::string_view key) {
    std::string_view found;
    // the last of equal keys, as the parsed document keeps it
    Walk(object, [&](std::string_view quoted, std::string_view value) {
        if (KeyOf(quoted) == key) found = value;
    });
    return found;
}

// The views point into array and keep its order: [1,[2,3]] gives 1 and [2,3]. Text that is neither
// an array nor an object gives an empty list.
std::vector<std::string_view> ElementTexts(std::string_view array) {
    std::vector<std::string_view> out;
    Walk(array, [&](std::string_view, std::string_view value) { out.push_back(value); });
    return out;
}

}  // namespace detail
}  // namespace kelposmgr::json
