#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/app.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using test::TempDir;

void expectWholeFiles(const TempDir& dir) {
    for (const char* name : {"config.json", "state.json"}) {
        auto text = readFile(dir.str(name));
        if (!text.ok()) continue;  // not written yet
        EXPECT_TRUE(json::parse(*text).ok()) << name << " is torn: " << *text;
        EXPECT_TRUE(text->ends_with("}\n")) << name;
    }
}

TEST(Save, ConcurrentSavesNeverLeaveATornFile) {
    TempDir dir;
    App app;
    app.home = dir.str();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) expectWholeFiles(dir);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                {
                    std::unique_lock lock(app.mu);
                    app.config.user_agent.assign(static_cast<std::size_t>((t * 40 + i) % 997), 'x');
                    app.state.last_error.assign(static_cast<std::size_t>(i * 13), 'e');
                }
                EXPECT_TRUE(app.nextSequence().ok());
                EXPECT_TRUE(app.save().ok());
            }
        });
    }
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    LocalState state;
    ASSERT_TRUE(readJSON(dir.str("state.json"), state).ok());
    EXPECT_EQ(state.sequence, 320u);  // the last save saw every number handed out
}

TEST(Save, AKilledProcessLeavesTheOldOrTheNewFile) {
    TempDir dir;
    for (int round = 0; round < 12; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            App app;
            app.home = dir.str();
            for (std::size_t i = 0;; ++i) {
                app.config.user_agent.assign(i % 5000, 'u');
                (void)app.nextSequence();
                (void)app.save();
            }
        }
        usleep(static_cast<useconds_t>(2000 + round * 1500));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        expectWholeFiles(dir);
    }
}

