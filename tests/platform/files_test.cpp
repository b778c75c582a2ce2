#include "platform/files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tessary {
namespace {

TEST(Files, ReadFileStopsAtItsLimit) {
    test::TempDir dir;
    dir.write("f", std::string(200000, 'x'));
    EXPECT_EQ(readFile(dir.str("f"), 200000)->size(), 200000u);
    auto over = readFile(dir.str("f"), 199999);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "read " + dir.str("f") + ": larger than 199999 bytes");
}

TEST(Files, MakeDirsRefusesAFileOnTheWay) {
    test::TempDir dir;
    dir.write("file", "x");
    ASSERT_TRUE(makeDirs(dir.str("a/b")).ok());
    EXPECT_TRUE(makeDirs(dir.str("a/b")).ok()) << "an existing directory is fine";
    for (const char* path : {"file", "file/below"}) {
        Status s = makeDirs(dir.str(path));
        ASSERT_FALSE(s.ok()) << path;
        EXPECT_EQ(s.error().message(), "mkdir " + dir.str("file") + ": Not a directory");
    }
}

}  // namespace
}  // namespace tessary
