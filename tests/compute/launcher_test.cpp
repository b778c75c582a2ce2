// The launcher protocol with real child processes: scripts the tests write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "compute/launcher.h"
#include "core/text.h"
#include "compute_fakes.h"

namespace tessary::test {
namespace {

// Scripts begin with this so that $d is the folder they lie in, whatever directory the launcher is
// started from. Files they write to "$d" are then found through n.scripts.
const std::string here = "d=$(dirname \"$0\")\n";

// Runs one probe under its own deadline. The result is complete when probeComputeLauncher returns,
// so the context can be released before the checks. The default of 5 seconds only matters to a
// launcher that hangs; the hanging case passes a far shorter one.
ComputeProbe probe(ComputeNode& n, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    auto [ctx, release] = Context::withTimeout(Context::background(), deadline);
    ComputeProbe p = probeComputeLauncher(n.app, ctx);
    release();
    return p;
}

// A failed probe carries nothing but its error. backends must have no value at all, which is
// different from an empty list: a launcher that answers "backends":[] has said something, a failed
// one has not.
void expectFailedProbe(const ComputeProbe& p, const std::string& error) {
    EXPECT_EQ(p.error, error);
    EXPECT_FALSE(p.ready);
    EXPECT_EQ(p.runtime_class, "");
    EXPECT_EQ(p.runtime_version, "");
    EXPECT_FALSE(p.backends.has_value());
}

// The path is trimmed, and the extension is compared without regard to case, so w.PY goes to an
// interpreter with the script as its first argument. Any other file is the program itself and gets
// only the given arguments. The interpreter may be found as python or python3, so both endings
// pass.
TEST(ComputeLauncher, CommandRunsPythonForPyInAnyCaseAndOthersDirectly) {
    TempDir dir;
    dir.write("w.PY", "");
    dir.write("w.exe", "");
    auto py = launcherCommand("  " + dir.str("w.PY") + " ", {"--probe"});
    ASSERT_TRUE(py.ok()) << py.error().message();
    EXPECT_TRUE(py->program.ends_with("/python") || py->program.ends_with("/python3")) << py->program;
    EXPECT_EQ(py->args, (std::vector<std::string>{dir.str("w.PY"), "--probe"}));
    auto exe = launcherCommand(dir.str("w.exe"), {"--task-json", "-"});
    ASSERT_TRUE(exe.ok());
    EXPECT_EQ(exe->program, dir.str("w.exe"));
    EXPECT_EQ(exe->args, (std::vector<std::string>{"--task-json", "-"}));

    // A blank path counts as no configuration, while a path that names no file is a stat error
    // with that path in it.
    EXPECT_EQ(launcherCommand(" ", {}).error().message(), "Grok-1 compute launcher is not configured");
    EXPECT_EQ(launcherCommand(dir.str("none.py"), {}).error().message(),
              "stat " + dir.str("none.py") + ": No such file or directory");
}

TEST(ComputeLauncher, PythonLauncherAnswersTheProbe) {
    ComputeNode n;
    // The script returns its first argument as its only backend, so the check on backends below
    // proves that the launcher was really called with --probe.
    std::string path =
        n.script("worker.Py", "import sys\nprint('{\"ready\": true, \"backends\": [\"' + sys.argv[1] + '\"]}')\n");
    n.app.config.compute_launcher = path;
    auto p = probe(n);
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.ready);
    EXPECT_EQ(p.backends, std::vector<std::string>{"--probe"});
    // The answer names neither a class nor a version; these two values are filled in for a
    // launcher that is ready but leaves them out.
    EXPECT_EQ(p.runtime_class, "REFERENCE");
    EXPECT_EQ(p.runtime_version, "unknown");
}

TEST(ComputeLauncher, ConfigurationOverlaysTheProbe) {
    ComputeNode n;
    n.useLauncher(R"(echo '{"ready":false,"runtime_class":"grok1_jax_shard","runtime_version":"0.4","checkpoint_id":"own",
      "model_manifest_sha256":"aa","backends":[],"loaded_shard_ids":["s1"],"peer_latency_ms":{"n2":1.5},
      "error":"no weights"}')");
    auto p = probe(n);
    // Nothing is configured yet, so the launcher's own values stand, with the case they were
    // written in.
    EXPECT_EQ(p.runtime_class, "grok1_jax_shard");
    EXPECT_EQ(p.checkpoint_id, "own");
    // An empty list in the answer stays an empty list, and a missing one stays without a value.
    // The poll relies on the difference, since it sends null for the latter.
    EXPECT_EQ(p.backends, std::vector<std::string>{});
    EXPECT_FALSE(p.transports.has_value());
    EXPECT_EQ(p.error, "no weights") << "the launcher's own error passes through";

    // Configured values replace the launcher's. Blanks are trimmed from both the class and the
    // hash, but only the hash is lower-cased: " ABCDEF " becomes "abcdef", while the class keeps
    // its capitals.
    n.app.config.compute_runtime_class = " CUDA_GROK1_SHARD ";
    n.app.config.compute_checkpoint_id = "ckpt-1";
    n.app.config.compute_manifest_sha256 = " ABCDEF ";
    p = probe(n);
    EXPECT_EQ(p.runtime_class, "CUDA_GROK1_SHARD");
    EXPECT_EQ(p.checkpoint_id, "ckpt-1");
    EXPECT_EQ(p.model_manifest_sha256, "abcdef");
}

TEST(ComputeLauncher, ProbeWithoutALauncher) {
    ComputeNode n;
    // The switch is looked at before the launcher: neither is usable here, and the error is the
    // one about the switch.
    n.app.config.compute_enabled = false;
    expectFailedProbe(probe(n), "compute worker disabled");
    n.app.config.compute_enabled = true;
    expectFailedProbe(probe(n), "Grok-1 compute launcher is not configured");

    // The default launcher in the companion's compute directory is used once it exists.
    std::filesystem::create_directories(n.app.companionDir + "/compute");
    const std::string defaultPath = n.app.companionDir + "/compute/zelk-grok1-compute-worker.py";
    // The stream is a temporary, so it is closed at the end of this statement and the script is
    // complete on disk before anything runs it.
    std::ofstream(defaultPath) << "print('{\"ready\": true}')\n";
    EXPECT_EQ(defaultComputeLauncher(n.app), defaultPath);
    auto p = probe(n);
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.ready);
}

