/*
 * Captures pages from a local fake web site and checks the evidence record, the files written and
 * the requests sent. CaptureFixture ties the site, an App and a project together: a test sets
 * pages and policy, captures, and then inspects the result, the evidence directory and the site's
 * request log. Because files, policy and log build up in a fixture, the table-driven capture tests
 * make a new one for each case. The checks on robots.txt and licence detection call their
 * functions directly, and the last test covers what a discovered candidate adds to a captured
 * record.
 */
#include "research/capture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "json/record.h"
#include "research/source_policy.h"
#include "support/fake_site.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using test::FakePage;

// A site, an App whose home is a temporary directory, and a project that respects robots.txt.
struct CaptureFixture {
    CaptureFixture() {
        // Named but not created here, so a test can tell from its absence that a refused capture
        // wrote nothing.
        app.home = dir.str("home");
        app.client = std::make_unique<HttpClient>(std::chrono::seconds(10));
        app.config.user_agent = "TessaryTest/1.0 (+https://example.test)";
        project.id = "proj-1";
        // Captures therefore ask for /robots.txt first. A test that sets no such page gets a 404,
        // which counts as permission.
        project.source_policy.respect_robots = true;
    }
    Result<sourceCapture> capture(const std::string& path) {
        return captureSource(Context::background(), app, site.url(path), project);
    }
    // Mirrors the layout the capture uses. It is worked out on each call, so it follows later
    // changes to the project id.
    std::string evidenceDir() const { return app.home + "/evidence/" + project.id; }

    // Members are destroyed in reverse order, so the directory outlives the app and the site.
    test::TempDir dir;
    test::FakeSite site;
    App app;
    ResearchProject project;
};

TEST(CaptureSource, HTMLPageBecomesEvidenceWithItsFiles) {
    CaptureFixture f;
    // The title has outer blanks and an entity, the script must vanish from the text, and the
    // paragraph carries a licence phrase.
    const std::string body =
        "<!DOCTYPE html><html><head><title> Fin &amp; Plate </title><script>var x;</script></head>"
        "<body><p>Released under the MIT License.</p></body></html>";
    // The redirect separates the two addresses in the record: source_url stays what was asked for,
    // and canonical_url is where the redirect led.
    f.site.page("/old", {302, "", "text/plain", {}, "/doc/page"});
    f.site.page("/doc/page", {200, body, "text/html; charset=utf-8"});

    auto got = f.capture("/old");
    ASSERT_TRUE(got.ok()) << got.error().message();
    const EvidenceRecord& e = got->evidence;
    EXPECT_EQ(e.project_id, "proj-1");
    EXPECT_EQ(e.source_url, f.site.url("/old"));
    EXPECT_EQ(e.canonical_url, f.site.url("/doc/page"));
    EXPECT_EQ(e.title, "Fin & Plate");
    EXPECT_EQ(e.mime_type, "text/html");
    EXPECT_EQ(e.source_type, "WEB");
    // This hash covers the raw body and the semantic one the extracted text, so a change in the
    // markup alone alters just this one.
    EXPECT_EQ(e.content_sha256, shaHex(body));
    EXPECT_EQ(got->text, "Fin & Plate Released under the MIT License.");
    EXPECT_EQ(e.semantic_sha256, shaHex(got->text));
    // The text is shorter than excerptLimit, so the excerpt is the whole of it.
    EXPECT_EQ(e.excerpt, got->text);
    EXPECT_EQ(e.robots_status, "ALLOWED") << "robots.txt answered 404";
    EXPECT_EQ(e.license, "MIT LICENSE");
    EXPECT_EQ(e.license_status, "ELIGIBLE");
    EXPECT_DOUBLE_EQ(e.trust_score, 0.65);
    EXPECT_EQ(e.status, "EVIDENCE_CAPTURED");
    // The capture leaves the id empty; whoever needs one has to assign it.
    EXPECT_TRUE(e.id.empty());
    EXPECT_FALSE(e.captured_at.empty());

    // The file is named after the hash of the body, although it holds the extracted text. The same
    // body captured again for the same project gets the same path.
    const std::string textPath = f.evidenceDir() + "/" + e.content_sha256 + ".txt";
    EXPECT_EQ(got->path, textPath);
    EXPECT_EQ(*readFile(textPath), got->text);
    // The record lies beside the text as indented JSON and must match the returned record exactly.
    EXPECT_EQ(*readFile(textPath + ".json"), *json::encodeIndented(e));
    // Evidence is for its owner alone: mode 0700 on the directory and 0600 on both files.
    EXPECT_EQ(fileMode(f.evidenceDir()), 0700);
    EXPECT_EQ(fileMode(textPath), 0600);
    EXPECT_EQ(fileMode(textPath + ".json"), 0600);

    // The last request is the one for the redirect's target, so this also shows that the headers
    // are sent again after a redirect.
    auto page = f.site.server.requests().back();
    EXPECT_EQ(page.header("User-Agent"), f.app.config.user_agent);
    EXPECT_EQ(page.header("Accept"),
              "text/html,application/xhtml+xml,application/json,text/plain,application/xml;q=0.9,*/*;q=0.5");
    // One fetch covers the whole capture, redirect on the same host included.
    EXPECT_EQ(f.site.hits("/robots.txt"), 1u);
}

