#pragma once

// The generic JSON writer and reader. Include only from source files that instantiate
// json::Marshal / json::Unmarshal for their records:
//
//   template Expected<std::string> json::Marshal(const Job&, json::Options);
//   template Error json::Unmarshal(std::string_view, Job&);

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json.hpp"

namespace kelposmgr::json {

// JsonFields is found by argument-dependent lookup through T, so the table must be in the
// namespace of T.
template <class T>
concept Record = requires {
    JsonFields(std::type_identity<T>{});
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// Only string-keyed maps qualify, since a JSON key is a string; both the default and the
// transparent comparison are accepted.
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T, std::less<>>> : std::true_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// ---------------------------------------------------------------- writer

namespace detail {

// Appends the shortest digits that read back as v, or returns false and appends nothing for NaN
// and infinities. Fixed form covers zero and sizes from 1e-6 up to but not including 1e21, which
// itself comes out as 1e+21.
inline bool AppendDouble(std::string& out, double v) {
    if (!std::isfinite(v)) return false;
    char buf[64];
    double a = std::fabs(v);
    std::to_chars_result r;
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    r = std::to_chars(buf, buf + sizeof buf, v,
                      sci ? std::chars_format::scientific : std::chars_format::fixed);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // Exponents are written without a leading zero: 1e-07 as 1e-7.
    if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        // to_chars writes at least two exponent digits. For 1e-07, n is 5: the 7 moves over the 0
        // and n becomes 4. 1e-10 has no zero to drop.
        buf[n - 2] = buf[n - 1];
        --n;
    }
    out.append(buf, n);
    return true;
}

template <class T>
bool IsEmpty(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return v.empty();
    } else if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == 0;
    } else if constexpr (std::is_same_v<T, Raw>) {
        return v.text.empty();
    } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
        return v.empty();
    } else if constexpr (IsOptional<T>::value) {
        // An optional that holds an empty value counts as empty too, so a stored 0 or "" is left
        // out under IfSet.
        return !v.has_value() || IsEmpty(*v);
    } else {
        return false;  // nested records are always written
    }
}

class Writer {
  public:
    explicit Writer(const Options& options) : options_(options) { out_.reserve(1024); }

    template <class T>
    void Put(const T& v) {
        if constexpr (std::is_same_v<T, std::string>) {
            AppendString(out_, v, options_.escape_html);
        } else if constexpr (std::is_same_v<T, bool>) {
            out_ += v ? "true" : "false";
        } else if constexpr (Integer<T>) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out_.append(buf, static_cast<size_t>(r.ptr - buf));
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!AppendDouble(out_, static_cast<double>(v))) {
                // Writing goes on with a placeholder so that Put needs no error result; Marshal
                // checks the flag at the end and drops the text.
                failed_ = true;
                out_ += "null";
            }
        } else if constexpr (std::is_same_v<T, Raw>) {
            // The text goes out as it stands, neither parsed nor compacted, so a Raw must hold
            // exactly one valid JSON value.
            out_ += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
        } else if constexpr (IsOptional<T>::value) {
            if (v) {
                Put(*v);
            } else {
                out_ += "null";
            }
        } else if constexpr (IsVector<T>::value) {
            out_ += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out_ += ',';
                first = false;
                Put(item);
            }
            out_ += ']';
        } else if constexpr (IsMap<T>::value) {
            // std::map iterates in byte order of its keys, the order JSON maps are written in.
            out_ += '{';
            bool first = true;
            for (const auto& [key, item] : v) {
                if (!first) out_ += ',';
                first = false;
                AppendString(out_, key, options_.escape_html);
                out_ += ':';
                Put(item);
            }
            out_ += '}';
        } else {
            static_assert(Record<T>, "no JSON form for this type");
            PutRecord(v);
        }
    }

    // A container that was never set is null when it must be written.
    template <class T>
    void PutAlways(const T& v) {
        // Tests for empty, so a list that was set and then cleared is null as well. Containers
        // nested in another one go through Put and keep [] or {}.
        if constexpr (IsVector<T>::value || IsMap<T>::value) {
            if (v.empty()) {
                out_ += "null";
                return;
            }
        }
        Put(v);
    }

    template <Record T>
    void PutRecord(const T& v) {
        out_ += '{';
        // Shared by the PutField calls, which run in table order: leading fields may be left out,
        // so the comma depends on what was really written.
        bool first = true;
        std::apply([&](const auto&... field) { (PutField(v, field, first), ...); },
                   JsonFields(std::type_identity<T>{}));
        out_ += '}';
    }

    template <class C, class M>
    void PutField(const C& record, const Field<C, M>& field, bool& first) {
        const M& value = record.*(field.member);
        if (field.write == Write::IfSet && IsEmpty(value)) return;
        if (!first) out_ += ',';
        first = false;
        out_ += '"';
        // Written without escaping, so the keys in a table must not contain quotes, backslashes or
        // control characters.
        out_ += field.key;
        out_ += "\":";
        if (field.write == Write::Always) {
            PutAlways(value);
        } else {
            Put(value);
        }
    }

    bool failed() const { return failed_; }
    std::string& text() { return out_; }

  private:
    // A reference, so the Options must outlive the writer; Marshal passes its own parameter.
    const Options& options_;
    std::string out_;
    bool failed_ = false;
};

