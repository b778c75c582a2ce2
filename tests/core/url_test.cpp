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
        // paths are written as they were read whenever that is a valid encoding
        {"http://h/a%2Fb", true, "h", "h", "/a/b", "", "http://h/a%2Fb"},
        {"http://h/wiki/Foo_(bar)", true, "h", "h", "/wiki/Foo_(bar)", "", "http://h/wiki/Foo_(bar)"},
        {"http://h/%7Euser/%7e", true, "h", "h", "/~user/~", "", "http://h/%7Euser/%7e"},
        {"http://h/site/public/../private/./x", true, "h", "h", "/site/public/../private/./x", "",
         "http://h/site/public/../private/./x"},
        {"http://h/%41 b/\xc3\xa9[x]", true, "h", "h", "/A b/\xc3\xa9[x]", "", "http://h/A%20b/%C3%A9%5Bx%5D"},
        // a path that begins with "//" never reads back as an authority
        {"http:/%2F127.0.0.1:8999/x", true, "", "", "//127.0.0.1:8999/x", "", "http:/%2F127.0.0.1:8999/x"},
        {"http:/%2F127.0.0.1:8999/x y", true, "", "", "//127.0.0.1:8999/x y", "", "http:%2F/127.0.0.1:8999/x%20y"},
        {"http:////127.0.0.1/x", true, "", "", "//127.0.0.1/x", "", "http:////127.0.0.1/x"},
        {"/%2Fevil.example/v1 x", true, "", "", "//evil.example/v1 x", "", "%2F/evil.example/v1%20x"},
        {"///", true, "", "", "///", "", "%2F//"},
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

TEST(ParseURL, WrittenTextKeepsItsHostAndItsText) {
    const std::string inputs[] = {
        "http:/%2F127.0.0.1:8999/x", "http:/%2F127.0.0.1:8999/x y", "http:////h/x", "http:///%2F/h", "/%2Fh/x y",
        "//h/x y", "///h", "%2F/h", "http://h//x", "http://u@/x", "mailto:/%2Fh", "http:%2F/h/x", "a:b/c",
        "http://h/a%2Fb", "http://h/%7e%41(x)", "http://h/site/./public/../x",
    };
    for (const auto& in : inputs) {
        auto u = parseURL(in);
        ASSERT_TRUE(u) << in;
        auto again = parseURL(u->text());
        ASSERT_TRUE(again) << in << " -> " << u->text();
        EXPECT_EQ(again->host, u->host) << in << " -> " << u->text();
        EXPECT_EQ(again->text(), u->text()) << in;
    }
}

TEST(ParseURL, APathSetByHandIsEscapedOnce) {
    URL u;
    u.scheme = "http";
    u.omitHost = true;
    u.path = "//h/p";
    EXPECT_EQ(u.text(), "http:%2F/h/p") << "the path must not become the authority h";

    auto parsed = parseURL("http://h/a%2Fb");
    ASSERT_TRUE(parsed);
    parsed->path = "/c d";
    EXPECT_EQ(parsed->text(), "http://h/c%20d") << "the path as written no longer encodes the path";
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
