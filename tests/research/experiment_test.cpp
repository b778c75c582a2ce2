/*
 * Runs real shell scripts as experiment launchers and checks the record that comes back, the
 * directory left behind and the hashes that tie the two to the project. The fixture supplies a
 * temporary node home, a project that allows code execution and numbered scripts; a test picks a
 * script, passes its path as the setting and inspects the result. Three outcomes are kept apart: a
 * record, which also covers launchers that fail or never start; success without a record, when no
 * experiment is wanted; and an error, when the directory cannot be made.
 */
#include "research/experiment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "json/canon.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A node home and launchers written as small scripts.
struct ExperimentFixture {
    // The home is only named here, not created, so tests can check whether a run made it or put a
    // file in its place first.
    ExperimentFixture() {
        app.home = dir.str("home");
        project.id = "exp-1";
        project.name = "Heat sinks";
        project.objective = "Passive cooling";
        project.source_policy.allow_code_execution = true;
    }
    // The counter gives each script a path of its own. That matters beyond avoiding overwrites:
    // the runner hash is taken from the path, so two launchers of one fixture have different
    // hashes.
    std::string launcher(const std::string& body, bool executable = true) {
        const std::string name = "launcher-" + std::to_string(++written) + ".sh";
        dir.write(name, "#!/bin/sh\n" + body);
        ::chmod(dir.str(name).c_str(), executable ? 0755 : 0644);
        return dir.str(name);
    }
    // The setting is stored just before the run, so one fixture can run several launchers in turn.
    Result<std::optional<ExperimentRecord>> run(const std::string& setting, const Context& ctx = Context::background()) {
        app.config.experiment_launcher = setting;
        return runExperiment(ctx, app, project);
    }
    // The experiment directories made so far.
    std::vector<fs::path> directories() const {
        std::vector<fs::path> out;
        if (fs::exists(app.home + "/experiments/" + project.id))
            for (const auto& e : fs::directory_iterator(app.home + "/experiments/" + project.id)) out.push_back(e.path());
        return out;
    }

    test::TempDir dir;
    App app;
    ResearchProject project;
    int written = 0;
};

// The letters repeat every 26 bytes, so a tail cut at the wrong place is noticed. In 20000 bytes
// the last 8000 start at offset 12000, and 12000 % 26 is 14, the letter 'o', while the head starts
// with 'a'.
std::string alphabet(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

TEST(Experiment, OutputKeepsItsTailAndHashesEverything) {
    struct Case {
        std::string output;
        std::size_t piece;
    };
    // The pieces cover the ways output can arrive: 20000 bytes by 7 take 2858 writes, the last of
    // a single byte; by 65536 they take one write larger than the tail that is kept; and the empty
    // output takes no write at all, yet still has a hash.
    const Case cases[] = {{"", 1}, {"short", 2}, {alphabet(8000), 8000}, {alphabet(20000), 7}, {alphabet(20000), 65536},
                          {std::string(3000000, '\0'), 65536}};
    for (const auto& c : cases) {
        ExperimentOutput out;
        for (std::size_t i = 0; i < c.output.size(); i += c.piece) out.write(std::string_view(c.output).substr(i, c.piece));
        // At most 8000 bytes are kept: "short" is kept whole from offset 0, 20000 bytes from
        // offset 12000. The hash covers the dropped bytes too.
        const std::size_t kept = std::min<std::size_t>(c.output.size(), 8000);
        EXPECT_EQ(out.summary(), c.output.substr(c.output.size() - kept)) << c.output.size() << "/" << c.piece;
        EXPECT_EQ(out.sha256(), shaHex(c.output)) << c.output.size() << "/" << c.piece;
    }
}

TEST(Experiment, CompactUTCStamp) {
    using namespace std::chrono;
    EXPECT_EQ(compactUTC(sys_days(2025y / 1 / 1)), "20250101T000000Z");
    // Fractions of a second are cut off, not rounded. Rounding 999 ms up would carry through to
    // 20270101T000000Z.
    EXPECT_EQ(compactUTC(sys_days(2026y / 12 / 31) + 23h + 59min + 59s + 999ms), "20261231T235959Z");
}

TEST(Experiment, ExitCodesAndOutput) {
    const std::string twenty = alphabet(20000);
    struct Case {
        const char* name;
        // A function and not a path, because a script can be written only once the fixture of its
        // case exists.
        std::function<std::string(ExperimentFixture&)> launcher;
        // The exit status as the launcher gave it, 128 plus the number of the signal that ended it
        // (TERM is 15, so 143), or -1 when it could not be started.
        std::int64_t code;
        std::string status, summary;
    };
    // Output on both streams ends up in one summary in the order written, as "out err" shows. In
    // the last case the background sleep inherits the script's output and keeps it open for 30
    // seconds, so a run that waited for the end of the output would exceed the limit checked
    // below.
    const Case cases[] = {
        {"passes", [](auto& f) { return f.launcher("printf ok\n"); }, 0, "PASSED", "ok"},
        {"prints nothing", [](auto& f) { return f.launcher("exit 0\n"); }, 0, "PASSED", ""},
        {"exit 3", [](auto& f) { return f.launcher("printf 'out '; printf err >&2; exit 3\n"); }, 3, "FAILED",
         "out err"},
        {"exit 255", [](auto& f) { return f.launcher("exit 255\n"); }, 255, "FAILED", ""},
        {"ended by a signal", [](auto& f) { return f.launcher("kill -TERM $$\n"); }, 143, "FAILED", ""},
        {"20000 bytes", [&](auto& f) { return f.launcher("printf '%s' " + twenty + "\n"); }, 0, "PASSED",
         twenty.substr(12000)},
        {"invalid UTF-8 kept as bytes", [](auto& f) { return f.launcher("printf '\\377x'\n"); }, 0, "PASSED",
         "\xffx"},
        {"a path that does not exist", [](auto& f) { return f.dir.str("missing.sh"); }, -1, "FAILED", ""},
        {"not executable", [](auto& f) { return f.launcher("exit 0\n", false); }, -1, "FAILED", ""},
        {"a bare name not on PATH", [](auto&) { return std::string("tessary-no-such-launcher"); }, -1, "FAILED", ""},
        {"a child that outlives it", [](auto& f) { return f.launcher("sleep 30 &\nprintf done\n"); }, 0, "PASSED",
         "done"},
    };
    for (const auto& c : cases) {
        ExperimentFixture f;
        // Launchers that cannot start leave a message on standard error, which is captured here
        // and dropped.
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        auto record = f.run(c.launcher(f));
        testing::internal::GetCapturedStderr();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
        ASSERT_TRUE(record.ok()) << c.name << ": " << record.error().message();
        ASSERT_TRUE(record->has_value()) << c.name;
        const ExperimentRecord& r = **record;
        EXPECT_EQ(r.exit_code, c.code) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.summary, c.summary) << c.name;
        // The directory is there even when the launcher never started, so it is made before the
        // start is tried.
        EXPECT_EQ(f.directories().size(), 1u) << c.name;
    }
}

