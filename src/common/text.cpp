/*
 * Trims, splits, checks and parses text by plain byte comparisons. The trimming and splitting
 * functions return views into the caller's bytes, so the input must outlive the results. The
 * number parsers check the digits themselves, leave conversion and overflow detection to
 * from_chars, and share NumError for their messages.
 */
#include "common/text.hpp"

#include <charconv>
#include <string>

namespace kelposmgr::text {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Both cases carry the Syntax kind, so only the message tells an overflow from malformed text.
Error NumError(std::string_view fn, std::string_view s, bool range) {
    std::string message;
    message.append("strconv.").append(fn).append(": parsing \"").append(s).append("\": ");
    message.append(range ? "value out of range" : "invalid syntax");
    return Error(std::move(message), ErrorKind::Syntax);
}

Expected<int64_t> ParseSigned(std::string_view fn, std::string_view s) {
    std::string_view digits = s;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    // With anything but digits rejected here, "", "+" and "+-5" are syntax errors before
    // from_chars is reached.
    if (!AllDigits(digits)) return Fail(NumError(fn, s, false));
    // from_chars takes the "-" itself but never a "+"
    std::string_view number = s.starts_with('+') ? digits : s;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range) return Fail(NumError(fn, s, true));
    if (ec != std::errc() || end != number.data() + number.size()) {
        return Fail(NumError(fn, s, false));
    }
    return value;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
    const size_t begin = s.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    // For " ab " begin is 1 and the last kept byte is at 2, which gives length 2. The second
    // search cannot fail, as the first one found a byte to keep.
    return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t at = s.find(sep);
        // When no separator is left, at is npos and substr takes the whole rest. "a,,b" gives "a",
        // "" and "b", and "a," ends with an empty piece.
        pieces.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        s.remove_prefix(at + 1);
    }
}

std::vector<std::string_view> Fields(std::string_view s) {
    std::vector<std::string_view> words;
    for (size_t pos = s.find_first_not_of(kSpace); pos != std::string_view::npos;) {
        const size_t end = s.find_first_of(kSpace, pos);
        // For a word that reaches the end of the text, end is npos; substr clips the oversized
        // length, and the next search from npos ends the loop.
        words.push_back(s.substr(pos, end - pos));
        pos = s.find_first_not_of(kSpace, end);
    }
    return words;
}

bool IsHex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool HasControl(std::string_view s) {
    // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative
    // and count as control bytes.
    for (unsigned char c : s) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

Expected<int64_t> ParseInt(std::string_view s) {
    return ParseSigned("ParseInt", s);
}

Expected<int64_t> Atoi(std::string_view s) {
    return ParseSigned("Atoi", s);
}

Expected<uint64_t> ParseUint(std::string_view s) {
    if (!AllDigits(s)) return Fail(NumError("ParseUint", s, false));
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // After the digit check, overflow is the one way left for the conversion to fail.
    if (ec == std::errc::result_out_of_range) return Fail(NumError("ParseUint", s, true));
    return value;
}

}  // namespace kelposmgr::text