// The whole output must be one JSON value, so a log line before it or a second value after it
// spoils the probe. A non-zero exit gives just the status here, even with text on standard error;
// sync and task errors do append that text. The output limit is 64 MiB, 64 * 1024 * 1024 =
// 67108864 bytes, and it is what ends the "yes" case.
TEST(ComputeLauncher, BadProbeAnswers) {
    const std::string invalid = "invalid compute launcher probe JSON: ";
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // the whole text, or its start when it ends in ": "
    } cases[] = {
        {"log line first", "echo 'loading'; echo '{\"ready\":true}'", invalid},
        {"two values", "echo '{\"ready\":true} {\"ready\":true}'", invalid},
        {"nothing", "true", invalid + "unexpected end of JSON input"},
        {"invalid UTF-8", "printf '\\377\\376'", invalid},
        {"wrong type", "echo '{\"ready\":\"yes\",\"backends\":\"cpu\"}'", invalid},
        {"exit status with standard error", "echo oops >&2; exit 3", "exit status 3"},
        {"exit status without standard error", "exit 4", "exit status 4"},
        {"endless output", "yes", "compute launcher output exceeds 67108864 bytes"},
    };
    for (const auto& c : cases) {
        ComputeNode n;
        n.useLauncher(c.body);
        auto p = probe(n);
        // Parser messages go into detail after the colon, so for those only the start is compared;
        // other texts must match whole.
        if (c.error.ends_with(": ")) EXPECT_TRUE(p.error.starts_with(c.error)) << c.name << ": " << p.error;
        else EXPECT_EQ(p.error, c.error) << c.name;
        EXPECT_FALSE(p.ready) << c.name;
        EXPECT_EQ(p.runtime_class, "") << c.name;
    }
}

TEST(ComputeLauncher, MissingAndNotExecutableLaunchers) {
    ComputeNode n;
    n.app.config.compute_launcher = n.scripts.str("gone.sh");
    expectFailedProbe(probe(n), "stat " + n.scripts.str("gone.sh") + ": No such file or directory");
    // The file exists, so the stat succeeds and the failure comes from starting it. The text of
    // that error is left open; what counts is that there is one and that ready stays false.
    n.scripts.write("plain.sh", "#!/bin/sh\necho '{}'\n");
    n.app.config.compute_launcher = n.scripts.str("plain.sh");
    auto p = probe(n);
    EXPECT_NE(p.error, "");
    EXPECT_FALSE(p.ready);
}