TEST(Experiment, TheRunDeadlineKillsTheLauncher) {
    ExperimentFixture f;
    const std::string launcher = f.launcher("printf started\nsleep 30\n");
    // The deadline of 300 ms leaves time to print and falls far short of the script's 30 seconds.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto record = f.run(launcher, ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(record.ok() && record->has_value());
    // The launcher is ended with KILL, signal 9, which gives 137. What it printed before that
    // stays in the summary.
    EXPECT_EQ((*record)->exit_code, 128 + 9);
    EXPECT_EQ((*record)->status, "FAILED");
    EXPECT_EQ((*record)->summary, "started");

    // A deadline that has already passed starts nothing.
    testing::internal::CaptureStderr();
    // The first run ended by this very deadline, so the context has expired by now. It is
    // cancelled only after this run, so that the message names the deadline and not a
    // cancellation.
    record = f.run(launcher, ctx);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("experiment launcher: start " + launcher +
                                                          ": context deadline exceeded"),
              std::string::npos);
    cancel();
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ((*record)->exit_code, -1);
}

TEST(Experiment, LauncherContractDirectoryAndHashes) {
    ExperimentFixture f;
    ::setenv("ZELK_EXPERIMENT_NETWORK", "enabled", 1);
    // The arguments are --project, the project file, --output and the directory, so $4 is the
    // experiment directory. The script leaves there what it was given, for the test to read back.
    // With no input provided, cat has to reach the end at once.
    const std::string launcher = f.launcher(
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$4/args.txt\"\n"
        "printf '%s %s %s' \"$ZELK_EXPERIMENT_NETWORK\" \"$ZELK_EXPERIMENT_PROJECT_ID\" \"$(pwd)\" > \"$4/env.txt\"\n"
        "cat > \"$4/stdin.txt\"\n");
    auto record = f.run("  " + launcher + "\t");
    ::unsetenv("ZELK_EXPERIMENT_NETWORK");
    ASSERT_TRUE(record.ok() && record->has_value());
    const ExperimentRecord& r = **record;

    auto dirs = f.directories();
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path dir = dirs[0];
    EXPECT_TRUE(test::matchesDigitPattern(dir.filename().string(), "99999999T999999Z")) << dir;
    // Permissions are exactly 0700, with nothing for group or others.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(f.dir.read("home/experiments/exp-1/" + dir.filename().string() + "/project.json"),
              *json::encodeIndented(f.project) + "\n");
    EXPECT_EQ(f.dir.read("home/experiments/exp-1/" + dir.filename().string() + "/args.txt"),
              "--project\n" + (dir / "project.json").string() + "\n--output\n" + dir.string() + "\n");
    // The test's own environment says "enabled" during the run, so "disabled" shows that an
    // inherited value is overridden. The working directory is the caller's, not the experiment's.
    EXPECT_EQ(f.dir.read("home/experiments/exp-1/" + dir.filename().string() + "/env.txt"),
              "disabled exp-1 " + fs::current_path().string());
    EXPECT_EQ(f.dir.read("home/experiments/exp-1/" + dir.filename().string() + "/stdin.txt"), "");

    // The hashes are taken over the canonical JSON, not over the indented project.json on disk, so
    // hashing that file gives another value.
    const std::string projectJSON = *canon::JSON(f.project);
    EXPECT_EQ(r.project_id, "exp-1");
    EXPECT_EQ(r.name, "Autonomous research experiment");
    EXPECT_EQ(r.sandbox_backend, "EXTERNAL_AUDITED_LAUNCHER");
    EXPECT_EQ(r.input_manifest_sha256, shaHex(projectJSON));
    // What is hashed is the text of the path, not the script's contents; editing the script in
    // place leaves this hash as it was.
    EXPECT_EQ(r.runner_sha256, shaHex(launcher)) << "the setting is trimmed";
    EXPECT_EQ(r.reproducibility_key, shaHex(projectJSON + launcher));
    EXPECT_FALSE(r.started_at.empty());
    EXPECT_LE(r.started_at, r.finished_at);
    EXPECT_EQ(r.output_manifest_sha256.size(), 64u);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(json::encode(r)->rfind(R"({"exit_code":0,"finished_at":")", 0), 0u) << "members in alphabetical order";

    // The key follows the setting by one character and any member of the project; the runner
    // hash follows the setting alone.
    auto other = f.run(launcher + " ");
    ASSERT_TRUE(other.ok() && other->has_value());
    EXPECT_EQ((*other)->reproducibility_key, r.reproducibility_key) << "blanks are trimmed";
    const std::string copy = f.launcher("exit 0\n");
    other = f.run(copy);
    EXPECT_NE((*other)->reproducibility_key, r.reproducibility_key);
    EXPECT_EQ((*other)->input_manifest_sha256, r.input_manifest_sha256);
    // Changing one budget member changes the canonical JSON, and with it the input hash and the
    // key, while the launcher stays the same.
    f.project.budget.max_sources = 7;
    auto changed = f.run(launcher);
    EXPECT_NE((*changed)->reproducibility_key, r.reproducibility_key);
    EXPECT_NE((*changed)->input_manifest_sha256, r.input_manifest_sha256);
    EXPECT_EQ((*changed)->runner_sha256, r.runner_sha256);
}

