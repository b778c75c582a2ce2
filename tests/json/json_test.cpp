/*
 * Tests reading and writing JSON: text is parsed to a Value, decoded into records and written
 * back. The records below describe their members once in fields(), which serves both encode and
 * decode. Across the tests a parsed number keeps its source text, malformed UTF-8 is replaced
 * rather than refused, and a failure comes back as an error result with a message. parse reads the
 * first value and ignores what follows, while parseWhole accepts nothing but white space after it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"

namespace tessary::json {
namespace {

// count is left out of the output when it is 0, so Inner{"x", 0} is written with its name only.
struct Inner {
    std::string name;
    std::int64_t count = 0;
    template <class V> void fields(V& v) {
        v("name", name);
        v("count", count, omitEmpty);
    }
};

// Has list beside maybeList to tell an empty list from an absent one, and raw to hold JSON of no
// fixed shape. Members are written in the order of fields(); skipped appears only when it is not
// empty.
struct Sample {
    std::string text;
    bool flag = false;
    std::int64_t number = 0;
    std::uint64_t big = 0;
    double ratio = 0;
    std::vector<std::string> list;
    std::optional<std::vector<std::string>> maybeList;
    std::map<std::string, std::int64_t> counts;
    std::optional<Inner> inner;
    Value raw;
    std::string skipped;
    template <class V> void fields(V& v) {
        v("text", text);
        v("flag", flag);
        v("number", number);
        v("big", big);
        v("ratio", ratio);
        v("list", list);
        v("maybe_list", maybeList);
        v("counts", counts);
        v("inner", inner);
        v("raw", raw);
        v("skipped", skipped, omitEmpty);
    }
};

TEST(ParseKeepingFirst, CutsTheListsThePathNamesWhileReading) {
    struct Case {
        std::string text;
        std::initializer_list<std::string_view> path;
        std::size_t keep;
        std::string want;  // written form, or the error
        std::size_t dropped;
    };
    // The path leads from the root, in any letter case, and only an array at its end is cut. With
    // keep 2, four entries leave two and dropped is 2; duplicate keys are both cut, 2 + 2 = 4; an
    // empty path means the top-level array. An object found under items is left alone, and so is a
    // list inside a root array. An error inside an entry that would be dropped is still reported,
    // at offset 15.
    const Case cases[] = {
        {R"({"a":{"Items":[1,{"x":[2]},[3],"4"]},"b":[1,2,3]})", {"a", "items"}, 2, R"({"a":{"Items":[1,{"x":[2]}]},"b":[1,2,3]})", 2},
        {R"({"items":[1,2,3],"ITEMS":[4,5,6]})", {"items"}, 1, R"({"items":[1],"ITEMS":[4]})", 4},
        {R"([[1,2],[3],4])", {}, 0, "[]", 3},
        {R"({"items":{"items":[1,2]}})", {"items"}, 0, R"({"items":{"items":[1,2]}})", 0},
        {R"([{"items":[1,2]}])", {"items"}, 0, R"([{"items":[1,2]}])", 0},
        {R"({"items":[1,2,{]})", {"items"}, 1, "json: Missing a name for object member. at offset 15", 0},
        {R"({"items":[1,2,3]} trailing)", {"items"}, 5, R"({"items":[1,2,3]})", 0},
    };
    for (const auto& c : cases) {
        auto kept = parseKeepingFirst(c.text, c.path, c.keep);
        EXPECT_EQ(kept.ok() ? write(kept->value) : kept.error().message(), c.want) << c.text;
        if (kept.ok()) EXPECT_EQ(kept->dropped, c.dropped) << c.text;
    }
    // The nested entry is the second, so keep 1 would drop it; with the object and list around it,
    // it goes two levels beyond maxDepth.
    const std::string deep = R"({"items":[1,)" + std::string(maxDepth, '[') + std::string(maxDepth, ']') + "]}";
    EXPECT_EQ(parseKeepingFirst(deep, {"items"}, 1).error().message(), parse(deep).error().message())
        << "dropped entries are held to the same nesting limit";
}

TEST(JsonWrite, RecordMembersInOrderWithAbsentAndEmptyApart) {
    Sample s;
    EXPECT_EQ(*encode(s),
              R"({"text":"","flag":false,"number":0,"big":0,"ratio":0,"list":[],"maybe_list":null,)"
              R"("counts":{},"inner":null,"raw":null})");
    // emplace makes a list that is present but empty, hence [] where the first encoding gave null.
    s.maybeList.emplace();
    // Map keys come out in byte order, B before a, while raw below keeps its own member order and
    // the texts 1.50 and 1E3.
    s.counts = {{"b", 2}, {"B", 1}, {"a", 3}};
    s.inner = Inner{"x", 0};
    s.raw = *parse(R"({ "z": 1.50, "a": [ 1E3 ] })");
    s.skipped = "y";
    s.big = UINT64_MAX;
    EXPECT_EQ(*encode(s),
              R"({"text":"","flag":false,"number":0,"big":18446744073709551615,"ratio":0,"list":[],)"
              R"("maybe_list":[],"counts":{"B":1,"a":3,"b":2},"inner":{"name":"x"},)"
              R"("raw":{"z":1.50,"a":[1E3]},"skipped":"y"})");
}

TEST(JsonWrite, IndentedLayout) {
    Inner inner{"n", 2};
    EXPECT_EQ(*encodeIndented(inner), "{\n  \"name\": \"n\",\n  \"count\": 2\n}");
    std::vector<std::vector<int>> nested{{}, {1}};
    EXPECT_EQ(*encodeIndented(nested), "[\n  [],\n  [\n    1\n  ]\n]");
    EXPECT_EQ(*encodeIndented(std::map<std::string, int>{}), "{}");
}

TEST(JsonWrite, TextEscaping) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"plain / text", R"("plain / text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
        {"a\xFF" "b", R"("a\ufffdb")"},
        {"\xC3", R"("\ufffd")"},                       // cut sequence
        {"\xC0\xAF", R"("\ufffd\ufffd")"},              // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendString(out, c.in);
        EXPECT_EQ(out, c.out) << "input " << ::testing::PrintToString(c.in);
    }
}

TEST(JsonWrite, Numbers) {
    struct Case { double in; const char* out; };
    // Plain notation reaches from 1e-6 up to, but not including, 1e21; outside it an exponent is
    // used, so 1e20 is written in full and 1e-7 is not. Zero keeps its sign.
    const Case cases[] = {
        {0.1, "0.1"},       {1e21, "1e+21"},    {1e20, "100000000000000000000"},
        {0.000001, "0.000001"}, {0.0000001, "1e-7"}, {1.5e-7, "1.5e-7"},
        {100, "100"},       {-0.0, "-0"},       {5e-324, "5e-324"},
        {123.456, "123.456"}, {-2.5, "-2.5"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1.0, "1"},         {123456789012345680000.0, "123456789012345680000"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(appendDouble(out, c.in).ok());
        EXPECT_EQ(out, c.out) << c.out;
    }
    std::string out;
    // Formatted as a float: widened to a double first, 0.1f would print as 0.10000000149011612.
    ASSERT_TRUE(appendFloat(out, 0.1f).ok());
    EXPECT_EQ(out, "0.1");
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_FALSE(appendDouble(out, bad).ok());
    EXPECT_FALSE(encode(std::vector<double>{1, std::nan("")}).ok());
}

TEST(JsonParse, KeepsNumberTextsAndOrder) {
    auto v = parse(R"({"b":1.50,"a":-0,"c":123456789012345678901234567890,"a":[true,null,"x"]} trailing)");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(write(*v), R"({"b":1.50,"a":-0,"c":123456789012345678901234567890,"a":[true,null,"x"]})");
    EXPECT_TRUE(v->find("a")->isArray());  // the last duplicate
}

// The tokenizer would refuse what lies outside the range of a double; the text of every
// literal the grammar allows is kept instead.
TEST(JsonParse, NumbersBeyondADoubleKeepTheirText) {
    const std::string literals[] = {
        "1e400", "-1e400", "1e-400", "1E+400", "-0.0e-99999", "123456789e99999999999999", std::string(400, '9'),
        "-" + std::string(400, '9') + ".5", "0." + std::string(400, '0') + "1", "12", "-1", "0",
    };
    for (const auto& literal : literals) {
        const std::string text = R"({"raw":[)" + literal + "," + literal + "]}";
        auto first = parse(text + " trailing");
        ASSERT_TRUE(first.ok()) << literal << ": " << first.error().message();
        EXPECT_EQ(write(*first), text) << literal;
        auto whole = parseWhole(literal);
        ASSERT_TRUE(whole.ok()) << literal << ": " << whole.error().message();
        EXPECT_EQ(whole->numberText(), literal);
    }
}

TEST(JsonParse, RepairsTexts) {
    struct Case { std::string in, text; };
    // A surrogate pair is joined into one character; a half without its partner becomes U+FFFD,
    // one for each half. In the fifth case the backslash itself is escaped, so ud800 is plain
    // text.
    const Case cases[] = {
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud800x")", "\xEF\xBF\xBDx"},
        {R"("\udc00")", "\xEF\xBF\xBD"},
        {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\\ud800")", "\\ud800"},
        {"\"a\xFF\"", "a\xEF\xBF\xBD"},
        {R"("\u003c\/")", "</"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.in);
        ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
        EXPECT_EQ(v->asString(), c.text) << c.in;
    }
}

TEST(JsonParse, Errors) {
    for (const char* bad : {"", "   ", "{", "[1,]", "{\"a\" 1}", "nul", "\"a\nb\"", "NaN", "[1 2]"}) {
        auto v = parse(bad);
        EXPECT_FALSE(v.ok()) << bad;
    }
    EXPECT_EQ(parse("").error().message(), "unexpected end of JSON input");
    // A run of number characters that is no literal is the tokenizer's to report, as before.
    EXPECT_EQ(parse("[1.]").error().message(), "json: Miss fraction part in number. at offset 3");
    // Offsets count from 0 and point at the character that does not fit, here the closing bracket.
    EXPECT_EQ(parse("[-]").error().message(), "json: Invalid value. at offset 2");
}

TEST(JsonParse, WholeTextIsOneValue) {
    struct Case {
        std::string in;
        const char* first;  // what parse reads, or nullptr for an error
        bool whole;         // whether parseWhole accepts it
    };
    // A number ends where the grammar ends it, so parse reads 0 from 0123 and 1.2 from 1.2.3, and
    // leaves the rest. Inside a list the rest cannot be left, so [01] fails. A NUL after the value
    // is not white space, so parseWhole refuses it.
    const Case cases[] = {
        {" \t\r\n[1, 2] \n", "[1,2]", true},
        {"0123", "0", false},
        {"1.2.3", "1.2", false},
        {" 7-8 ", "7", false},
        {"{} {}", "{}", false},
        {std::string("1\0", 2), "1", false},
        {"01", "0", false},
        {"[01]", nullptr, false},
        {"-", nullptr, false},
    };
    for (const auto& c : cases) {
        auto first = parse(c.in);
        EXPECT_EQ(first.ok(), c.first != nullptr) << c.in;
        if (first.ok() && c.first) {
            EXPECT_EQ(write(*first), c.first) << c.in;
        }
        auto whole = parseWhole(c.in);
        EXPECT_EQ(whole.ok(), c.whole) << c.in;
        if (whole.ok()) {
            EXPECT_EQ(write(*whole), c.first) << c.in;
        }
    }
}

TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
    std::string ok = std::string(maxDepth, '[') + std::string(maxDepth, ']');
    auto parsed = parse(ok);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(write(*parsed), ok);
    // Copying the tree and dropping the copy must also work at the full depth.
    Value copy = *parsed;
    copy = Value();
    std::string deep = std::string(maxDepth + 1, '[') + std::string(maxDepth + 1, ']');
    auto v = parse(deep);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().message().find("nesting"), std::string::npos);
    EXPECT_FALSE(parse(std::string(1000000, '{')).ok());
}

// decode goes on after a value of the wrong type: number keeps its 5, the bad list element becomes
// an empty text, the remaining members are still read, and the error names number, the first
// misfit. Member names match in any letter case, and of TEXT and text the later one wins.
TEST(JsonRead, LenientBinding) {
    Sample s;
    s.text = "keep";
    s.number = 5;
    auto status = decode(R"({"TEXT":"first","text":"second","Number":"wrong","flag":true,"unknown":{"x":1},)"
                         R"("big":18446744073709551615,"ratio":2.5,"list":["a",1,"c"],"maybe_list":null,)"
                         R"("counts":{"x":1},"inner":{"NAME":"n","count":4},"raw":{"k":[1.0]}})",
                         s);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "json: cannot read string into field number of type integer");
    EXPECT_EQ(s.text, "second");
    EXPECT_EQ(s.number, 5);
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.big, UINT64_MAX);
    EXPECT_EQ(s.ratio, 2.5);
    EXPECT_EQ(s.list, (std::vector<std::string>{"a", "", "c"}));
    EXPECT_FALSE(s.maybeList.has_value());
    EXPECT_EQ(s.counts.at("x"), 1);
    ASSERT_TRUE(s.inner.has_value());
    EXPECT_EQ(s.inner->name, "n");
    EXPECT_EQ(s.inner->count, 4);
    EXPECT_EQ(write(s.raw), R"({"k":[1.0]})");
}

// null leaves text, flag and number as they were, but empties a list and resets an optional.
TEST(JsonRead, NullsAndNumbers) {
    Sample s;
    s.text = "t";
    s.flag = true;
    s.number = 3;
    s.list = {"x"};
    s.maybeList = std::vector<std::string>{"y"};
    ASSERT_TRUE(decode(R"({"text":null,"flag":null,"number":null,"list":null,"maybe_list":null,"inner":null})", s).ok());
    EXPECT_EQ(s.text, "t");
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.number, 3);
    EXPECT_TRUE(s.list.empty());
    EXPECT_FALSE(s.maybeList);

    // An integer field takes only integer literals in range: 1e3 is refused although its value is
    // whole, and 9223372036854775808 is one above the largest int64. 1e400 parses, as its text is
    // kept, and fails only when bound to a double.
    for (const char* bad : {R"({"number":1.5})", R"({"number":1e3})", R"({"number":9223372036854775808})",
                            R"({"big":-1})", R"({"ratio":1e400})", R"({"flag":"true"})", R"({"list":{}})"}) {
        Sample t;
        EXPECT_FALSE(decode(bad, t).ok()) << bad;
    }
    Sample big;
    EXPECT_EQ(decode(R"({"ratio":1e400})", big).error().message(),
              "json: cannot read number 1e400 into field ratio of type number");
    Sample t;
    ASSERT_TRUE(decode(R"({"number":-9223372036854775808,"ratio":-0})", t).ok());
    EXPECT_EQ(t.number, INT64_MIN);
}

// The syntax is checked before anything is bound, so a cut-off object leaves even its complete
// first member unused.
TEST(JsonRead, SyntaxErrorChangesNothing) {
    Sample s;
    s.text = "before";
    EXPECT_FALSE(decode(R"({"text":"after",)", s).ok());
    EXPECT_EQ(s.text, "before");
    EXPECT_FALSE(decode(R"([1,2])", s).ok());  // not an object
}

struct Point {
    std::array<double, 3> at{};
    template <class V> void fields(V& v) { v("at", at); }
};

TEST(JsonRead, FixedLengthLists) {
    struct Case {
        const char* json;
        std::array<double, 3> want;
        bool ok;
    };
    const Case cases[] = {
        {R"({"at":[1,2,3]})", {1, 2, 3}, true},   {R"({"at":[1.5]})", {1.5, 0, 0}, true},
        {R"({"at":[1,2,3,4]})", {1, 2, 3}, true}, {R"({"at":[]})", {0, 0, 0}, true},
        {R"({"at":null})", {7, 8, 9}, true},      {R"({"at":"far"})", {7, 8, 9}, false},
    };
    for (const auto& c : cases) {
        Point p;
        // Values unlike zero tell an untouched array from a cleared one: [1.5] gives 1.5, 0, 0, a
        // fourth element is ignored, and null or a wrong type leaves 7, 8, 9, though only the
        // wrong type is an error.
        p.at = {7, 8, 9};
        EXPECT_EQ(decode(c.json, p).ok(), c.ok) << c.json;
        EXPECT_EQ(p.at, c.want) << c.json;
    }
    EXPECT_EQ(*encode(Point{}), R"({"at":[0,0,0]})");
}

}  // namespace
}  // namespace tessary::json