// ---------------------------------------------------------------- reader

// The chain of keys down to the value being read, for error messages.
struct Path {
    // Each node lives in the stack frame of the call reading its key, so a path costs no
    // allocation until an error is worded. A null path is the top level.
    const Path* parent;
    std::string_view key;
};

inline std::string PathText(const Path* path) {
    std::vector<std::string_view> keys;
    for (; path; path = path->parent) keys.push_back(path->key);
    std::string text;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (!text.empty()) text += '.';
        text.append(*it);
    }
    return text;
}

inline std::string_view KindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

template <class T>
std::string_view TypeName() {
    if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, int32_t>)
        return "int";
    else if constexpr (std::is_same_v<T, uint32_t>)
        return "uint";
    else if constexpr (std::is_same_v<T, int64_t>)
        return "int64";
    else if constexpr (std::is_same_v<T, uint64_t>)
        return "uint64";
    else if constexpr (std::is_floating_point_v<T>)
        return "float64";
    else if constexpr (IsVector<T>::value)
        return "list";
    else if constexpr (IsMap<T>::value)
        return "map";
    else
        return "record";
}

template <class T>
Error TypeError(const boost::json::value& v, const Path* path) {
    // An integer out of range for its field is reported here too, as a number. A string given for
    // an int32_t id within job reads: json: cannot unmarshal string into field job.id of type int.
    std::string message = "json: cannot unmarshal ";
    message += KindName(v);
    message += " into field ";
    message += path ? PathText(path) : std::string("(top level)");
    message += " of type ";
    message += TypeName<T>();
    return Error(std::move(message), ErrorKind::Type);
}

inline bool KeyEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Setting bit 0x20 turns A (0x41) into a (0x61). The range test is needed because [ (0x5B)
        // and { (0x7B) differ in just that bit as well.
        if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
    }
    return true;
}

// Whether a value of type T holds a Raw anywhere: only then is the source text followed.
template <class T>
constexpr bool HoldsRaw() {
    // Looks at the type alone, at compile time, so reading a type without a Raw pays nothing for
    // searching the source text.
    if constexpr (std::is_same_v<T, Raw>) {
        return true;
    } else if constexpr (IsVector<T>::value || IsOptional<T>::value) {
        return HoldsRaw<typename T::value_type>();
    } else if constexpr (IsMap<T>::value) {
        return HoldsRaw<typename T::mapped_type>();
    } else if constexpr (Record<T>) {
        return std::apply(
            [](const auto&... field) {
                return (
                    HoldsRaw<std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>>() ||
                    ...);
            },
            JsonFields(std::type_identity<T>{}));
    } else {
        return false;
    }
}

// In text that parsed as JSON: the text of the last member named key of an object ("" when
// there is none), and the texts of an array's elements. On other text they stay within it.
std::string_view MemberText(std::string_view object, std::string_view key);
std::vector<std::string_view> ElementTexts(std::string_view array);

// src is the value's own text when known, so that a Raw keeps the bytes it was sent as.
template <class T>
Error Get(const boost::json::value& v, T& out, const Path* path, std::string_view src = {});

template <Record T>
Error GetRecord(const boost::json::object& object, T& out, const Path* path, std::string_view src) {
    constexpr auto fields = JsonFields(std::type_identity<T>{});
    // Goes by the members of the document, in their order, so fields it does not mention keep
    // their values. With a single field id, {"id":1,"ID":2} ends with 2, the second matching by
    // fold.
    for (const auto& member : object) {
        const std::string_view key = member.key();
        Error err;
        // Returns whether the field matched, not whether reading it worked; the error travels in
        // err. This lets the folds below stop at the first matching field.
        auto try_field = [&](auto const& field, bool exact) {
            if (exact ? field.key != key : !KeyEqualFold(field.key, key)) return false;
            Path here{path, field.key};
            using M = std::remove_cvref_t<decltype(out.*(field.member))>;
            std::string_view text;
            // Looks up the key as the document spells it, which may differ in case from field.key.
            if constexpr (HoldsRaw<M>()) text = MemberText(src, key);
            err = Get(member.value(), out.*(field.member), &here, text);
            return true;
        };
        bool matched = std::apply(
            [&](const auto&... field) { return (try_field(field, true) || ...); }, fields);
        // A second pass runs only when no field matched exactly, so with fields id and ID the key
        // ID goes to ID even if id comes first.
        if (!matched) {
            std::apply([&](const auto&... field) { return (try_field(field, false) || ...); },
                       fields);
        }
        if (err) return err;
    }
    return {};
}

template <class T>
Error Get(const boost::json::value& v, T& out, const Path* path, std::string_view src) {
    if (v.is_null()) {
        // null empties lists and maps and leaves everything else as it is
        if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
        // An optional loses its value and a Raw becomes empty text, which Put writes as null
        // again.
        if constexpr (IsOptional<T>::value) out.reset();
        if constexpr (std::is_same_v<T, Raw>) out.text.clear();
        return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return TypeError<T>(v, path);
        out.assign(v.get_string().data(), v.get_string().size());
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_bool()) return TypeError<T>(v, path);
        out = v.get_bool();
    } else if constexpr (Integer<T>) {
        if (v.is_int64()) {
            int64_t n = v.get_int64();
            // in_range compares the true values, so -1 for a uint32_t is an error instead of
            // wrapping to 4294967295.
            if (!std::in_range<T>(n)) return TypeError<T>(v, path);
            out = static_cast<T>(n);
        } else if (v.is_uint64()) {
            uint64_t n = v.get_uint64();
            if (!std::in_range<T>(n)) return TypeError<T>(v, path);
            out = static_cast<T>(n);
        } else {
            // Numbers with a fraction or an exponent are doubles and are refused even when whole,
            // such as 1.0 or 1e3.
            return TypeError<T>(v, path);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) return TypeError<T>(v, path);
        out = static_cast<T>(v.to_number<double>());
    } else if constexpr (std::is_same_v<T, Raw>) {
        // as sent: writing it again from the document could change a number's digits
        while (!src.empty() && std::string_view(" \t\n\r").contains(src.back())) {
            src.remove_suffix(1);
        }
        while (!src.empty() && std::string_view(" \t\n\r").contains(src.front())) {
            src.remove_prefix(1);
        }
        out.text = src.empty() ? boost::json::serialize(v) : std::string(src);
    } else if constexpr (IsOptional<T>::value) {
        // A value already present is read into, so a record in it keeps the fields the text does
        // not mention.
        if (!out) out.emplace();
        return Get(v, *out, path, src);
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array()) return TypeError<T>(v, path);
        const auto& array = v.get_array();
        out.clear();
        // Elements start fresh after clear, so no old content merges into them: [1,null] read into
        // a list of int gives 1 and 0.
        out.resize(array.size());
        std::vector<std::string_view> texts;
        if constexpr (HoldsRaw<T>()) texts = ElementTexts(src);
        for (size_t i = 0; i < array.size(); ++i) {
            std::string_view text = i < texts.size() ? texts[i] : std::string_view();
            // Elements share the list's path, so a message names the list and not the index.
            if (Error err = Get(array[i], out[i], path, text)) return err;
        }
    } else if constexpr (IsMap<T>::value) {
        if (!v.is_object()) return TypeError<T>(v, path);
        for (const auto& member : v.get_object()) {
            Path here{path, member.key()};
            // Unlike a list, a map keeps its earlier entries. The slot is made before its value is
            // read, so a null for a new key still adds that key with a default value.
            auto& slot = out[std::string(member.key())];
            std::string_view text;
            if constexpr (HoldsRaw<T>()) text = MemberText(src, member.key());
            if (Error err = Get(member.value(), slot, &here, text)) return err;
        }
    } else {
        static_assert(Record<T>, "no JSON form for this type");
        if (!v.is_object()) return TypeError<T>(v, path);
        return GetRecord(v.get_object(), out, path, src);
    }
    return {};
}

enum class OutOfRange { Refuse, Null };

// Parses text; nesting deeper than max_depth levels is refused, and so is a number beyond the
// range of a double, unless it is to become null: for a document whose parts are kept as text
// and decoded on their own, so that one bad part does not make the others unreadable.
Expected<boost::json::value> Parse(std::string_view text, boost::json::storage_ptr storage,
                                   size_t max_depth = 64,
                                   OutOfRange out_of_range = OutOfRange::Refuse);

}  // namespace detail

template <class T>
Expected<std::string> Marshal(const T& value, Options options) {
    detail::Writer writer(options);
    writer.Put(value);
    if (writer.failed()) return Fail("json: unsupported value: not a finite number");
    return std::move(writer.text());
}

template <class T>
Error Unmarshal(std::string_view text, T& value) {
    // Small documents fit in this stack buffer; the resource takes from the heap once it is full.
    // Both must be declared before parsed, which points into them and so has to be destroyed
    // first.
    unsigned char buffer[8192];
    boost::json::monotonic_resource resource(buffer, sizeof buffer);
    auto parsed = detail::Parse(text, &resource);
    // A syntax error leaves value untouched, while a type error found by Get may leave it partly
    // filled.
    if (!parsed) return parsed.error();
    return detail::Get(*parsed, value, nullptr, text);
}

}  // namespace kelposmgr::json