TEST(CaptureSource, MediaTypeDecidesOrTheBodyDoes) {
    struct Case {
        const char* name;
        FakePage page;
        // In title, "HOST" stands for the site's address, which the loop puts in.
        std::string title, text, mime, type;
    };
    // The markup inside the string must survive, since JSON is stored as it came and not stripped
    // of tags.
    const std::string json = R"({"a":"<b>x</b>"})";
    // A doctype or an early <html overrides the declared type, but mime_type still records what
    // was sent. With 500 blanks in front, <html starts just past the part examined, so the body
    // stays text, blanks included. "Text/HTML ; q=1" is cut at the semicolon to "Text/HTML ",
    // which does not count as text/html, so its tags stay.
    const Case cases[] = {
        {"json is data, titled by host and path", {200, json, "application/json"}, "HOST/data/set.json", json,
         "application/json", "DATA"},
        {"a doctype after blanks is HTML whatever the type", {200, " \n<!doctype html><p>hi</p>", "text/plain"},
         "HOST/data/set.json", "hi", "text/plain", "WEB"},
        {"<html in the first 500 bytes", {200, "<?xml?>\n<HTML><p>x</p></HTML>", "application/xml"}, "HOST/data/set.json", "x",
         "application/xml", "WEB"},
        {"<html after 500 bytes is text", {200, std::string(500, ' ') + "<html>", "application/xml"},
         "HOST/data/set.json", std::string(500, ' ') + "<html>", "application/xml", "WEB"},
        {"media type kept as sent", {200, "<p>t</p>", "Text/HTML ; q=1"}, "HOST/data/set.json", "<p>t</p>", "Text/HTML ",
         "WEB"},
    };
    for (const auto& c : cases) {
        CaptureFixture f;
        f.site.page("/data/set.json", c.page);
        auto got = f.capture("/data/set.json");
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        std::string title = c.title;
        title.replace(0, 4, "127.0.0.1");
        EXPECT_EQ(got->evidence.title, title) << c.name;
        EXPECT_EQ(got->text, c.text) << c.name;
        EXPECT_EQ(got->evidence.mime_type, c.mime) << c.name;
        EXPECT_EQ(got->evidence.source_type, c.type) << c.name;
    }
}