TEST(Experiment, NoRecordAndErrors) {
    struct Case {
        const char* name;
        std::string setting;
        bool allowed;
        std::string projectID;
        bool homeIsAFile;
        std::string error;  // empty: no record and no error
    };
    // The first two rows are not failures: a blank setting or a project that forbids code
    // execution gives success with an empty optional. The ids are refused before anything is
    // created, and in the last row a plain file stands where the home should be.
    const Case cases[] = {
        {"blank setting", " \t ", true, "exp-1", false, ""},
        {"code execution not allowed", "/bin/true", false, "exp-1", false, ""},
        {"project id that climbs out", "/bin/true", true, "../outside", false,
         R"(project id "../outside" is not a plain directory name)"},
        {"project id with a slash", "/bin/true", true, "a/b", false, R"(project id "a/b" is not a plain directory name)"},
        {"empty project id", "/bin/true", true, "", false, R"(project id "" is not a plain directory name)"},
        {"directory cannot be made", "/bin/true", true, "exp-1", true, "home"},
    };
    for (const auto& c : cases) {
        ExperimentFixture f;
        f.project.id = c.projectID;
        f.project.source_policy.allow_code_execution = c.allowed;
        if (c.homeIsAFile) f.dir.write("home", "not a directory");
        auto record = f.run(c.setting);
        if (c.error.empty()) {
            ASSERT_TRUE(record.ok()) << c.name;
            EXPECT_FALSE(record->has_value()) << c.name;
        } else {
            ASSERT_FALSE(record.ok()) << c.name;
            // Only a part is looked for, because the message of the last row also holds the
            // temporary path and the system's own text.
            EXPECT_NE(record.error().message().find(c.error), std::string::npos) << c.name << ": " << record.error().message();
        }
        if (!c.homeIsAFile) {
            EXPECT_FALSE(fs::exists(f.dir.str("home"))) << c.name << ": nothing is created";
        }
        EXPECT_FALSE(fs::exists(f.dir.str("outside"))) << c.name;
    }
}

TEST(Experiment, APlantedLinkLeadsNoProjectFileOutside) {
    ExperimentFixture f;
    fs::create_directories(f.dir.str("outside"));
    fs::create_directories(f.app.home + "/experiments");
    // The link leads to a real directory, so creating directories by path alone would accept it
    // and write through it.
    fs::create_directory_symlink(f.dir.str("outside"), f.app.home + "/experiments/exp-1");
    auto record = f.run(f.launcher("exit 0\n"));
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().message(),
              "mkdir " + f.app.home + "/experiments/exp-1: a symbolic link, not a directory");
    // Neither a run directory nor a project.json has reached the target of the link.
    EXPECT_TRUE(fs::is_empty(f.dir.str("outside")));
}

}  // namespace
}  // namespace tessary
