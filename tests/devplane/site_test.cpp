#include "devplane/site.h"

#include <gtest/gtest.h>

#include <filesystem>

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
        ASSERT_TRUE(got) << c.path;
        EXPECT_EQ(got->status, c.status) << c.path;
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

}  // namespace
}  // namespace tessary::devplane
