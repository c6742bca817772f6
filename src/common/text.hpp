#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"

// Text helpers with one meaning across the programs. The names and meanings follow Go's
// strings and strconv functions, which the cloud's peers use for the same texts.
namespace kelposmgr::text {

// strings.TrimSpace: without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);
// strings.Split: the pieces between every sep; always at least one piece.
std::vector<std::string_view> Split(std::string_view s, char sep);
// strings.Fields: the words between runs of ASCII white space; none for a blank text.
std::vector<std::string_view> Fields(std::string_view s);
// At least one byte, every byte a hexadecimal digit.
bool IsHex(std::string_view s);
// Any byte below 0x20 other than tab, or DEL: such bytes change the meaning of the line-based
// files (units, environment files, supplicant configuration) that values are written into.
bool HasControl(std::string_view s);

// strconv.ParseInt(s, 10, 64): an optional "+" or "-", then decimal digits, nothing else (no
// blanks, no base prefix). Errors read like Go's: strconv.ParseInt: parsing "x": invalid syntax
// (or value out of range).
Expected<int64_t> ParseInt(std::string_view s);
// strconv.ParseUint(s, 10, 64): decimal digits only, no sign.
Expected<uint64_t> ParseUint(std::string_view s);
// strconv.Atoi on a 64-bit device: ParseInt with "strconv.Atoi" in its errors.
Expected<int64_t> Atoi(std::string_view s);

}  // namespace kelposmgr::text