TEST(CaptureSource, RefusalsAndFailuresInTheirOrder) {
    struct Case {
        const char* name;
        std::string url;  // "SITE" stands for the fake site's address, "PORT" for its port
        // May be empty, in which case the fixture is used as it stands.
        std::function<void(CaptureFixture&)> setup;
        // Empty where the capture must fail but the wording of the message is left open.
        std::string error;
        // True for refusals that have to come before even robots.txt is requested.
        bool sendsNothing = false;
    };
    const auto denyLoopback = [](CaptureFixture& f) { f.project.source_policy.denied_domains = {"127.0.0.1"}; };
    const Case cases[] = {
        {"unparsable", "http://exa mple.org/", {}, "parse \"http://exa mple.org/\": invalid URL", true},
        {"other scheme", "ftp://127.0.0.1/x", {}, "unsupported source scheme", true},
        {"a path that reads like a host", "http:/%2F127.0.0.1:PORT/p", denyLoopback, "source URL has no host", true},
        {"an empty authority", "http:////127.0.0.1:PORT/p", denyLoopback, "source URL has no host", true},
        {"a port without a host", "http://:PORT/p", {}, "source URL has no host", true},
        {"no authority at all", "https:p", {}, "source URL has no host", true},
        {"denied domain", "SITE/p", [](CaptureFixture& f) { f.project.source_policy.denied_domains = {"127.1"}; },
         "source domain is not allowed", true},
        {"outside the allow list", "SITE/p",
         [](CaptureFixture& f) { f.app.config.additional_allowed_domains = {"example.org"}; },
         "source domain is not allowed", true},
        {"robots denies", "SITE/p",
         [](CaptureFixture& f) { f.site.page("/robots.txt", {200, "User-agent: *\nDisallow: /", "text/plain"}); },
         "robots policy blocked source: DENIED"},
        {"robots refuses a wildcard path", "SITE/docs/manual.pdf",
         [](CaptureFixture& f) {
             f.site.page("/robots.txt", {200, "User-agent: *\nDisallow: /*.pdf$", "text/plain"});
             // The page exists, so it is the rule that stops the capture and not a 404. The rule
             // needs both the * wildcard and the $ end anchor to be understood.
             f.site.page("/docs/manual.pdf", {200, "%PDF-1.4", "application/pdf"});
         },
         "robots policy blocked source: DENIED"},
        {"robots refuses any query", "SITE/p?session=1",
         [](CaptureFixture& f) { f.site.page("/robots.txt", {200, "User-agent: *\nDisallow: /*?", "text/plain"}); },
         "robots policy blocked source: DENIED"},
        {"robots unavailable", "SITE/p", [](CaptureFixture& f) { f.site.page("/robots.txt", {500, "", "text/plain"}); },
         "robots policy blocked source: UNAVAILABLE"},
        {"robots forbidden", "SITE/p", [](CaptureFixture& f) { f.site.page("/robots.txt", {403, "", "text/plain"}); },
         "robots policy blocked source: UNAVAILABLE"},
        {"missing page", "SITE/gone", {}, "source HTTP 404"},
        {"one byte over the budget", "SITE/p",
         [](CaptureFixture& f) {
             // 1001 bytes against 1000 is the smallest excess; a body of exactly 1000 bytes is
             // accepted in LimitsAndRobotsChoices.
             f.project.budget.max_bytes = 1000;
             f.site.page("/p", {200, std::string(1001, 'a'), "text/plain"});
         },
         "source exceeds configured byte limit"},
        {"a gzip bomb counts decoded bytes", "SITE/p",
         [](CaptureFixture& f) {
             // Eight MiB of one letter shrink under gzip to far less than this 1 MiB limit, so a
             // count of the bytes received would let them through.
             f.app.config.max_source_bytes = 1 << 20;
             f.site.page("/p", {200, std::string(8 << 20, 'a'), "text/plain"});
         },
         "source exceeds configured byte limit"},
        {"redirect to another scheme", "SITE/p",
         [](CaptureFixture& f) { f.site.page("/p", {302, "", "text/plain", {}, "ftp://127.0.0.1/x"}); }, ""},
        {"project id with a separator", "SITE/p",
         [](CaptureFixture& f) { f.project.id = "../outside"; }, "project id \"../outside\" is not a plain directory name"},
        {"project id ..", "SITE/p", [](CaptureFixture& f) { f.project.id = ".."; },
         "project id \"..\" is not a plain directory name"},
        {"project id with a drive colon", "SITE/p", [](CaptureFixture& f) { f.project.id = "c:x"; },
         "project id \"c:x\" is not a plain directory name"},
        {"empty project id", "SITE/p", [](CaptureFixture& f) { f.project.id = ""; },
         "project id \"\" is not a plain directory name"},
        {"project id with a NUL byte", "SITE/p", [](CaptureFixture& f) { f.project.id = std::string("a\0b", 3); }, ""},
    };
    for (const auto& c : cases) {
        CaptureFixture f;
        // Set before setup, so that a case can replace the page with its own.
        f.site.page("/p", {200, "<p>page</p>"});
        if (c.setup) c.setup(f);
        std::string url = c.url;
        if (url.starts_with("SITE")) url.replace(0, 4, f.site.url(""));
        // Replaces the first "PORT" only; no URL in the table has more than one.
        if (auto port = url.find("PORT"); port != std::string::npos) url.replace(port, 4, std::to_string(f.site.server.port()));
        auto got = captureSource(Context::background(), f.app, url, f.project);
        ASSERT_FALSE(got.ok()) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
        // Holds for late failures too, such as a body over the limit, so directories may be
        // created only once the page has been accepted.
        EXPECT_FALSE(std::filesystem::exists(f.app.home)) << c.name << ": nothing is written";
        if (c.sendsNothing) {
            EXPECT_TRUE(f.site.server.requests().empty()) << c.name << ": nothing is sent";
        }
        if (c.error.starts_with("robots policy blocked")) {
            // The site's log must show nothing but robots.txt, since asking for the page would
            // already break the rule.
            for (const auto& request : f.site.server.requests())
                EXPECT_EQ(request.target, "/robots.txt") << c.name << ": a refused page is never requested";
        }
        EXPECT_FALSE(std::filesystem::exists(f.dir.str("outside"))) << c.name;
    }
}

// Another spelling of a denied address is the same address: nothing is asked of the site. Each
// spelling reaches the site once the denial is lifted, so the refusal is the policy's doing.
// ("127.0.0.1." does not resolve here; the policy's table covers it.)
TEST(CaptureSource, EverySpellingOfADeniedHostIsRefused) {
    const std::string hosts[] = {
        "2130706433", "0x7f000001", "0177.0.0.1", "127.1", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]",
    };
    for (const auto& host : hosts) {
        CaptureFixture f;
        f.site.page("/p", {200, "<p>page</p>"});
        f.project.source_policy.denied_domains = {"127.0.0.1"};
        // The host is inserted as spelled, which a URL taken from the site itself would not allow.
        const std::string url = "http://" + host + ":" + std::to_string(f.site.server.port()) + "/p";
        auto got = captureSource(Context::background(), f.app, url, f.project);
        ASSERT_FALSE(got.ok()) << host;
        EXPECT_EQ(got.error().message(), "source domain is not allowed") << host;
        EXPECT_TRUE(f.site.server.requests().empty()) << host << ": nothing is sent";
        EXPECT_FALSE(std::filesystem::exists(f.app.home)) << host << ": nothing is written";

        f.project.source_policy.denied_domains.clear();
        auto reached = captureSource(Context::background(), f.app, url, f.project);
        ASSERT_TRUE(reached.ok()) << host << ": " << reached.error().message();
        EXPECT_EQ(reached->evidence.source_url, url) << host << ": the record keeps the URL as written";
    }
}

TEST(CaptureSource, APlantedLinkLeadsNoEvidenceOutside) {
    CaptureFixture f;
    f.site.page("/p", {200, "<p>page</p>"});
    // The target has to exist, or the link would dangle and the capture could fail for that reason
    // instead.
    std::filesystem::create_directories(f.dir.str("outside"));
    std::filesystem::create_directories(f.app.home + "/evidence");
    // The link stands exactly where the project's evidence directory would be created.
    std::filesystem::create_directory_symlink(f.dir.str("outside"), f.evidenceDir());
    auto got = f.capture("/p");
    ASSERT_FALSE(got.ok());
    // The page itself is fine, so the link is the sole reason for the failure. It is refused by
    // name and not followed.
    EXPECT_EQ(got.error().message(), "mkdir " + f.evidenceDir() + ": a symbolic link, not a directory");
    EXPECT_TRUE(std::filesystem::is_empty(f.dir.str("outside")));
}

// The page requested is the path as written: escapes are not decoded or added, and dot segments
// are sent, so robots.txt judged the path that is fetched.
TEST(CaptureSource, RequestsThePathAsWritten) {
    // The first two hold dot segments, the third an escaped slash, the fourth bare parentheses and
    // the last an escape that could be decoded.
    const std::string paths[] = {
        "/site/public/../private/secret.html", "/site/./public/page", "/site/enc%2Fslash.html", "/wiki/Foo_(bar)",
        "/%7Euser/",
    };
    for (const auto& path : paths) {
        CaptureFixture f;
        // These rules would match after normalising: the first path resolves to
        // /site/private/secret.html, and %2F decoded gives /site/enc/slash.html. The captures pass
        // only if the rules see the path as written.
        f.site.page("/robots.txt", {200, "User-agent: *\nDisallow: /site/private/\nDisallow: /site/enc/\n", "text/plain"});
        f.site.page(path, {200, "<p>the page as written</p>"});
        auto got = f.capture(path);
        ASSERT_TRUE(got.ok()) << path << ": " << got.error().message();
        EXPECT_EQ(got->evidence.robots_status, "ALLOWED") << path;
        EXPECT_EQ(got->evidence.source_url, f.site.url(path)) << path;
        // The page is requested after robots.txt, so the last entry in the log shows the path as
        // it went over the wire.
        EXPECT_EQ(f.site.server.requests().back().target, path) << path;
    }
}

