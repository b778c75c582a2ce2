#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
                app.nextSequence();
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
                app.nextSequence();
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

    app.nextSequence();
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
