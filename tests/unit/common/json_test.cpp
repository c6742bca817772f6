/*
 * Checks the JSON codec in both directions: records to text, text to records, and the re-indenting
 * of finished text. The record types here are tied to JSON keys by their JsonFields tables, whose
 * order is also the order of output. Marshal yields text or an error, while Unmarshal fills an
 * existing record and returns an error that is true on failure. Because the record is filled in
 * place, a test must mind what it held before. Errors are told apart by kind: malformed text is a
 * syntax error, well-formed text of the wrong shape a type error.
 */
#include <gtest/gtest.h>

#include "common/json_codec.hpp"

namespace kelposmgr::json {
namespace {

struct Inner {
    std::string Name;
    int32_t Count = 0;
};
// The type_identity argument carries no data; it selects the table for one record type by
// overload. IfSet leaves out a zero or empty value, while Always writes the key regardless.
constexpr auto JsonFields(std::type_identity<Inner>) {
    return std::tuple{IfSet("NAME", &Inner::Name), IfSet("COUNT", &Inner::Count)};
}

struct Outer {
    std::string Text;
    std::string Always_Text;
    bool Flag = false;
    int64_t Big = 0;
    uint32_t Small = 0;
    double Ratio = 0;
    std::vector<std::string> List;
    std::vector<std::string> Always_List;
    // Unlike the plain list above it, the optional can tell an absent list, written as null, from
    // an empty one, written as [].
    std::optional<std::vector<std::string>> Maybe_List;
    std::map<std::string, std::string> Dict;
    Inner Nested;
    std::vector<Inner> Items;
    std::map<std::string, Inner> Named;
    Raw Any;
    // Upper and Lower are bound to KEY and key, which differ only in case, to test how keys are
    // matched.
    std::string Upper;
    std::string Lower;
};
constexpr auto JsonFields(std::type_identity<Outer>) {
    using T = Outer;
    return std::tuple{IfSet("TEXT", &T::Text),
                      Always("ALWAYS_TEXT", &T::Always_Text),
                      IfSet("FLAG", &T::Flag),
                      IfSet("BIG", &T::Big),
                      IfSet("SMALL", &T::Small),
                      IfSet("RATIO", &T::Ratio),
                      IfSet("LIST", &T::List),
                      Always("ALWAYS_LIST", &T::Always_List),
                      Always("MAYBE_LIST", &T::Maybe_List),
                      IfSet("DICT", &T::Dict),
                      IfSet("NESTED", &T::Nested),
                      IfSet("ITEMS", &T::Items),
                      IfSet("NAMED", &T::Named),
                      IfSet("ANY", &T::Any),
                      IfSet("KEY", &T::Upper),
                      IfSet("key", &T::Lower)};
}

// Puts Raw values inside a list, a map and a nested record, where their original text must survive
// as well.
struct RawHolder {
    std::vector<Raw> List;
    std::map<std::string, Raw> Dict;
    Outer One;
};
constexpr auto JsonFields(std::type_identity<RawHolder>) {
    using T = RawHolder;
    return std::tuple{IfSet("LIST", &T::List), IfSet("DICT", &T::Dict), IfSet("ONE", &T::One)};
}

std::string Encode(const Outer& v, bool escape_html = true) {
    auto text = Marshal(v, Options{escape_html});
    // EXPECT is used because ASSERT returns without a value and cannot be used in a function that
    // returns a string. On failure the caller gets an empty text.
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

TEST(JsonWriter, EmptyRecordWritesOnlyAlwaysKeysAndNestedRecords) {
    // NESTED appears as {} even under IfSet: a nested record is written although none of its
    // fields is set.
    EXPECT_EQ(Encode(Outer{}),
              R"({"ALWAYS_TEXT":"","ALWAYS_LIST":null,"MAYBE_LIST":null,"NESTED":{}})");
}

TEST(JsonWriter, FieldsInTableOrderAndMapsSortedByByte) {
    Outer v;
    v.Text = "t";
    v.Flag = true;
    // This is -(2^53 + 1), which a double cannot hold, so a detour through floating point would
    // change the last digit.
    v.Big = -9007199254740993;
    v.Small = 4294967295u;
    v.List = {"a", "b"};
    // An engaged but empty list must come out as [], while the unset ALWAYS_LIST gives null.
    v.Maybe_List.emplace();
    // Byte order puts "B" (0x42) before "a" (0x61), so the output runs B, a, b.
    v.Dict = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
    v.Nested.Count = 3;
    v.Items = {Inner{"x", 0}};
    v.Named["n"] = Inner{"", 1};
    // Raw text goes into the output as it stands, without quoting or escaping.
    v.Any.text = R"({"free":[1,2]})";
    EXPECT_EQ(Encode(v),
              R"({"TEXT":"t","ALWAYS_TEXT":"","FLAG":true,"BIG":-9007199254740993,)"
              R"("SMALL":4294967295,"LIST":["a","b"],"ALWAYS_LIST":null,"MAYBE_LIST":[],)"
              R"("DICT":{"B":"1","a":"3","b":"2"},"NESTED":{"COUNT":3},"ITEMS":[{"NAME":"x"}],)"
              R"("NAMED":{"n":{"COUNT":1}},"ANY":{"free":[1,2]}})");
}

TEST(JsonWriter, StringEscaping) {
    struct Case {
        std::string in;
        bool html;
        std::string out;
    };
    const Case cases[] = {
        {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
        {"a<b>&c", false, R"("a<b>&c")"},
        {"q\"s\\", true, R"("q\"s\\")"},
        {"\n\r\t\x01\x1f", true, R"("\n\r\t\u0001\u001f")"},
        {"caf\xc3\xa9 \xe2\x82\xac", true, "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"bad\xff\xc3", true, R"("bad\ufffd\ufffd")"},
        {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // a lone surrogate
        {"\xe2\x80\xa8\xe2\x80\xa9", true, R"("\u2028\u2029")"},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendString(out, c.in, c.html);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(JsonWriter, Numbers) {
    // The cases sit on both sides of the switch to exponent form: 1e20 is written in full but 1e21
    // is not, and 0.000001 stays decimal while 1e-7 does not.
    const std::pair<double, std::string> cases[] = {
        {0, "0"},
        {1, "1"},
        {-2.5, "-2.5"},
        {3600, "3600"},
        {0.1, "0.1"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1e-7, "1e-7"},
        {1.5e-10, "1.5e-10"},
        {0.000001, "0.000001"},
    };
    for (const auto& [in, out] : cases) {
        Outer v;
        v.Ratio = in;
        // Zero counts as unset for IfSet, so that case expects no RATIO key at all.
        EXPECT_EQ(Encode(v), R"({"ALWAYS_TEXT":"",)" + (in == 0 ? "" : R"("RATIO":)" + out + ",") +
                                 R"("ALWAYS_LIST":null,"MAYBE_LIST":null,"NESTED":{}})");
    }
    Outer nan;
    // JSON has no way to write NaN, so Marshal has to fail rather than emit invalid text.
    nan.Ratio = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(Marshal(nan).has_value());
}

TEST(JsonIndent, TabsPerLevelEmptyContainersStayCompact) {
    // The comma, colon and brace inside "x,y:{" must not cause line breaks, and the final line
    // break of the input is kept.
    EXPECT_EQ(Indent("{\"a\":1,\"b\":{},\"c\":[],\"d\":{\"e\":[1,\"x,y:{\"]},\"f\":null}\n", "\t"),
              "{\n\t\"a\": 1,\n\t\"b\": {},\n\t\"c\": [],\n\t\"d\": {\n\t\t\"e\": [\n\t\t\t1,\n"
              "\t\t\t\"x,y:{\"\n\t\t]\n\t},\n\t\"f\": null\n}\n");
    // The escaped quote does not end the string, so the brace after it is still text and must not
    // close the object.
    EXPECT_EQ(Indent(R"({"s":"a\"}"})", "\t"), "{\n\t\"s\": \"a\\\"}\"\n}");
}

TEST(JsonReader, KeysMatchExactlyFirstThenIgnoringCase) {
    Outer v;
    ASSERT_FALSE(
        Unmarshal(R"({"key":"l","KEY":"u","text":"t","Nested":{"name":"n"},"unknown":[1,{}]})", v));
    EXPECT_EQ(v.Lower, "l");
    EXPECT_EQ(v.Upper, "u");
    EXPECT_EQ(v.Text, "t");
    EXPECT_EQ(v.Nested.Name, "n");

    Outer folded;
    // "Key" equals neither KEY nor key exactly. KEY stands earlier in the table, so Upper gets the
    // value and Lower stays empty.
    ASSERT_FALSE(Unmarshal(R"({"Key":"first"})", folded));
    EXPECT_EQ(folded.Upper, "first");  // the first field that matches ignoring case
}

TEST(JsonReader, ValuesRoundTrip) {
    Outer v;
    v.Text = "x<&>";
    // The smallest int64 has no positive counterpart, so reading the digits as a positive int64
    // and negating afterwards would overflow.
    v.Big = std::numeric_limits<int64_t>::min();
    v.Small = 7;
    v.Ratio = 0.25;
    v.Maybe_List.emplace();
    v.Dict = {{"k", "v"}};
    v.Items = {Inner{"a", 1}, Inner{"b", 2}};
    v.Any.text = R"([1,"two",null])";
    std::string text = Encode(v);
    Outer back;
    ASSERT_FALSE(Unmarshal(text, back));
    // Comparing the re-encoded text covers every field that is written, without an equality
    // operator on Outer.
    EXPECT_EQ(Encode(back), text);
    ASSERT_TRUE(back.Maybe_List.has_value());  // [] stays an empty list, not null
}

TEST(JsonReader, NullLeavesValuesAndEmptiesContainers) {
    Outer v;
    v.Text = "keep";
    v.List = {"x"};
    v.Maybe_List = std::vector<std::string>{"y"};
    // Null leaves a string as it was but clears a list and resets an optional, so the record is
    // given values beforehand.
    ASSERT_FALSE(Unmarshal(R"({"TEXT":null,"LIST":null,"MAYBE_LIST":null,"NESTED":null})", v));
    EXPECT_EQ(v.Text, "keep");
    EXPECT_TRUE(v.List.empty());
    EXPECT_FALSE(v.Maybe_List.has_value());
    EXPECT_FALSE(Unmarshal("null", v));
}

TEST(JsonReader, WrongTypesAreTypeErrorsNamingTheField) {
    // The message gives the path to the field, with map keys as steps: NAMED.x.NAME is the NAME
    // field of entry x. Range errors count as type errors too: 4294967296 is one more than a
    // uint32 holds, and 18446744073709551615 fits a uint64 but not an int64.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"TEXT":1})", "json: cannot unmarshal number into field TEXT of type string"},
        {R"({"FLAG":"true"})", "json: cannot unmarshal string into field FLAG of type bool"},
        {R"({"SMALL":-1})", "json: cannot unmarshal number into field SMALL of type uint"},
        {R"({"SMALL":4294967296})", "json: cannot unmarshal number into field SMALL of type uint"},
        {R"({"BIG":1.5})", "json: cannot unmarshal number into field BIG of type int64"},
        {R"({"BIG":18446744073709551615})",
         "json: cannot unmarshal number into field BIG of type int64"},
        {R"({"LIST":"a"})", "json: cannot unmarshal string into field LIST of type list"},
        {R"({"NESTED":{"COUNT":"1"}})",
         "json: cannot unmarshal string into field NESTED.COUNT of type int"},
        {R"({"NAMED":{"x":{"NAME":[]}}})",
         "json: cannot unmarshal array into field NAMED.x.NAME of type string"},
        {R"([])", "json: cannot unmarshal array into field (top level) of type record"},
    };
    for (const auto& [in, message] : cases) {
        Outer v;
        Error err = Unmarshal(in, v);
        ASSERT_TRUE(err) << in;
        EXPECT_EQ(err.kind(), ErrorKind::Type) << in;
        EXPECT_EQ(err.message(), message);
    }
}

TEST(JsonReader, MalformedTextIsASyntaxError) {
    const std::string cases[] = {
        "",
        "{",
        "{\"TEXT\":\"a",
        "not json",
        "{} {}",
        "{\"a\":1,}",
        "\xff",
        std::string(100, '[') + std::string(100, ']'),  // deeper than any record
    };
    for (const auto& in : cases) {
        Outer v;
        Error err = Unmarshal(in, v);
        ASSERT_TRUE(err) << in;
        EXPECT_EQ(err.kind(), ErrorKind::Syntax) << in;
        EXPECT_TRUE(err.message().starts_with("invalid JSON at offset ")) << err.message();
    }
}

// Numbers as they come from outside: beyond a double is an error, a double is rounded once
// and correctly, and a Raw keeps the digits it was sent with.
TEST(JsonReader, NumbersBeyondADoubleFailAndRawKeepsTheSentText) {
    struct Case {
        std::string number;
        bool ok;
        double ratio;  // as a double field
    };
    // Exceeding the range is an error, but falling below it is not: 1e-400 becomes 0.
    // 9007199254740993 is 2^53 + 1 and rounds to 9007199254740992. Negative zero compares equal to
    // 0.
    const Case cases[] = {
        {"1e400", false, 0}, {"-1e400", false, 0},
        {"0e550", true, 0},  {"1.0000055555555556E85", true, 1.0000055555555556E85},
        {"-0", true, 0},     {"9007199254740993", true, 9007199254740992.0},
        {"1e-400", true, 0},
    };
    for (const auto& c : cases) {
        // The same number goes once into a double and once into a Raw; 1e400 must be refused in
        // both, even though the Raw would only keep its text.
        for (const std::string key : {"RATIO", "ANY"}) {
            Outer v;
            Error err = Unmarshal("{\"" + key + "\":" + c.number + "}", v);
            if (!c.ok) {
                ASSERT_TRUE(err) << c.number;
                EXPECT_EQ(err.kind(), ErrorKind::Syntax);
                EXPECT_TRUE(err.message().starts_with("invalid JSON at offset ") &&
                            err.message().ends_with(": number out of range"))
                    << err.message();
                continue;
            }
            ASSERT_FALSE(err) << c.number << ": " << err.message();
            // The field that was not addressed must keep its default, so each pass checks both.
            EXPECT_EQ(v.Ratio, key == "RATIO" ? c.ratio : 0) << c.number;
            EXPECT_EQ(v.Any.text, key == "ANY" ? c.number : "") << c.number;
            ASSERT_TRUE(Marshal(v).has_value()) << c.number;
        }
    }

    // Written and read again, a double stays the same number.
    Outer v;
    ASSERT_FALSE(Unmarshal(R"({"RATIO":1.0000055555555556E85})", v));
    for (int pass = 0; pass < 3; ++pass) {
        Outer again;
        ASSERT_FALSE(Unmarshal(Encode(v), again));
        EXPECT_EQ(again.Ratio, v.Ratio);
    }

    // A document read for its parts' texts keeps going: the bad number becomes null.
    auto kept = detail::Parse(R"({"a":[1e400,-1e400],"b":2})", {}, 64, detail::OutOfRange::Null);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(boost::json::serialize(*kept), R"({"a":[null,null],"b":2})");

    // 9007199254740993 fits the integer field exactly.
    ASSERT_FALSE(Unmarshal(R"({"BIG":9007199254740993,"SMALL":-0})", v));
    EXPECT_EQ(v.Big, 9007199254740993);
    // Negative zero is accepted for an unsigned field, whereas -1 is a type error.
    EXPECT_EQ(v.Small, 0u);

    // Raw values in lists, maps and nested records keep their text; of equal keys the last.
    RawHolder h;
    ASSERT_FALSE(
        Unmarshal(R"( { "LIST" : [ 1.50 , {"a" : [0e550]} ,"x\"]"] , "DICT": {"k\u0041":-0,)"
                  R"("k":null}, "ONE": {"any":1}, "ONE": {"ANY" : 2.0E+0 } } )",
                  h));
    EXPECT_EQ(h.List, (std::vector<Raw>{{"1.50"}, {R"({"a" : [0e550]})"}, {R"("x\"]")"}}));
    EXPECT_EQ(h.Dict, (std::map<std::string, Raw>{{"kA", {"-0"}}, {"k", {}}}));
    EXPECT_EQ(h.One.Any.text, "2.0E+0");
}

TEST(JsonReader, LargeInputIsReadWhole) {
    Outer v;
    // The shift gives 8 MiB, far more than a single small read buffer would hold.
    std::string big(8 << 20, 'x');
    ASSERT_FALSE(Unmarshal(R"({"TEXT":")" + big + R"("})", v));
    EXPECT_EQ(v.Text.size(), big.size());
}

}  // namespace
}  // namespace kelposmgr::json