TEST(CaptureSource, LimitsAndRobotsChoices) {
    CaptureFixture f;
    f.project.budget.max_bytes = 1000;
    // Exactly at the budget, so the limit itself is still allowed.
    f.site.page("/exact", {200, std::string(1000, 'a'), "text/plain"});
    auto exact = f.capture("/exact");
    ASSERT_TRUE(exact.ok()) << exact.error().message();
    EXPECT_EQ(exact->text.size(), 1000u);

    // The budget only lowers a positive configured limit.
    f.app.config.max_source_bytes = 0;
    // The configured limit is 0 here, so the budget of 1000 does not come into play and 5000 bytes
    // pass.
    f.site.page("/big", {200, std::string(5000, 'b'), "text/plain"});
    ASSERT_TRUE(f.capture("/big").ok());

    // Text is cut at 200000 bytes and the excerpt at 2000; the content hash covers the body.
    f.app.config.max_source_bytes = 16 << 20;
    // A budget of 0 does not mean that nothing is allowed: 300000 bytes pass under the configured
    // 16 MiB.
    f.project.budget.max_bytes = 0;
    const std::string large(300000, 'c');
    f.site.page("/large", {200, large, "text/plain"});
    auto cut = f.capture("/large");
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut->text.size(), storedTextLimit);
    EXPECT_EQ(cut->evidence.excerpt.size(), excerptLimit);
    // The hash is taken over all 300000 bytes, so it identifies the full page even though the
    // stored text is cut.
    EXPECT_EQ(cut->evidence.content_sha256, shaHex(large));

    // Without respect for robots nothing asks for robots.txt, however it would answer.
    f.site.page("/robots.txt", {200, "User-agent: *\nDisallow: /", "text/plain"});
    f.project.source_policy.respect_robots = false;
    auto unchecked = f.capture("/exact");
    ASSERT_TRUE(unchecked.ok());
    EXPECT_EQ(unchecked->evidence.robots_status, "NOT_CHECKED");
    // The three are /exact, /big and /large; the second capture of /exact adds none.
    EXPECT_EQ(f.site.hits("/robots.txt"), 3u) << "robots.txt was fetched for each respecting capture";
}

TEST(CaptureSource, BlanksAndCapitalsAroundTheURL) {
    CaptureFixture f;
    f.site.page("/p", {200, "<title>T</title>"});
    std::string url = f.site.url("/p");
    // Turns the leading "http" into "  HTTP". Together with the blank and newline appended below,
    // this tests the trimming and the lower-casing of the scheme, and the record must hold the
    // plain URL.
    url.replace(0, 4, "  HTTP");
    auto got = captureSource(Context::background(), f.app, url + " \n", f.project);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->evidence.source_url, f.site.url("/p"));
}

