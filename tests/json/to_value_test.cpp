// json::toValue builds the generic value straight from a record's fields; it must give exactly
// what the text route gives (encode, then parse), since the canonical bytes that every signature
// covers are written from it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/canon.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"

namespace tessary {
namespace {

using json::Number;
using json::Value;

// A record small enough to nest in lists and maps. The cases build it by position, as in
// Inner{"a", 1e-7, {}, {}}, so the order of the members is part of how the cases read.
struct Inner {
    std::string name;
    std::optional<double> ratio;
    std::vector<std::int64_t> counts;
    std::map<std::string, std::string> tags;
    // Offers the members to whatever visitor comes in, so the builder and the text encoder can
    // walk one list. counts and tags pass omitEmpty and ratio does not, which puts an absent
    // optional and an empty container on different paths.
    template <class V> void fields(V& v) {
        v("name", name);
        v("ratio", ratio);
        v("counts", counts, json::omitEmpty);
        v("tags", tags, json::omitEmpty);
    }
};

// One member for each kind of value the cases need. Several kinds come twice, once plain and once
// with omitEmpty, so that a zero or empty value is tried both as a written member and as a
// droppable one.
struct Outer {
    std::string text;
    std::string omittedText;
    bool flag = false;
    bool omittedFlag = false;
    std::int64_t small = 0;
    std::int64_t omittedZero = 0;
    std::uint64_t big = 0;
    std::int8_t tiny = 0;
    std::uint8_t byte = 0;
    double real = 0;
    double omittedReal = 0;
    float single = 0;
    // Starts as a valid literal because the field is written without omitEmpty: an empty literal
    // needs the text route, and the case "empty record" must be built directly.
    Number literal{"0"};
    Number omittedLiteral;
    Value raw;
    Value omittedRaw;
    std::optional<std::string> maybe;
    std::optional<std::vector<std::string>> list;
    std::optional<std::vector<std::string>> omittedList;
    std::optional<std::map<std::string, Value>> map;
    std::vector<std::vector<Inner>> nested;
    std::map<std::string, std::vector<Inner>> byName;
    // The braces zero the three elements; without them a fresh Outer would hold indeterminate
    // integers.
    std::array<std::int32_t, 3> triple{};
    Inner inner;
    template <class V> void fields(V& v) {
        v("text", text);
        v("omitted_text", omittedText, json::omitEmpty);
        v("flag", flag);
        v("omitted_flag", omittedFlag, json::omitEmpty);
        v("small", small);
        v("omitted_zero", omittedZero, json::omitEmpty);
        v("big", big);
        v("tiny", tiny);
        v("byte", byte);
        v("real", real);
        v("omitted_real", omittedReal, json::omitEmpty);
        v("single", single);
        v("literal", literal);
        v("omitted_literal", omittedLiteral, json::omitEmpty);
        v("raw", raw);
        v("omitted_raw", omittedRaw, json::omitEmpty);
        v("maybe", maybe);
        v("list", list);
        v("omitted_list", omittedList, json::omitEmpty);
        v("map", map);
        v("nested", nested);
        v("by_name", byName, json::omitEmpty);
        v("triple", triple);
        inner.fields(v);  // an embedded record: its members promoted into this one
        // The same Inner goes in again as an object of its own, so one change to inner is checked
        // both promoted and nested.
        v("inner", inner);
    }
};

// Dereferences the result unchecked, so the text must be valid JSON.
Value parsed(std::string_view text) { return *json::parse(text); }

// A value nested depth arrays deep.
Value nestedArrays(std::size_t depth) {
    Value v = json::Array{};
    // Starts from one empty array and wraps it depth - 1 times: depth 3 gives [[[]]]. Depth 0
    // gives [] as well, the same as depth 1.
    for (std::size_t i = 1; i < depth; ++i) {
        json::Array outer;
        outer.push_back(std::move(v));
        v = Value(std::move(outer));
    }
    return v;
}

// A named change to a fresh Outer. The name labels failures, and in the text route test its
// beginning also selects the expected outcome.
struct Case {
    const char* name;
    std::function<void(Outer&)> change;
};

// Records that must succeed without the text route. A case that needs a parse or ends in an error
// belongs in the other table.
const Case cases[] = {
    {"empty record", [](Outer&) {}},
    {"non-ASCII texts",
     [](Outer& o) {
         o.text = "é 日本語 😀 Ünïcödé";
         o.omittedText = "\xF0\x9F\x8E\x89";
         o.inner.name = "ĳ";
     }},
    {"escapes",
     [](Outer& o) {
         // The length 15 covers 14 characters and the literal's closing NUL; one more NUL is
         // appended, so two zero bytes stand before "end" and must come through as content.
         o.text = std::string("\"\\\b\f\n\r\t\x01\x1f\x7f/<>&", 15) + std::string(1, '\0') + "end";
         // The literal is split because a hex escape swallows following hex digits, and b and c
         // are such digits. The bytes are U+2028 and U+2029.
         o.omittedText = "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c";
     }},
    {"invalid UTF-8 in texts and keys",
     [](Outer& o) {
         o.text = "bad \xFF byte, cut \xC3, surrogate \xED\xA0\x80, overlong \xC0\xAF, high \xF5\x80\x80\x80";
         o.maybe = std::string("\xFE", 1);
         o.list = std::vector<std::string>{"ok", "\x80", ""};
         // The map sorts by bytes, k\xC3, \xFE, \xFF, so after the repair the equal keys come with
         // "b" before "a", and both routes must keep that order.
         o.inner.tags = {{"\xFF", "a"}, {"\xFE", "b"}, {"k\xC3", "\xC3"}};  // two keys become one U+FFFD each
     }},
    {"64-bit integers at their limits",
     [](Outer& o) {
         // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so a
         // detour through either would change its digits.
         o.big = std::numeric_limits<std::uint64_t>::max();
         o.small = std::numeric_limits<std::int64_t>::min();
         o.omittedZero = std::numeric_limits<std::int64_t>::max();
         o.tiny = -128;
         o.byte = 255;
         o.triple = {std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max()};
         o.inner.counts = {0, -1, std::numeric_limits<std::int64_t>::max()};
     }},
    {"doubles in both notations",
     [](Outer& o) {
         o.real = 0.1;
         o.omittedReal = 1e21;
         // Widened to double this is about 0.10000000149, not 0.1, so the two routes must agree on
         // how a float is turned into text.
         o.single = 0.1f;
         o.inner.ratio = -0.0;
     }},
    {"doubles at the edges",
     [](Outer& o) {
         o.real = 5e-324;
         o.omittedReal = std::numeric_limits<double>::max();
         o.single = std::numeric_limits<float>::min();
         o.inner.ratio = 0.000001;
         o.nested = {{Inner{"a", 1e-7, {}, {}}, Inner{"b", 100.0, {}, {}}}, {}, {Inner{"c", 123456789.125, {}, {}}}};
     }},
    {"number literals kept as written",
     [](Outer& o) {
         o.literal = Number{"1.50"};
         o.omittedLiteral = Number{"-0"};
         // The 30-digit integer fits no 64-bit type, and 1.0, 1E3 and -0.0e-0 would lose their
         // spelling if turned into doubles.
         o.raw = parsed(R"({"a":1.0,"b":1E3,"c":123456789012345678901234567890,"d":-0.0e-0})");
     }},
    {"raw fragments with duplicates, nesting and escapes",
     [](Outer& o) {
         o.raw = parsed(R"({"k":1,"k":[{"x":null},[],{}],"t":"a\u003cb\u0000\ud83d\ude00","k":"last"})");
         o.omittedRaw = parsed("[true,false,null,\"\\ud800\"]");  // a lone surrogate read as U+FFFD
         o.map = std::map<std::string, Value>{{"z", Value()}, {"a", parsed("[1,[2,[3]]]")}, {"", "empty key"}};
     }},
    {"optionals absent, empty and present",
     [](Outer& o) {
         o.maybe = "";
         o.list = std::vector<std::string>{};
         // Present but empty, unlike the default absent one: both routes must agree on what
         // omitEmpty makes of it.
         o.omittedList = std::vector<std::string>{};
         o.map = std::map<std::string, Value>{};
         o.inner.ratio = std::nullopt;
     }},
    {"nested vectors and maps",
     [](Outer& o) {
         o.nested = {{}, {Inner{"x", std::nullopt, {1, 2, 3}, {{"b", "2"}, {"a", "1"}}}}, {Inner{}, Inner{}}};
         o.byName = {{"zeta", {}}, {"alpha", {Inner{"α", 2.5, {}, {{"<", ">"}}}}}};
         o.omittedList = std::vector<std::string>{"x", "y"};
     }},
    {"raw fragment as deep as a parse allows, inside the record",
     [](Outer& o) { o.raw = nestedArrays(json::maxDepth - 1); }},
};

// Whether toValue builds record without the text route.
bool builtDirectly(const Outer& record) {
    json::ValueBuilder builder;
    Value out;
    (void)builder.value(record, out);
    // The builder's status is dropped on purpose. A NaN stops it with an error but asks for no
    // parse, so this returns true for such a record too.
    return !builder.needsTextRoute();
}

// Both routes give the same value, the same compact text and the same canonical bytes.
void expectSameAsTextRoute(const Outer& record, const std::string& name) {
    SCOPED_TRACE(name);
    auto direct = json::toValue(record);
    auto viaText = json::toValueThroughText(record);
    // The message is printed only when one route failed and the other did not, so it picks the
    // error of the one that failed.
    ASSERT_EQ(direct.ok(), viaText.ok()) << (direct.ok() ? viaText.error().message() : direct.error().message());
    // Equal failures count as agreement, so callers that need success check it themselves.
    if (!direct.ok()) {
        EXPECT_EQ(direct.error().message(), viaText.error().message());
        return;
    }
    // The written text stands for the value (order, duplicates and number texts included);
    // Value's == recurses once per level and would overflow on the deepest case.
    EXPECT_EQ(json::write(*direct), json::write(*viaText));
    std::string canonicalDirect, canonicalViaText;
    canon::writeGeneric(canonicalDirect, *direct);
    canon::writeGeneric(canonicalViaText, *viaText);
    EXPECT_EQ(canonicalDirect, canonicalViaText);
    // The call that takes the record itself must end in the same bytes as the two generic values.
    EXPECT_EQ(*canon::JSON(record), canonicalViaText);
}

TEST(ToValue, BuildsWhatTheTextRouteGives) {
    for (const Case& c : cases) {
        Outer record;
        c.change(record);
        expectSameAsTextRoute(record, c.name);
        // toValue can fall back on the text route, which would make the comparison pass without
        // testing the builder.
        EXPECT_TRUE(builtDirectly(record)) << c.name;
        EXPECT_TRUE(json::toValue(record).ok()) << c.name;
    }
}

// What only a parse can judge goes the text route, so errors and repairs stay the same.
TEST(ToValue, LeavesWhatOnlyAParseJudgesToTheTextRoute) {
    const Case textRoute[] = {
        {"raw fragment built in code with invalid UTF-8",
         [](Outer& o) {
             // Built in code because a parse would already have repaired the bytes; this way the
             // invalid UTF-8 is still inside the value.
             o.raw = Value::fromMap({{"bad\xFF", Value(std::string("\xC3"))}, {"ok", Value::number("7")}});
         }},
        {"number literal with a leading zero", [](Outer& o) { o.literal = Number{"01"}; }},
        {"empty number literal", [](Outer& o) { o.literal = Number{""}; }},
        {"number literal with blanks", [](Outer& o) { o.literal = Number{" 1 "}; }},
        {"raw fragment number that is no literal", [](Outer& o) { o.raw = Value::number("+1"); }},
        {"raw fragment nested past the limit", [](Outer& o) { o.raw = nestedArrays(json::maxDepth); }},
        {"NaN", [](Outer& o) { o.real = std::nan(""); }},
        {"infinity in a nested record", [](Outer& o) { o.nested = {{Inner{"x", INFINITY, {}, {}}}}; }},
        {"NaN before a bad literal", [](Outer& o) {
             // The fields are visited with single before literal, so the NaN comes first although
             // it is set second. The builder must stop there: reaching "01" would ask for the text
             // route.
             o.literal = Number{"01"};
             o.single = NAN;
         }},
    };
    for (const Case& c : textRoute) {
        Outer record;
        c.change(record);
        expectSameAsTextRoute(record, c.name);
        // Chosen by the start of the case name, so renaming a case can change what is expected of
        // it.
        const bool encoderError = std::string_view(c.name).find("NaN") == 0 || std::string_view(c.name).find("infinity") == 0;
        EXPECT_EQ(builtDirectly(record), encoderError) << c.name << ": an encoder error needs no parse";
    }
    Outer record;
    record.real = std::nan("");
    auto failed = json::toValue(record);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "json: unsupported value: NaN");
}

TEST(ToValue, ValuesThatAreNoRecords) {
    // The ASSERT leaves only this lambda, so the calls after a failed one still run.
    auto same = [](const auto& v, const char* name) {
        SCOPED_TRACE(name);
        auto direct = json::toValue(v);
        auto viaText = json::toValueThroughText(v);
        ASSERT_EQ(direct.ok(), viaText.ok());
        if (direct.ok()) EXPECT_EQ(json::write(*direct), json::write(*viaText));
        else EXPECT_EQ(direct.error().message(), viaText.error().message());
    };
    same(std::string("a\xFF<"), "text");
    same(std::vector<std::string>{"a", "\xC3"}, "list of texts");
    same(std::map<std::string, std::int64_t>{{"b", 2}, {"a", -1}}, "map of integers");
    same(std::optional<std::vector<double>>{}, "absent list");
    same(std::vector<double>{0.1, 1e21, 1e-7}, "list of doubles");
    same(Number{"1.50"}, "number literal");
    same(Number{"1."}, "bad number literal");
    same(std::numeric_limits<std::uint64_t>::max(), "largest unsigned");
    // With no record around it the array may use the full depth; inside Outer the record takes one
    // level, which leaves maxDepth - 1.
    same(nestedArrays(json::maxDepth), "raw fragment as deep as a parse allows");
    same(nestedArrays(json::maxDepth + 1), "raw fragment too deep");
    // The two vectors add two levels, so maxDepth - 2 lands exactly on the limit and the next line
    // goes one past it.
    same(std::vector<std::vector<Value>>{{nestedArrays(json::maxDepth - 2)}}, "deep inside lists");
    same(std::vector<std::vector<Value>>{{nestedArrays(json::maxDepth - 1)}}, "too deep inside lists");
    same(false, "boolean");
}

}  // namespace
}  // namespace tessary