TEST(Save, AnUnchangedConfigurationIsNotWrittenAgain) {
    TempDir dir;
    App app;
    app.home = dir.str();
    ASSERT_TRUE(app.save().ok());
    const auto configPath = dir.path() / "config.json";
    struct stat before {};
    ASSERT_EQ(::stat(configPath.c_str(), &before), 0);

    ASSERT_TRUE(app.nextSequence().ok());
    ASSERT_TRUE(app.save().ok());
    struct stat same {};
    ASSERT_EQ(::stat(configPath.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino) << "an unchanged config.json is left in place";
    LocalState state;
    ASSERT_TRUE(readJSON(dir.str("state.json"), state).ok());
    EXPECT_EQ(state.sequence, 1u) << "state.json is still written";

    app.config.user_agent = "changed/1";
    ASSERT_TRUE(app.save().ok());
    struct stat changed {};
    ASSERT_EQ(::stat(configPath.c_str(), &changed), 0);
    EXPECT_NE(changed.st_ino, before.st_ino);
    LocalConfig back;
    ASSERT_TRUE(readJSON(configPath.string(), back).ok());
    EXPECT_EQ(back.user_agent, "changed/1");
}

struct SavedState {
    std::uint64_t sequence = 0;
    std::uint64_t sequence_reserved = 0;
    std::string last_error;
    template <class V> void fields(V& v) {
        v("sequence", sequence);
        v("sequence_reserved", sequence_reserved);
        v("last_error", last_error);
    }
};

SavedState savedState(const TempDir& dir) {
    SavedState saved;
    EXPECT_TRUE(readJSON(dir.str("state.json"), saved).ok());
    return saved;
}

// Numbers come from memory below a ceiling that is on disk before the first number above the
// old one leaves; an old state without a ceiling goes on above its sequence.
TEST(Sequence, AReservedCeilingIsOnDiskBeforeItsNumbersAreHandedOut) {
    struct Case {
        const char* file;
        std::uint64_t first;
        const char* ceiling = "";  // the flushed copy of the ceiling
    };
    const Case cases[] = {
        {"", 1},
        {R"({"sequence": 41})", 42},
        {R"({"sequence": 10, "sequence_reserved": 74})", 75},
        {R"({"sequence": 80, "sequence_reserved": 74})", 81},
        {R"({"sequence": 7, "running": tr)", 1},  // malformed: the empty state
        {"", 139, "138\n"},                       // state.json lost in a power cut: the flushed ceiling holds
        {R"({"sequence": 7, "running": tr)", 139, "138\n"},
        {R"({"sequence": 200, "sequence_reserved": 202})", 203, "138\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (*c.file) dir.write("state.json", c.file);
        if (*c.ceiling) dir.write("sequence_ceiling", c.ceiling);
        App app;
        app.home = dir.str();
        app.loadState();
        for (std::uint64_t want = c.first; want < c.first + 2 * sequenceBlock + 1; ++want) {
            auto got = app.nextSequence();
            ASSERT_TRUE(got.ok()) << c.file;
            ASSERT_EQ(*got, want) << c.file;
            EXPECT_GE(savedState(dir).sequence_reserved, want) << c.file;
        }
        EXPECT_EQ(savedState(dir).sequence_reserved, c.first - 1 + 3 * sequenceBlock) << c.file << ": one write a block";
        EXPECT_EQ(dir.read("sequence_ceiling"), std::to_string(c.first - 1 + 3 * sequenceBlock) + "\n") << c.file;
    }
}

TEST(Sequence, NoNumberIsHandedOutWhenItsCeilingCannotBeWritten) {
    TempDir dir;
    App app;
    app.home = dir.str("missing");
    auto refused = app.nextSequence();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(app.state.sequence, 0u);
    ASSERT_TRUE(makeDirs(app.home).ok());
    auto got = app.nextSequence();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, 1u);
}

// A child takes numbers and reports each through a pipe as soon as it has it, saving now and
// then as the loops do, and is killed at a random moment; the next child starts from what the
// killed one left on disk. No number may come twice.
TEST(Sequence, NoNumberIsReusedAcrossKills) {
    TempDir dir;
    std::mt19937 random(20240611);
    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0;
    for (int round = 0; round < 50; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            App app;
            app.home = dir.str();
            app.loadState();
            for (std::uint64_t i = 0;; ++i) {
                auto n = app.nextSequence();
                if (!n.ok()) _exit(1);
                if (write(fds[1], &*n, sizeof *n) != sizeof *n) _exit(1);
                app.state.last_error.assign(i % 300, 'e');
                if (i % 7 == 0) app.saveSoon();
                if (i % 50 == 0) (void)app.save();
            }
        }
        close(fds[1]);
        // The kill comes a random while after the child's first number, however slowly a busy
        // machine starts it.
        std::uint64_t n;
        ASSERT_EQ(read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << "round " << round;
        usleep(std::uniform_int_distribution<useconds_t>(0, 60000)(random));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child ended on its own";
        std::uint64_t previous = 0;
        do {
            ASSERT_GT(n, highest) << "round " << round << ": number " << n << " was handed out before a kill";
            ASSERT_GT(n, previous) << "round " << round;
            ASSERT_TRUE(seen.insert(n).second) << n;
            previous = n;
        } while (read(fds[0], &n, sizeof n) == sizeof n);
        close(fds[0]);
        highest = std::max(highest, previous);
    }
    EXPECT_GT(seen.size(), 50u) << "the children took numbers";
}

// Per-tick state goes to disk at most every stateWriteInterval; a save writes what is pending.
TEST(Save, PerTickStateIsWrittenAtMostEveryInterval) {
    TempDir dir;
    App app;
    app.home = dir.str();
    app.state.last_error = "first";
    app.saveSoon();
    EXPECT_EQ(savedState(dir).last_error, "first") << "nothing written yet: written at once";
    app.state.last_error = "second";
    app.saveSoon();
    EXPECT_EQ(savedState(dir).last_error, "first") << "written a moment ago: left pending";
    ASSERT_TRUE(app.save().ok());
    EXPECT_EQ(savedState(dir).last_error, "second");
}

TEST(WriteJSON, FailureLeavesTheOldFile) {
    TempDir dir;
    std::string path = dir.str("config.json");
    ASSERT_TRUE(writeJSON(path, LocalConfig{}).ok());
    std::filesystem::create_directory(path + ".tmp/");  // the temporary name is taken by a directory
    EXPECT_FALSE(writeJSON(path, LocalState{}).ok());
    LocalConfig back;
    EXPECT_TRUE(readJSON(path, back).ok());
    EXPECT_EQ(back.format, "ZELK_TESSARY_CONFIG_V7");
}

}  // namespace
}  // namespace tessary
