/*
 * Checks two lookups over a site directory in a temporary folder: siteFile, which turns a request
 * path into a file's response, and siteSearch, which answers search requests written for several
 * public services. The first test builds a tree of plain files, hidden files and links, then runs
 * a table of paths against it. The search tests share a fixture that copies the demo pages, adds
 * one page on another topic and sends the same query in each service's own parameter style. Its
 * helper cuts page names out of the answers, so one expected list serves for all services.
 */
#include "devplane/site.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/text.h"
#include "devplane/site_search.h"

#include "support/temp_dir.h"

namespace tessary::devplane {
namespace {

TEST(SiteFile, PlainPathsInsideTheDirectoryOnly) {
    test::TempDir dir;
    dir.write("site/robots.txt", "User-agent: *\n");
    dir.write("site/guide.html", "<p>guide</p>");
    dir.write("site/search/github/search/repositories", "{}");
    dir.write("site/.hidden", "no");
    dir.write("secret.txt", "outside");
    dir.write("outside/config.json", "{\"auth_token\":\"t\"}");
    namespace fs = std::filesystem;
    // A relative target is resolved from the folder holding the link, so "site/up" leads to the
    // temporary directory itself. That makes "up/secret.txt" a file outside the site and
    // "up/site/guide.html" one inside it again: what counts is where a path ends, not which links
    // it crosses.
    fs::create_directory_symlink("..", dir.str("site/up"));
    fs::create_symlink(dir.str("secret.txt"), dir.str("site/secret.txt"));
    fs::create_symlink("../secret.txt", dir.str("site/relative-secret.txt"));
    fs::create_directory_symlink(dir.str("outside"), dir.str("site/elsewhere"));
    fs::create_directory_symlink("search", dir.str("site/found"));
    fs::create_symlink("guide.html", dir.str("site/alias.html"));
    fs::create_symlink("missing-target", dir.str("site/dangling.html"));
    const std::string root = dir.str("site");

    struct Case {
        const char* path;
        // An empty result means the path belongs to some other handler, whereas 404 means it is a
        // site path with nothing to serve.
        int status;  // 0: not a site path
        std::string type, body;
    };
    const Case cases[] = {
        {"/site/guide.html", 200, "text/html; charset=utf-8", "<p>guide</p>"},
        {"/robots.txt", 200, "text/plain; charset=utf-8", "User-agent: *\n"},
        {"/site/search/github/search/repositories", 200, "application/json", "{}"},
        {"/site/../secret.txt", 404, "", ""},
        {"/site/%2e%2e/secret.txt", 404, "", ""},
        {"/site/.hidden", 404, "", ""},
        {"/site//guide.html", 404, "", ""},
        {"/site/search", 404, "", ""},  // a directory
        {"/site/missing.html", 404, "", ""},
        {"/site/up/secret.txt", 404, "", ""},  // a link to ..
        {"/site/up/site/guide.html", 200, "text/html; charset=utf-8", "<p>guide</p>"},  // back inside
        {"/site/secret.txt", 404, "", ""},  // a link to a file outside
        {"/site/relative-secret.txt", 404, "", ""},
        {"/site/elsewhere/config.json", 404, "", ""},  // a link to a directory outside
        {"/site/found", 404, "", ""},                  // a link to a directory inside
        {"/site/dangling.html", 404, "", ""},
        {"/site/alias.html", 200, "text/html; charset=utf-8", "<p>guide</p>"},  // a link to a file inside
        {"/site/found/github/search/repositories", 200, "application/json", "{}"},
        {"/site/", 404, "", ""},
        {"/api/v1/tessary/heartbeat", 0, "", ""},
        {"/sitemap.xml", 0, "", ""},
    };
    for (const auto& c : cases) {
        auto got = siteFile(root, c.path);
        if (c.status == 0) {
            EXPECT_FALSE(got) << c.path;
            continue;
        }
        // The assertion stops the test here, because the next lines dereference the result.
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(got->status, c.status) << c.path;
        // The empty type and body in the 404 rows are placeholders and are not compared.
        if (c.status != 200) continue;
        EXPECT_EQ(got->body, c.body) << c.path;
        ASSERT_EQ(got->headers.size(), 1u);
        EXPECT_EQ(got->headers[0].second, c.type) << c.path;
    }

    // The site directory itself may be reached through a link.
    fs::create_directory_symlink(root, dir.str("site-link"));
    auto viaLink = siteFile(dir.str("site-link"), "/site/guide.html");
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(viaLink->status, 200);
}

// The demo's pages beside a page of another topic, searched through every service as the agent
// calls it.
class SiteSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy comes first because it creates the site directory from the demo's pages.
        // TESSARY_SOURCE_DIR must be a string literal, as it is joined to the path at compile
        // time.
        std::filesystem::copy(TESSARY_SOURCE_DIR "/scripts/demo-site", dir.str("site"),
                              std::filesystem::copy_options::recursive);
        dir.write("site/soil.html", "<title>Capacitive soil moisture probes</title>"
                                    "<p>Calibrating a capacitive probe against gravimetric soil samples.</p>");
    }

