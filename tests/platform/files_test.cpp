/*
 * Checks bounded reading, locking and directory making against real files, each test in a
 * temporary directory of its own. Error texts are compared whole, so they are part of what callers
 * can rely on.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tessary {
namespace {

TEST(Files, ReadFileStopsAtItsLimit) {
    test::TempDir dir;
    dir.write("f", std::string(200000, 'x'));
    EXPECT_EQ(readFile(dir.str("f"), 200000)->size(), 200000u);
    // The limit is inclusive: 200000 bytes pass at 200000, and one less gives an error, not a cut
    // text.
    auto over = readFile(dir.str("f"), 199999);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "read " + dir.str("f") + ": larger than 199999 bytes");
}

// A FIFO would hold the reader until a writer came: only regular files are read, and nothing
// waits.
TEST(Files, ReadFileTakesOnlyRegularFiles) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.str("fifo").c_str(), 0600), 0);
    for (const std::string path : {dir.str("fifo"), dir.str(), std::string("/dev/zero")}) {
        auto read = readFile(path);
        ASSERT_FALSE(read.ok()) << path;
        EXPECT_EQ(read.error().message(), "read " + path + ": not a regular file");
    }
}

TEST(Files, OneLockHolder) {
    test::TempDir dir;
    auto first = lockFile(dir.str("lock"));
    ASSERT_TRUE(first.ok() && first->acquired());
    EXPECT_EQ(dir.read("lock"), std::to_string(::getpid()) + "\n");
    auto second = lockFile(dir.str("lock"));  // another open file, as another process would have
    ASSERT_TRUE(second.ok());
    // A lock held elsewhere is no error: the call succeeds and names the holder's process.
    EXPECT_FALSE(second->acquired());
    EXPECT_EQ(second->holder(), ::getpid());
    { FileLock released = std::move(*first); }
    // The block above moved the lock into an object that ended there, and that frees it even
    // though first is still in scope.
    EXPECT_TRUE(lockFile(dir.str("lock"))->acquired());
}

TEST(Files, MakeDirsRefusesAFileOnTheWay) {
    test::TempDir dir;
    dir.write("file", "x");
    ASSERT_TRUE(makeDirs(dir.str("a/b")).ok());
    EXPECT_TRUE(makeDirs(dir.str("a/b")).ok()) << "an existing directory is fine";
    for (const char* path : {"file", "file/below"}) {
        // Both paths must blame the file itself, not the component below it.
        Status s = makeDirs(dir.str(path));
        ASSERT_FALSE(s.ok()) << path;
        EXPECT_EQ(s.error().message(), "mkdir " + dir.str("file") + ": Not a directory");
    }
}

// Links below the root are covered where project directories are made.
TEST(Files, MakeDirsBelowStaysBelowItsRoot) {
    test::TempDir dir;
    const std::string root = dir.str("root");
    dir.write("root/file", "x");
    // Doubled and trailing slashes add no components, so the result is the plain path.
    auto made = makeDirsBelow(root, "a//b/");
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(*made, root + "/a/b");
    // The mask leaves the permission bits: owner access only.
    EXPECT_EQ(fileMode(*made) & 0777, 0700);
    struct Case {
        const char* relative;
        std::string error;
    };
    // Each error names the path up to the component that was refused.
    const Case cases[] = {
        {"file/x", "mkdir " + root + "/file: Not a directory"},
        {"a/../b", "mkdir " + root + "/a/..: a dot component"},
        {"./a", "mkdir " + root + "/.: a dot component"},
    };
    for (const auto& c : cases) {
        auto refused = makeDirsBelow(root, c.relative);
        ASSERT_FALSE(refused.ok()) << c.relative;
        EXPECT_EQ(refused.error().message(), c.error) << c.relative;
    }
}

}  // namespace
}  // namespace tessary
