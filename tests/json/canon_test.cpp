/*
 * Tests the canonical JSON writer, which gives a value the same written form whatever order its
 * members were declared or parsed in. Small records with a fields() method, plain containers,
 * scalars and parsed values go through canon::JSON, and the result is compared byte for byte. Two
 * rules run through the cases: object keys are sorted at each level, and absent or malformed
 * content is written differently in a record than on its own.
 */
#include "json/canon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

using json::Value;

// Declared with schema first, while the expected output starts with kind; the difference shows the
// sorting.
struct Body {
    std::string schema, node_id;
    std::uint64_t sequence = 0;
    std::string timestamp, kind;
    Value payload;
    template <class V> void fields(V& v) {
        v("schema", schema);
        v("node_id", node_id);
        v("sequence", sequence);
        v("timestamp", timestamp);
        v("kind", kind);
        v("payload", payload);
    }
};

TEST(Canon, WorkedExample) {
    Body body{"ZELK_TESSARY_REPORT_V1", "node-1", 7, "2026-12-14T09:46:54.1234567Z", "PROJECT_PHASE",
              *json::parse(R"({"status":"RUNNING","phase":"COLLECTING","project_id":"p1","message":"a<b & c"})")};
    EXPECT_EQ(*canon::JSON(body),
              R"({"kind":"PROJECT_PHASE","node_id":"node-1","payload":{"message":"a\u003cb \u0026 c","phase":"COLLECTING",)"
              R"("project_id":"p1","status":"RUNNING"},"schema":"ZELK_TESSARY_REPORT_V1","sequence":7,)"
              R"("timestamp":"2026-12-14T09:46:54.1234567Z"})");
}

struct Holder {
    std::optional<std::vector<std::string>> list;
    std::optional<std::map<std::string, std::string>> map;
    std::string text;
    double one = 1.0;
    std::uint64_t max = UINT64_MAX;
    template <class V> void fields(V& v) {
        v("list", list);
        v("map", map);
        v("text", text);
        v("one", one);
        v("max", max);
    }
};

TEST(Canon, GenericValuesAndRecordsDiffer) {
    using Map = std::map<std::string, std::string>;
    using List = std::vector<std::string>;
    EXPECT_EQ(*canon::JSON(Map{}), "{}");
    EXPECT_EQ(*canon::JSON(List{}), "[]");
    EXPECT_EQ(*canon::JSON(std::optional<Map>{}), "{}");
    EXPECT_EQ(*canon::JSON(std::optional<List>{}), "[]");
    EXPECT_EQ(*canon::JSON(Value()), "null");
    EXPECT_EQ(*canon::JSON(nullptr), "null");

    Holder h;
    h.text = "a\xFF";
    EXPECT_EQ(*canon::JSON(h),
              "{\"list\":null,\"map\":null,\"max\":18446744073709551615,\"one\":1,\"text\":\"a\xEF\xBF\xBD\"}");
    EXPECT_EQ(*canon::JSON(std::string("a\xFF")), R"("a\ufffd")");
}

// The bytes compared are those before escaping: < is 3C and = is 3D, so a< comes first, although
// its written form has a backslash, 5C, in that place. é starts with C3 and follows z. Of the
// duplicate a, the last value, 2, remains.
TEST(Canon, KeyOrderIsByRawBytes) {
    std::map<std::string, Value> m{{"a=", 1.5 > 1 ? Value("x") : Value()}, {"a<", Value("y")}, {"B", Value(true)},
                                   {"a", Value::number("1")}};
    EXPECT_EQ(*canon::JSON(m), R"({"B":true,"a":1,"a\u003c":"y","a=":"x"})");
    auto nested = json::parse(R"({"z":{"b":[{"y":1,"x":2}],"a":null},"é":0,"e":0,"a":1,"a":2})");
    EXPECT_EQ(*canon::JSON(*nested), "{\"a\":2,\"e\":0,\"z\":{\"a\":null,\"b\":[{\"x\":2,\"y\":1}]},\"\xC3\xA9\":0}");
}

TEST(Canon, TextsAndNumbers) {
    EXPECT_EQ(*canon::JSON(std::string("\t\x01\xC3\xA9/")), "\"\\t\\u0001\xC3\xA9/\"");
    struct Case { double in; const char* out; };
    for (const auto& c : {Case{0.1, "0.1"}, Case{1e21, "1e+21"}, Case{0.000001, "0.000001"},
                          Case{0.0000001, "1e-7"}, Case{100, "100"}, Case{-0.0, "-0"}}) {
        EXPECT_EQ(*canon::JSON(c.in), c.out);
    }
    EXPECT_EQ(*canon::JSON(static_cast<std::int8_t>(-5)), "-5");
    EXPECT_EQ(*canon::JSON(static_cast<std::uint8_t>(65)), "65");
    EXPECT_EQ(*canon::JSON(UINT64_MAX), "18446744073709551615");
    // Parsed numbers keep their spelling, while a double is formatted anew: 1.0 stays 1.0 here,
    // but the double 1.0 in Holder is written 1.
    EXPECT_EQ(*canon::JSON(*json::parse("[1.0,1E3,-0]")), "[1.0,1E3,-0]");
    EXPECT_FALSE(canon::JSON(std::nan("")).ok());
    EXPECT_FALSE(canon::JSON(std::vector<double>{1, HUGE_VAL}).ok());
}

// by_name is declared last and written first; the list inside it keeps its order 2, 1.
struct Outer {
    std::vector<Holder> items{Holder{}};
    std::map<std::string, std::vector<int>> byName{{"k", {2, 1}}};
    template <class V> void fields(V& v) {
        v("items", items);
        v("by_name", byName);
    }
};

TEST(Canon, NestedRecordsAreSortedToo) {
    EXPECT_EQ(*canon::JSON(Outer{}),
              R"({"by_name":{"k":[2,1]},"items":[{"list":null,"map":null,"max":18446744073709551615,"one":1,"text":""}]})");
}

}  // namespace
}  // namespace tessary
