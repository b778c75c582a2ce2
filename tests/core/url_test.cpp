#include "core/url.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(ParseURL, PartsAndWrittenForm) {
    struct Case {
        std::string in;
        bool ok;
        std::string host, hostname, path, rawQuery, text;
    };
    const Case cases[] = {
        {"https://user@Example.com:8443/a%20b?x=1&y=%2F#frag", true, "Example.com:8443", "Example.com", "/a b",
         "x=1&y=%2F", "https://user@Example.com:8443/a%20b?x=1&y=%2F#frag"},
        {"http://[::1]:80/", true, "[::1]:80", "::1", "/", "", "http://[::1]:80/"},
        {"http://h?", true, "h", "h", "", "", "http://h"},
        {"/just/path?q", true, "", "", "/just/path", "q", "/just/path?q"},
        {"mailto:a@b?subject=x", true, "", "", "", "subject=x", "mailto:a@b?subject=x"},
        {"http://h:x/", false, "", "", "", "", ""},
        {"http://h/%zz", false, "", "", "", "", ""},
        {"http://h/\x01", false, "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        auto u = parseURL(c.in);
        ASSERT_EQ(u.has_value(), c.ok) << c.in;
        if (!u) continue;
        EXPECT_EQ(u->host, c.host) << c.in;
        EXPECT_EQ(u->hostname(), c.hostname) << c.in;
        EXPECT_EQ(u->path, c.path) << c.in;
        EXPECT_EQ(u->rawQuery, c.rawQuery) << c.in;
        EXPECT_EQ(u->text(), c.text) << c.in;
    }
}

TEST(Query, DecodesAndEncodesFormComponents) {
    EXPECT_EQ(queryUnescape("a+b%26c%c3%A9"), std::optional<std::string>("a b&c\xc3\xa9"));
    EXPECT_EQ(queryUnescape("bad%2"), std::nullopt);
    EXPECT_EQ(queryUnescape("bad%g1"), std::nullopt);
    auto pairs = parseQuery("a=1&&b&c=x=y&d%zz=1&e;f=2&g=h;i&=v");
    EXPECT_EQ(pairs, (std::vector<QueryPair>{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"g", "h;i"}, {"", "v"}}));
    EXPECT_EQ(encodeQuery({{"a b", "c&d"}, {"~x-_.", "é/"}}), "a+b=c%26d&~x-_.=%C3%A9%2F");
}

}  // namespace
}  // namespace tessary
