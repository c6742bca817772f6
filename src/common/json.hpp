#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

// JSON records: each record declares its fields once, in order, as a table
//
//   constexpr auto JsonFields(std::type_identity<Job>) {
//       return std::tuple{json::IfSet("API_PROJECT_ACTION", &Job::Api_Project_Action), ...};
//   }
//
// next to its type. Marshal and Unmarshal walk that table; they are instantiated for a record
// in a source file that includes "common/json_codec.hpp", which keeps the parser out of headers.
namespace kelposmgr::json {

enum class Write {
    Always,  // written even when empty: "" / 0 / false / null for a list or map never set
    IfSet,   // left out when empty, zero, false or an empty list or map
};

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    Write write;
};

template <class C, class M>
constexpr Field<C, M> Always(std::string_view key, M C::*member) {
    return {key, member, Write::Always};
}

template <class C, class M>
constexpr Field<C, M> IfSet(std::string_view key, M C::*member) {
    return {key, member, Write::IfSet};
}

struct Options {
    // Write <, > and & as \u003c, \u003e and \u0026 (off only for the configuration file).
    bool escape_html = true;
};

// A value of any shape kept as its JSON text; empty text is null.
struct Raw {
    std::string text;
    bool operator==(const Raw&) const = default;
};

// Encodes a value compactly. Fails only for numbers JSON cannot hold (NaN, infinities).
template <class T>
Expected<std::string> Marshal(const T& value, Options options = {});

// Decodes text into value: keys match exactly first, then without regard to letter case;
// unknown keys are ignored; null leaves a field as it is. A syntax error has ErrorKind::Syntax,
// a value of the wrong type ErrorKind::Type.
template <class T>
Error Unmarshal(std::string_view text, T& value);

// Re-indents compact JSON with one copy of indent per level, as "{", newline, members,
// newline, "}"; empty objects and arrays stay "{}" and "[]". Trailing white space is kept.
std::string Indent(std::string_view compact, std::string_view indent);

// Appends text as a quoted JSON string: invalid UTF-8 becomes U+FFFD, control characters,
// U+2028 and U+2029 are escaped, and <, > and & too when escape_html is set.
void AppendString(std::string& out, std::string_view text, bool escape_html);

}  // namespace kelposmgr::json