TEST(CaptureSource, BrokenEncodingsStayReadable) {
    CaptureFixture f;
    // Latin-1 bytes, and an excerpt cut that falls inside a two-byte character.
    const std::string body = "<title>Caf\xe9</title><p>" + std::string(1994, 'a') + "\xc3\xa9 tail</p>";
    f.site.page("/latin1", {200, body, "text/html; charset=iso-8859-1"});
    auto got = f.capture("/latin1");
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The record in memory keeps the raw byte; the replacement happens when it is written as JSON.
    EXPECT_EQ(got->evidence.title, "Caf\xe9");
    EXPECT_EQ(got->evidence.excerpt.size(), excerptLimit);
    auto file = *readFile(got->path + ".json");
    EXPECT_NE(file.find(R"("title": "Caf\ufffd")"), std::string::npos) << file;
    EXPECT_NE(file.find(R"(a\ufffd")"), std::string::npos) << "the broken byte at the cut is replaced";
}

TEST(RobotsAllowed, FetchesTheHostsFileWithOnlyTheUserAgent) {
    test::FakeSite site;
    HttpClient client(std::chrono::seconds(10));
    site.page("/robots.txt", {200, "User-agent: *\nDisallow: /private\n", "text/plain"});
    // The path falls under /private. The query is there to show that it does not end up in the
    // request for robots.txt.
    auto url = *parseURL(site.url("/private/x?q=1"));
    auto verdict = robotsAllowed(Context::background(), client, url, "Agent/1");
    EXPECT_FALSE(verdict.allowed);
    EXPECT_EQ(verdict.status, "DENIED");
    auto request = site.server.requests().back();
    EXPECT_EQ(request.target, "/robots.txt");
    EXPECT_EQ(request.header("User-Agent"), "Agent/1");
    // The robots request must carry no credentials.
    EXPECT_EQ(request.header("Authorization"), "");

    // The word "private" stands in the query alone, so the rule for /private must not match.
    auto open = robotsAllowed(Context::background(), client, *parseURL(site.url("/public?private")), "Agent/1");
    EXPECT_TRUE(open.allowed) << "the query is not part of the path";

    // Only the first 2 MiB count: a rule further down is never read.
    site.page("/robots.txt", {200, std::string(2u << 20, '#') + "\nUser-agent: *\nDisallow: /\n", "text/plain"});
    EXPECT_TRUE(robotsAllowed(Context::background(), client, url, "Agent/1").allowed);

    // Nothing is expected to listen on this port, so the connection fails. An unreachable
    // robots.txt refuses the page, whereas a 404 allows it.
    auto closed = robotsAllowed(Context::background(), client, *parseURL("http://127.0.0.1:9/x"), "Agent/1");
    EXPECT_EQ(closed.status, "UNAVAILABLE");
    EXPECT_FALSE(closed.allowed);
}

// Disallow values are compared with the path as written: a dot segment is never resolved, and
// of the escapes only those of unreserved characters are decoded, as RFC 9309 asks.
TEST(RobotsAllowed, JudgesThePathAsWritten) {
    struct Case {
        const char* disallow;
        const char* path;
        const char* status;
    };
    // A rule matches as a prefix, so "/site/paren(" covers "/site/paren(1).html". The escape %7E
    // is the unreserved ~, so both spellings of that rule match; %28 and %2F are reserved and stay
    // different from ( and /. An empty path is judged as "/".
    const Case cases[] = {
        {"/site/private/", "/site/public/../private/secret.html", "ALLOWED"},
        {"/site/public/..", "/site/public/../private/secret.html", "DENIED"},
        {"/site/paren(", "/site/paren(1).html", "DENIED"},
        {"/wiki/Foo_(", "/wiki/Foo_(bar)", "DENIED"},
        {"/wiki/Foo_%28", "/wiki/Foo_(bar)", "ALLOWED"},
        {"/site/enc%2F", "/site/enc%2Fslash.html", "DENIED"},
        {"/site/enc/", "/site/enc%2Fslash.html", "ALLOWED"},
        {"/%7Euser/", "/%7Euser/x", "DENIED"},
        {"/~user/", "/%7Euser/x", "DENIED"},
        {"/", "", "DENIED"},
    };
    // One site and one client serve all the cases, so each call has to fetch robots.txt again; a
    // verdict kept from an earlier case would show up as a mismatch.
    test::FakeSite site;
    HttpClient client(std::chrono::seconds(10));
    for (const auto& c : cases) {
        site.page("/robots.txt", {200, std::string("User-agent: *\nDisallow: ") + c.disallow + "\n", "text/plain"});
        auto verdict = robotsAllowed(Context::background(), client, *parseURL(site.url(c.path)), "Agent/1");
        EXPECT_EQ(verdict.status, c.status) << c.disallow << " / " << c.path;
    }
}

TEST(DetectLicense, HeaderThenPhrasesInOrder) {
    struct Case {
        HttpHeaders headers;
        std::string text;
        // The licence found, followed by its status.
        DetectedLicense want;
    };
    // A header that is not blank wins and is kept as sent, blanks included; a blank one falls
    // through to the text. Phrases are tried in a fixed order and not by position: the Apache
    // licence is reported although "MIT License" comes first in the text. Case is ignored, and a
    // phrase may match the start of a longer name, as with Attribution-ShareAlike.
    const Case cases[] = {
        {{{"x-license", " CC0-1.0 "}}, "no phrase", {" CC0-1.0 ", "ELIGIBLE"}},
        {{{"x-license", "  "}}, "Public Domain dedication", {"PUBLIC DOMAIN", "ELIGIBLE"}},
        {{}, "MIT License ... Apache License, Version 2.0", {"APACHE LICENSE, VERSION 2.0", "ELIGIBLE"}},
        {{}, "licensed CC-BY 4.0", {"CC-BY", "ELIGIBLE"}},
        {{}, "Creative Commons Attribution-ShareAlike", {"CREATIVE COMMONS ATTRIBUTION", "ELIGIBLE"}},
        {{}, "All rights reserved", {"UNKNOWN", "UNKNOWN"}},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        response.headers = c.headers;
        EXPECT_EQ(detectLicense(response, c.text), c.want) << c.text;
    }
}

TEST(CaptureCandidate, MergesWhatDiscoveryKnew) {
    struct Case {
        const char* name;
        // Fills in what discovery knew before the capture; the URL is already set.
        std::function<void(SourceCandidate&)> candidate;
        std::function<void(EvidenceRecord&)> want;  // applied to the captured record
    };
    const Case cases[] = {
        {"nothing known", [](SourceCandidate&) {}, [](EvidenceRecord&) {}},
        {"title replaces host and path",
         [](SourceCandidate& c) {
             c.title = "Known title";
             c.canonical_url = "http://127.0.0.1/untitled";  // the made-up title has no port
         },
         [](EvidenceRecord& e) { e.title = "Known title"; }},
        {"an empty canonical URL matches any title", [](SourceCandidate& c) { c.title = "Known title"; },
         [](EvidenceRecord& e) { e.title = "Known title"; }},
        {"title whose canonical URL is no prefix stays out",
         [](SourceCandidate& c) {
             c.title = "Known title";
             // The address does not correspond to the made-up title, so the known title is not
             // trusted to belong to this page.
             c.canonical_url = "https://elsewhere.example/";
         },
         [](EvidenceRecord&) {}},
        {"type, date, licence, trust",
         [](SourceCandidate& c) {
             c.source_type = "PAPER";
             c.published_at = "2024-01-02";
             c.license = "CC-BY-4.0";
             c.license_status = "ELIGIBLE";
             // Higher than the captured score, so it replaces it; the next case shows that 0.1
             // does not lower it.
             c.trust_score = 0.9;
         },
         [](EvidenceRecord& e) {
             e.source_type = "PAPER";
             e.published_at = "2024-01-02";
             e.license = "CC-BY-4.0";
             e.license_status = "ELIGIBLE";
             e.trust_score = 0.9;
         }},
        {"lower-case eligible and lower trust change nothing",
         [](SourceCandidate& c) {
             c.license = "MIT";
             // The status has to be "ELIGIBLE" in capitals for the licence to be taken over, so
             // "MIT" is left out here.
             c.license_status = "eligible";
             c.trust_score = 0.1;
         },
         [](EvidenceRecord&) {}},
    };
    for (const auto& c : cases) {
        CaptureFixture f;
        // Without a title element the capture makes one up from host and path, which is the title
        // a candidate may replace.
        f.site.page("/untitled", {200, "<p>no title here</p>"});
        SourceCandidate candidate;
        candidate.url = f.site.url("/untitled");
        c.candidate(candidate);
        auto got = captureCandidate(Context::background(), f.app, f.project, candidate);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
        EvidenceRecord want;
        // The expected record starts from the saved file, which holds the record before the merge.
        // Values such as the capture time therefore match without being fixed in the test.
        ASSERT_TRUE(json::decode(*readFile(got->path + ".json"), want).ok()) << "the file keeps the record as captured";
        // Applies just the changes that the merge should have made.
        c.want(want);
        // Comparing the encoded forms covers every field that goes into the JSON, so an unexpected
        // change elsewhere in the record fails as well.
        EXPECT_EQ(*json::encode(got->evidence), *json::encode(want)) << c.name;
    }
}

}  // namespace
}  // namespace tessary
