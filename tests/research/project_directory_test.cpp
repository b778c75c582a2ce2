#include "research/project_directory.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(ProjectDirectory, OnlyPlainDirectoryNamesOnEveryPlatform) {
    struct Case {
        std::string id;
        bool plain;
    };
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
        auto dir = projectDirectory("/home", "evidence", c.id);
        EXPECT_EQ(dir.ok(), c.plain) << testing::PrintToString(c.id);
        if (dir.ok()) {
            EXPECT_EQ(*dir, "/home/evidence/" + c.id);
        } else {
            EXPECT_EQ(dir.error().message(), "project id \"" + c.id + "\" is not a plain directory name");
        }
    }
}

}  // namespace
}  // namespace tessary
