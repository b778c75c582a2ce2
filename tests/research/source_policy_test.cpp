#include "research/source_policy.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessary
