#include "devplane/site.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace tessary::devplane
