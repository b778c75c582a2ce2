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

TEST(CanonicalHost, EverySpellingOfAHostGivesOneForm) {
    struct Case {
        const char* in;
        const char* canonical;
    };
    const Case cases[] = {
        {"Example.ORG", "example.org"},
        {"example.org.", "example.org"},
        {"example.org..", "example.org"},
        // IPv4 in every spelling browsers read
        {"127.0.0.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"0X7F000001", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"127.0.0.1.", "127.0.0.1"},
        {"0x0000007f.0.0.000001", "127.0.0.1"},
        {"0x", "0.0.0.0"},
        {"0", "0.0.0.0"},
        {"4294967295", "255.255.255.255"},
        // not IPv4: stays a name
        {"4294967296", "4294967296"},
        {"256.0.0.1", "256.0.0.1"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"09.0.0.1", "09.0.0.1"},
        {"1..1", "1..1"},
        {"0x7g.0.0.1", "0x7g.0.0.1"},
        {"127.0.0.1.example", "127.0.0.1.example"},
        // international names as the HTTP client converts them before it connects
        {"127\u30020\u30020\u30021", "127.0.0.1"},
        {"127\uFF0E0\uFF0E0\uFF0E1", "127.0.0.1"},
        {"\u24DBocalhost", "localhost"},
        {"B\u00FCcher.example", "xn--bcher-kva.example"},
        // IPv6, with or without brackets; IPv4-mapped ones are their IPv4 address
        {"[::ffff:127.0.0.1]", "127.0.0.1"},
        {"::FFFF:7F00:1", "127.0.0.1"},
        {"[0:0:0:0:0:ffff:7f00:0001]", "127.0.0.1"},
        {"[::1]", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"[2001:DB8:0:0:1:0:0:1]", "2001:db8::1:0:0:1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:2:3:4:5:6::7", "1:2:3:4:5:6:0:7"},
        {"::", "::"},
        {"[::127.0.0.1]", "::7f00:1"},
        {"[1::2::3]", "[1::2::3]"},
        {"[::ffff:127.0.0.01]", "[::ffff:127.0.0.01]"},
        {"[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7:8:9]"},
        {"[fe80::1%eth0]", "[fe80::1%eth0]"},
        {"[example.org]", "[example.org]"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonicalHost(c.in), c.canonical) << c.in;
        EXPECT_EQ(canonicalHost(canonicalHost(c.in)), c.canonical) << c.in << ": twice is once";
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