TEST(ComputeLauncher, AHangingProbeIsKilledWithItsGroupAtTheDeadline) {
    ComputeNode n;
    // The shell starts a background sleep, records its process id and waits. Killing the shell
    // alone would leave the sleep running, so this tells a kill of the whole group from a kill of
    // one process.
    n.useLauncher(here + "sleep 30 & echo $! > \"$d/child.pid\"; wait");
    const auto started = std::chrono::steady_clock::now();
    expectFailedProbe(probe(n, std::chrono::milliseconds(300)), "context deadline exceeded");
    // Well under the 30 seconds of the sleep, so the probe did not wait for the child to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const std::string pid = trimSpace(n.scripts.read("child.pid"));
    ASSERT_FALSE(pid.empty());
    // The entry in /proc goes away only when the killed process has also been reaped, which can
    // happen a little after the probe returns, hence the repeated look.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + pid); })) << "the launcher's child lives on";
}

// Order is ignored but the number of repeats is not. The last pair has equal lengths and the same
// distinct members, yet "a" occurs twice on one side and once on the other, so comparing sizes and
// membership would not be enough.
TEST(ComputeLauncher, SameStringSetCountsRepeats) {
    using L = std::vector<std::string>;
    EXPECT_TRUE(sameStringSet({}, {}));
    EXPECT_TRUE(sameStringSet(L{"b", "a", "b"}, L{"a", "b", "b"}));
    EXPECT_FALSE(sameStringSet(L{"b", "a", "b"}, L{"b", "a"}));
    EXPECT_FALSE(sameStringSet(L{"a", "a", "b"}, L{"a", "b", "b"}));
}

Status sync(ComputeNode& n, const std::string& group, const std::vector<std::string>& shards) {
    return syncComputeAssignments(n.app, Context::background(), group, shards);
}

// A sync launcher that counts its runs in runs.log and keeps its input in stdin.json.
const std::string recordingSync = here + "echo run >> \"$d/runs.log\"; cat > \"$d/stdin.json\"\n";

TEST(ComputeLauncher, SyncRunsOnlyWhenTheAssignmentChanges) {
    ComputeNode n;
    n.useLauncher(recordingSync + "echo '{\"loaded_shard_ids\":[\"a\",\"b\"]}'");
    n.app.state.compute_assigned_shards = {"b", "a", "b"};

    // The state holds b, a, b and the request a, b, b: equal as counted sets. The launcher is left
    // alone, but the new group id is still taken over and saved.
    ASSERT_TRUE(sync(n, "g-1", {"a", "b", "b"}).ok());
    EXPECT_FALSE(std::filesystem::exists(n.scripts.str("runs.log"))) << "the same shards in another order";
    EXPECT_EQ(n.app.state.compute_group_id, "g-1");
    EXPECT_EQ(n.node.savedState().compute_group_id, "g-1");

    // Now "b" is asked for once instead of twice, which counts as a change and runs the launcher.
    // The assigned list is saved in the order of the request, the loaded list in the order of the
    // answer.
    ASSERT_TRUE(sync(n, "g-2", {"b", "a"}).ok());
    EXPECT_EQ(n.scripts.read("runs.log"), "run\n");
    EXPECT_EQ(n.launcherInput(), R"({"assigned_shard_ids":["b","a"],"compute_group_id":"g-2"})");
    auto saved = n.node.savedState();
    EXPECT_EQ(saved.compute_group_id, "g-2");
    EXPECT_EQ(saved.compute_assigned_shards, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(saved.compute_loaded_shards, (std::vector<std::string>{"a", "b"}));
}

// A sync takes effect as a whole or not at all. An error member wins even when the same answer
// lists loaded shards. Standard error is trimmed and put after the status, so '  disk full ' with
// exit 2 reads "exit status 2: disk full".
TEST(ComputeLauncher, FailedSyncsLeaveTheAssignment) {
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    } cases[] = {
        {"log line first", "echo 'loading shards'; echo '{\"loaded_shard_ids\":[]}'",
         "invalid assignment sync response: json: "},
        {"nothing", "true", "invalid assignment sync response: unexpected end of JSON input"},
        {"error member", "echo '{\"loaded_shard_ids\":[\"a\"],\"error\":\"out of VRAM\"}'", "out of VRAM"},
        {"exit with standard error", "echo '  disk full ' >&2; exit 2", "exit status 2: disk full"},
        {"exit without standard error", "exit 2", "exit status 2"},
    };
    for (const auto& c : cases) {
        ComputeNode n;
        n.useLauncher(recordingSync + c.body);
        // Old values are put in first, so that a sync which stored the new group or shards before
        // it failed would show.
        n.app.state.compute_assigned_shards = {"old"};
        n.app.state.compute_group_id = "g-0";
        auto s = sync(n, "g-1", {"a"});
        ASSERT_FALSE(s.ok()) << c.name;
        if (c.error.ends_with(": "))
            EXPECT_TRUE(s.error().message().starts_with(c.error)) << c.name << ": " << s.error().message();
        else EXPECT_EQ(s.error().message(), c.error) << c.name;
        EXPECT_EQ(n.app.state.compute_assigned_shards, std::vector<std::string>{"old"}) << c.name;
        EXPECT_EQ(n.app.state.compute_group_id, "g-0") << c.name;
    }
}

