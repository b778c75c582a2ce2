#include "research/source_policy.h"

#include <gtest/gtest.h>

#include <span>

#include "research/robots.h"

namespace tessary {
namespace {

TEST(DomainAllowed, DenialFirstThenTheAllowLists) {
    struct Case {
        const char* host;
        std::vector<std::string> allowed, denied, additional;
        bool expected;
    };
    const Case cases[] = {
        {"example.org", {}, {}, {}, true},
        {"Docs.Example.org:8443", {}, {" example.ORG "}, {}, false},
        {"badexample.org", {}, {"example.org"}, {}, true},          // no dot before the entry
        {"example.org", {"example.org"}, {"example.org"}, {}, false},  // denial wins
        {"api.example.org", {"example.org"}, {}, {}, true},
        {"example.com", {"example.org"}, {}, {}, false},
        {"example.com", {}, {}, {"example.org"}, false},              // configured list restricts
        {"sub.example.org", {}, {}, {"example.org"}, true},
        {"example.com", {"example.org"}, {}, {"example.com"}, true},
        // hosts and entries compare in one form, whatever their spelling
        {"2130706433", {}, {"127.0.0.1"}, {}, false},
        {"0x7f000001:8080", {}, {"127.0.0.1"}, {}, false},
        {"127.1", {}, {"127.0.0.1"}, {}, false},
        {"127.0.0.1.", {}, {"127.0.0.1"}, {}, false},
        {"[::ffff:127.0.0.1]:80", {}, {"127.0.0.1"}, {}, false},
        {"::ffff:7f00:1", {}, {"127.0.0.1"}, {}, false},
        {"127.0.0.1", {}, {"0177.1"}, {}, false},
        {"127.0.0.1", {}, {"[::ffff:127.0.0.1]"}, {}, false},
        {"[0::1]", {}, {"::1"}, {}, false},
        {"example.com.", {}, {"example.com"}, {}, false},
        {"www.EXAMPLE.com..", {}, {"Example.COM."}, {}, false},
        {"example.org", {"Example.ORG."}, {}, {}, true},
        {"127.0.0.2", {}, {"127.0.0.1"}, {}, true},
    };
    for (const auto& c : cases) {
        ResearchSourcePolicy policy;
        policy.allowed_domains = c.allowed;
        policy.denied_domains = c.denied;
        EXPECT_EQ(domainAllowed(c.host, c.additional, policy), c.expected) << c.host;
    }
}

TEST(RobotsVerdict, GroupsAndDisallowLines) {
    const std::string agent = "ZELK-Tessary/0.3.0D (+https://example.org)";
    struct Case {
        const char* text;
        const char* path;
        const char* status;
    };
    const Case cases[] = {
        {"User-agent: *\nDisallow: /", "/any", "DENIED"},
        {"User-agent: *\nDisallow:", "/any", "ALLOWED"},
        {"User-agent: OtherBot\nDisallow: /", "/any", "ALLOWED"},
        {"User-agent: *\nUser-agent: zelk-tessary\nDisallow: /private", "/private/x", "DENIED"},
        {"User-agent: *\nUser-agent: OtherBot\nDisallow: /", "/", "ALLOWED"},   // only the last line counts
        {"user-agent: * # everyone\r\ndisallow: /a # no\r\n", "/a/b", "DENIED"},
        {"User-agent: *\nDisallow: /A", "/a", "ALLOWED"},                       // paths compare case-sensitively
        {"User-agent: *\nAllow: /\nDisallow: /x", "/x", "DENIED"},               // allow is ignored
        {"User-agent:\nDisallow: /", "/", "DENIED"},                             // an empty agent matches
        {"garbage without colons\n\n", "/", "ALLOWED"},
        // the path is compared as it will be requested: dot segments and escapes unresolved
        {"User-agent: *\nDisallow: /site/private/", "/site/public/../private/secret.html", "ALLOWED"},
        {"User-agent: *\nDisallow: /site/paren(", "/site/paren(1).html", "DENIED"},
        {"User-agent: *\nDisallow: /~user/", "/%7Euser/", "ALLOWED"},
    };
    for (const auto& c : cases) EXPECT_EQ(robotsVerdict(c.text, agent, c.path).status, c.status) << c.text;
}

// One robots.txt case with the verdict of each reading: the prefix rule (robotsVerdict, which
// sees the path without the query), RFC 9309, and the combined verdict robotsAllowed gives.
struct ReadingsCase {
    const char* agent;
    const char* text;
    const char* target;
    bool prefixAllows;
    bool rfcAllows;
    const char* combined;
};

void expectReadings(std::span<const ReadingsCase> cases) {
    for (const auto& c : cases) {
        const std::string_view target = c.target;
        const std::string where = std::string(c.agent) + " | " + c.text + " | " + c.target;
        EXPECT_EQ(robotsVerdict(c.text, c.agent, target.substr(0, target.find('?'))).allowed, c.prefixAllows) << where;
        EXPECT_EQ(rfc9309Allows(c.text, c.agent, target), c.rfcAllows) << where;
        EXPECT_EQ(combinedRobotsVerdict(c.text, c.agent, target).status, c.combined) << where;
    }
}

constexpr const char* ourAgent = "ZELK-Tessary/0.3.0D (+https://example.org)";

// The examples of RFC 9309: escapes and special characters (2.2.2, 2.2.3), groups and the
// longest match (2.2.1, 2.2.2), and the files of section 5.
TEST(CombinedRobotsVerdict, Rfc9309Examples) {
    const char* example5_1 =
        "User-Agent: *\nDisallow: *.gif$\nDisallow: /example/\nAllow: /publications/\n\n"
        "User-Agent: foobot\nDisallow:/\nAllow:/example/page.html\nAllow:/example/allowed.gif\n\n"
        "User-Agent: barbot\nUser-Agent: bazbot\nDisallow: /example/page.html\n\nUser-Agent: quxbot\n\nEOF\n";
    const char* example5_2 = "User-Agent: foobot\nAllow: /example/page/\nDisallow: /example/page/disallowed.gif\n";
    const ReadingsCase cases[] = {
        // 2.2.2: both sides in one encoding
        {ourAgent, "User-agent: *\nDisallow: /foo/bar?baz=quz", "/foo/bar?baz=quz", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /foo/bar?baz=https%3A%2F%2Ffoo.bar", "/foo/bar?baz=https%3A%2F%2Ffoo.bar",
         true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /foo/bar/\xE3\x83\x84", "/foo/bar/%E3%83%84", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /foo/bar/%E3%83%84", "/foo/bar/%e3%83%84", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /foo/bar/%62%61%7A", "/foo/bar/baz", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /foo/bar/baz", "/foo/bar/%62%61%7A", true, false, "DENIED"},
        // 2.2.3: "$", "*", "#", and special characters matched verbatim through their escapes
        {ourAgent, "User-agent: *\nDisallow: /this/path/exactly$", "/this/path/exactly", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /this/path/exactly$", "/this/path/exactly/more", true, true, "ALLOWED"},
        {ourAgent, "User-agent: *\nDisallow: /this/*/exactly", "/this/is/exactly", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /path/file-with-a-%2A.html", "/path/file-with-a-*.html", true, false,
         "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /path/foo-%24", "/path/foo-$", true, false, "DENIED"},
        {ourAgent, "User-agent: * # comment in line\n# comment on its own line\nDisallow: /x # no", "/x", false, false,
         "DENIED"},
        // 2.2.1: the product token, case-insensitively; groups naming it merge; they beat "*"
        {"ExampleBot/0.1 (+https://www.example.com/bot.html)", "User-agent: examplebot\nDisallow: /", "/", false, false,
         "DENIED"},
        {"ExampleBot/0.1",
         "User-agent: ExampleBot\nDisallow: /foo\nDisallow: /bar\n\n"
         "User-agent: ExampleBot\nDisallow: /baz",
         "/baz", false, false, "DENIED"},
        {"ExampleBot/0.1", "User-agent: *\nDisallow: /\n\nUser-agent: ExampleBot\nAllow: /", "/x", false, true, "DENIED"},
        // 2.2.2: the longest match decides, allow wins a tie; the combined verdict still refuses
        {ourAgent, "User-agent: *\nDisallow: /\nAllow: /public/", "/public/a", false, true, "DENIED"},
        {ourAgent, "User-agent: *\nAllow: /page\nDisallow: /page", "/page", false, true, "DENIED"},
        // 5.1
        {"foobot/1.0", example5_1, "/example/page.html", false, true, "DENIED"},
        {"foobot/1.0", example5_1, "/example/allowed.gif", false, true, "DENIED"},
        {"foobot/1.0", example5_1, "/other", false, false, "DENIED"},
        {"barbot", example5_1, "/example/page.html", false, false, "DENIED"},
        {"bazbot", example5_1, "/example/page.html", false, false, "DENIED"},
        {"quxbot", example5_1, "/example/x", false, true, "DENIED"},
        {"quxbot", example5_1, "/a.gif", true, true, "ALLOWED"},
        {"OtherBot/2.0", example5_1, "/a.gif", true, false, "DENIED"},
        {"OtherBot/2.0", example5_1, "/publications/a.gif", true, true, "ALLOWED"},
        {"OtherBot/2.0", example5_1, "/example/x", false, false, "DENIED"},
        // 5.2
        {"foobot", example5_2, "/example/page/", true, true, "ALLOWED"},
        {"foobot", example5_2, "/example/page/disallowed.gif", false, false, "DENIED"},
    };
    expectReadings(cases);
}

// Paths the prefix rule let through although robots.txt refuses them, and how the RFC reading
// parses groups and lines.
TEST(CombinedRobotsVerdict, WhatThePrefixRuleMissed) {
    const ReadingsCase cases[] = {
        {ourAgent, "User-agent: *\nDisallow: /*.pdf$", "/docs/manual.pdf", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /*.pdf$", "/docs/manual.pdf?page=2", true, true, "ALLOWED"},
        {ourAgent, "User-agent: *\nDisallow: /fish*.php", "/fishheads/catfish.php", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /fish*.php", "/fishheads/catfish.html", true, true, "ALLOWED"},
        {ourAgent, "User-agent: *\nDisallow: /*?", "/page.html?session=1", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /*?", "/page.html", true, true, "ALLOWED"},
        {ourAgent, "User-agent: *\nDisallow: /end$", "/end", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nDisallow: /end$", "/endless", true, true, "ALLOWED"},
        {ourAgent, "User-agent: *\nUser-agent: OtherBot\nDisallow: /shared/", "/shared/page.html", true, false, "DENIED"},
        // a group runs on over blank and unknown lines between its user-agent lines
        {ourAgent, "User-agent: *\n\nUser-agent: OtherBot\n\nDisallow: /s", "/s", true, false, "DENIED"},
        {ourAgent, "User-agent: *\nCrawl-delay: 5\nUser-agent: OtherBot\nDisallow: /s", "/s", true, false, "DENIED"},
        // a product token is not a part of the agent; the version after it does not count
        {ourAgent, "User-agent: ZELK\nDisallow: /", "/", false, true, "DENIED"},
        {ourAgent, "User-agent: zelk-tessary/9.9\nDisallow: /", "/", true, false, "DENIED"},
        // line ends, a byte order mark, rules before any group, empty values
        {ourAgent, "User-agent: *\rDisallow: /s", "/s", true, false, "DENIED"},
        {ourAgent, "\xEF\xBB\xBFUser-agent: *\nDisallow: /s", "/s", true, false, "DENIED"},
        {ourAgent, "Disallow: /s\nUser-agent: *\nAllow: /", "/s", true, true, "ALLOWED"},
        {ourAgent, "User-agent: *\nDisallow:\nAllow:", "/", true, true, "ALLOWED"},
        // a "%" that begins no escape is the character itself
        {ourAgent, "User-agent: *\nDisallow: /100%25", "/100%", true, false, "DENIED"},
    };
    expectReadings(cases);
}

}  // namespace
}  // namespace tessary