    // The pages each service answers for query, as the paths after the site's address.
    std::vector<std::vector<std::string>> found(const std::string& query) const {
        struct Service {
            std::string path, parameters;
        };
        // Escaped once here, because the query goes into each parameter string as it stands and
        // its spaces, colons or question marks would otherwise break it.
        const std::string q = queryEscape(query);
        const Service services[] = {
            {"github/search/repositories", "q=" + q + "&sort=stars&order=desc&per_page=6"},
            {"crossref/works", "query=" + q + "&rows=6&select=DOI,title,URL"},
            {"openalex/works", "search=" + q + "&per-page=6"},
            {"arxiv/api/query", "search_query=all:" + q + "&start=0&max_results=6&sortBy=relevance"},
            {"brave_web/res/v1/web/search", "q=" + q + "&count=6&safesearch=moderate"},
        };
        std::vector<std::vector<std::string>> out;
        for (const auto& service : services) {
            auto answer = siteSearch(dir.str("site"), "/site/search/" + service.path, service.parameters, site);
            // An EXPECT, since ASSERT cannot be used in a function that returns a value. The loop
            // below therefore tests answer again before reading its body.
            EXPECT_TRUE(answer && answer->status == 200) << service.path;
            std::vector<std::string> pages;
            for (std::size_t at = 0; answer && (at = answer->body.find(site, at)) != std::string::npos;) {
                at += site.size();
                std::string page = answer->body.substr(at, answer->body.find_first_of("\"<", at) - at);
                if (pages.empty() || pages.back() != page) pages.push_back(page);  // the same page twice in a row
            }
            out.push_back(pages);
        }
        return out;
    }

    test::TempDir dir;
    // Passed to siteSearch and also used to find the links in its answer, so both must be the same
    // text. The closing slash keeps the page names relative.
    const std::string site = "http://127.0.0.1:8790/site/";
};

TEST_F(SiteSearchTest, ANewTopicFindsOnlyItsOwnPages) {
    for (const auto& pages : found("Soil moisture probe Collect and summarise open sources on soil moisture probes"))
        EXPECT_EQ(pages, std::vector<std::string>{"soil.html"});
    // The words "official documentation" also stand in the heat sink query below, yet here they
    // must not bring up a page by themselves.
    for (const auto& pages : found("Garden irrigation timers official documentation")) EXPECT_TRUE(pages.empty());
}

TEST_F(SiteSearchTest, TheDemoQueriesFindTheHeatSinkPages) {
    // Comparing whole vectors checks the order of the results too, and it must be the same for
    // each service.
    for (const auto& pages : found("Demo: small-scale heat sinks official documentation"))
        EXPECT_EQ(pages, (std::vector<std::string>{"materials.html", "drafts/notes.html", "fins.html", "pins.html"}));
    for (const auto& pages : found("Which fin geometries work best for natural convection?"))
        EXPECT_EQ(pages, (std::vector<std::string>{"fins.html", "pins.html"}));
    // An unlisted endpoint of a known service and an ordinary page both give an empty result
    // rather than an empty list of hits.
    EXPECT_FALSE(siteSearch(dir.str("site"), "/site/search/github/search/code", "q=heat", site));
    EXPECT_FALSE(siteSearch(dir.str("site"), "/site/fins.html", "q=heat", site));
}

}  // namespace
}  // namespace tessary::devplane