TEST(ComputeLauncher, SyncOfTenThousandShards) {
    ComputeNode n;
    n.useLauncher(recordingSync + "echo '{\"loaded_shard_ids\":[]}'");
    std::vector<std::string> shards;
    // The names alone come to 98890 bytes, and quotes and commas bring the input to about 129 KB.
    // That is more than a Linux pipe holds by default, so the input can only arrive whole if it is
    // written while the launcher reads.
    for (int i = 0; i < 10000; ++i) shards.push_back("shard-" + std::to_string(i));
    ASSERT_TRUE(sync(n, "g", shards).ok());
    EXPECT_EQ(n.node.savedState().compute_assigned_shards.size(), 10000u);
    EXPECT_NE(n.launcherInput().find("\"shard-9999\"],\"compute_group_id\":\"g\"}"), std::string::npos);
}

TEST(ComputeLauncher, HardwareFromTheCompanion) {
    ComputeNode n;
    auto ctx = Context::background();
    auto h = computeHardware(n.app, ctx);
    EXPECT_EQ(h.gpu_name, "RTX 4090");
    EXPECT_EQ(h.gpu_count, 2);
    // 24 GiB of video memory and, below, 64 GiB of main memory: both need more than 32 bits.
    EXPECT_EQ(h.vram_bytes, 25769803776);
    EXPECT_EQ(h.ram_bytes, 68719476736);

    // A count given as a string is dropped and reads 0, but the members before and after it are
    // kept.
    n.companion.answer = R"({"metrics":{"gpu_name":"A100","gpu_count":"eight","ram_bytes":5}})";
    h = computeHardware(n.app, ctx);
    EXPECT_EQ(h.gpu_name, "A100") << "what decoded counts";
    EXPECT_EQ(h.gpu_count, 0);
    EXPECT_EQ(h.ram_bytes, 5);

    // An answer past 2 MiB is cut there, so it no longer decodes.
    const std::string overLimit = R"({"metrics":{"gpu_name":"big"},"pad":")" + std::string(2u << 20, 'x') + "\"}";
    for (const std::string& garbage :
         {std::string("<html>down</html>"), std::string(), std::string(R"({"metrics":[1,2]})"), overLimit}) {
        n.companion.answer = garbage;
        // h still holds the last result on entry, so empty fields here also show that a failed
        // reading does not hand back older values.
        h = computeHardware(n.app, ctx);
        EXPECT_EQ(h.gpu_name, "") << garbage.substr(0, 40);
        EXPECT_EQ(h.gpu_count, 0) << garbage.substr(0, 40);
    }

    n.companion.answer = R"({"metrics":{"gpu_name":"slow"}})";
    // The delay is far longer than the 200 ms deadline, so the good answer can never arrive in
    // time.
    n.companion.delay = std::chrono::seconds(5);
    auto [slow, release] = Context::withTimeout(ctx, std::chrono::milliseconds(200));
    EXPECT_EQ(computeHardware(n.app, slow).gpu_name, "") << "a slow service is cut at the deadline";
    release();

    n.app.endpoints.companion = "http://127.0.0.1:9";
    EXPECT_EQ(computeHardware(n.app, ctx).gpu_name, "") << "a service that is down";
}

}  // namespace
}  // namespace tessary::test
