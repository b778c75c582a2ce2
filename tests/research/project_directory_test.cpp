/*
 * Checks how a project id becomes a directory below the node home: the id has to be a plain name
 * on every platform, and no link below the home may be followed. The first test runs ids through a
 * table and checks that a refused one leaves not even the home behind. The second plants a link at
 * several depths and checks that the error names it and that its target is untouched.
 */
#include "research/project_directory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

TEST(ProjectDirectory, OnlyPlainDirectoryNamesOnEveryPlatform) {
    struct Case {
        std::string id;
        bool plain;
    };
    // Accepted names include near misses of the refused ones: "com10" has two digits and "xcon"
    // only ends in a device name. The name with a zero byte needs its length of 3, since without
    // it the string would end after "a" and be accepted. The bytes after "COM" and "lpt" in two
    // rows are superscript digits in UTF-8, which Windows takes for port numbers as well.
    const Case cases[] = {
        {"proj-1", true},
        {"a.b", true},
        {".hidden", true},
        {"CONSOLE", true},
        {"com10", true},
        {"LPTX", true},
        {"xcon", true},
        {"caf\xc3\xa9", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../outside", false},
        {"a/b", false},
        {"a\\b", false},
        {"c:x", false},
        {std::string("a\0b", 3), false},
        // device names of Windows, alone or before a dot, in any letter case
        {"CON", false},
        {"aux", false},
        {"Prn", false},
        {"NUL.txt", false},
        {"nul.tar.gz", false},
        {"CON .txt", false},
        {"com1", false},
        {"COM9.log", false},
        {"lpt5", false},
        {"LPT0", false},
        {"COM\xc2\xb9", false},
        {"lpt\xc2\xb3.x", false},
        // names Windows would change
        {"name.", false},
        {"name ", false},
        // control characters
        {"a\nb", false},
        {"tab\there", false},
        {"del\x7f", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string home = dir.str("home");
        // The home does not exist yet, so an accepted id has every level created, down to the
        // project's directory.
        auto made = makeProjectDirectory(home, "evidence", c.id);
        EXPECT_EQ(made.ok(), c.plain) << testing::PrintToString(c.id);
        if (made.ok()) {
            EXPECT_EQ(*made, joinPath(home, {"evidence", c.id}));
            EXPECT_TRUE(fs::is_directory(fsPath(*made))) << testing::PrintToString(c.id);
        } else {
            // The id is quoted in the message byte for byte, control characters included.
            EXPECT_EQ(made.error().message(), "project id \"" + c.id + "\" is not a plain directory name");
            EXPECT_FALSE(fs::exists(home)) << testing::PrintToString(c.id) << ": nothing is made";
        }
    }
}

// A link planted anywhere below the home is refused, whether it points to a directory, a file
// or nowhere; the home itself may be a link.
TEST(ProjectDirectory, NoLinkBelowTheHomeIsFollowed) {
    struct Case {
        const char* link;    // below the home
        const char* target;  // below the temporary directory
    };
    const Case cases[] = {
        {"experiments/p", "outside"},
        {"experiments", "outside"},
        {"experiments/p/run", "outside"},
        {"experiments/p", "outside/file"},
        {"experiments/p", "missing"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string home = dir.str("home");
        dir.write("outside/file", "x");
        // Creates the levels above the link and not the link's own place: for "experiments/p/run"
        // that is home/experiments/p, for "experiments" just the home.
        fs::create_directories(fs::path(home + "/" + c.link).parent_path());
        std::error_code linkError;
        fs::create_directory_symlink(dir.str(c.target), home + "/" + c.link, linkError);
        // Skipping returns from the whole test, so the case of a linked home further down is not
        // reached either.
        if (linkError) GTEST_SKIP() << "this system makes no directory links: " << linkError.message();
        auto made = makeProjectDirectory(home, "experiments", "p", "run");
        ASSERT_FALSE(made.ok()) << c.link << " -> " << c.target;
        // The message names the level where the link stands, not the full path asked for: with
        // "experiments" linked it ends there, although experiments/p/run was requested.
        EXPECT_EQ(made.error().message(), "mkdir " + home + "/" + c.link + ": a symbolic link, not a directory");
        // The one entry is the file written above; a second would have been made through the link.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.str("outside")), fs::directory_iterator()), 1)
            << c.link << " -> " << c.target << ": nothing is made outside";
    }

    test::TempDir dir;
    fs::create_directory(dir.str("real"));
    fs::create_directory_symlink(dir.str("real"), dir.str("home"));
    auto made = makeProjectDirectory(dir.str("home"), "experiments", "p", "run");
    ASSERT_TRUE(made.ok()) << made.error().message();
    // Looked up by the real path, to show that the directories were made where the linked home
    // points.
    EXPECT_TRUE(fs::is_directory(dir.str("real/experiments/p/run")));
}

}  // namespace
}  // namespace tessary
