// The compute tick and loop against a fake control plane and companion, with launcher scripts.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "compute/worker.h"
#include "compute_fakes.h"
#include "core/text.h"

namespace tessary::test {
namespace {

// Put at the head of a script, it makes $d the script's own folder, where the tests look for the
// files that the script leaves.
const std::string here = "d=$(dirname \"$0\")\n";
// A launcher that probes ready with one shard loaded, syncs to what it is asked, and answers a
// task (kept in task.json) with taskAnswer.
std::string launcherAnswering(const std::string& taskAnswer) {
    // The first argument picks the branch. taskAnswer is pasted in as shell commands, so it may
    // print, fail or sleep, and it runs only after the task has been read in full. The sync branch
    // reports s1 and s2 as loaded whatever it was asked for, so tests must not expect a third
    // shard among the loaded ones.
    return here + "case \"$1\" in\n"
                  "--probe) echo '{\"ready\":true,\"runtime_class\":\"grok1_jax_shard\",\"runtime_version\":\"1.2\","
                  "\"backends\":[\"cuda\"],\"transports\":[\"tcp\"],\"loaded_shard_ids\":[\"s1\"],"
                  "\"region\":\"eu\",\"peer_latency_ms\":{\"n2\":2.5}}' ;;\n"
                  "--sync-shards-json) cat > \"$d/sync.json\"; echo '{\"loaded_shard_ids\":[\"s1\",\"s2\"]}' ;;\n"
                  "--task-json) cat > \"$d/task.json\"; " +
           taskAnswer + " ;;\nesac\n";
}

// The adjacent literals join into one echo of one JSON object. The logit is written 1.50 on
// purpose: a conversion to a number and back would drop the zero, and the completion is checked
// for it.
const std::string taskAnswerOK =
    R"(echo '{"output_object_id":"obj-1","selected_experts":[3,5],"route_weights":[0.25,0.75],)"
    R"("response":{"logits":[1.50]},)"
    R"("prompt_tokens":2,"completion_tokens":1,"token_id":42,"token_text":"hi","finish_reason":"stop"}')";

// The lease token stands beside the task, not in it. The task also carries an expert of 0, a
// status and a member the worker does not know; none of these may stop the task, and none reaches
// the launcher.
const std::string leasedTask =
    R"({"ok":true,"lease_token":"lease-1","task":{"id":"t-1","session_id":"s","logical_step_id":"l",)"
    R"("operation":"EXPERT_FFN",)"
    R"("shard_id":"s1","layer":2,"expert":0,"attempt":1,"speculative":false,"request":{"x":[1,2]},"token_ids":[7],)"
    R"("status":"LEASED","unknown_member":true}})";

// Runs exactly one tick that cannot be cancelled and keeps only its outcome; the value a
// successful tick returns is of use to computeWorkerPass, not to these tests.
Status tick(ComputeNode& n) {
    auto next = computeWorkerTick(n.app, Context::background(), quickTimes());
    return next.ok() ? Status() : Status(next.error());
}

TEST(ComputeWorker, PollAnnouncesTheProbeAndHardware) {
    ComputeNode n;
    // No task is leased in this test, so the task branch needs only a command that does nothing.
    n.useLauncher(launcherAnswering("true"));
    // Set on the running app, past the limits that loading a config applies, so the poll itself
    // has to raise 0 to 1.
    n.app.config.compute_max_concurrent = 0;
    ASSERT_TRUE(tick(n).ok());

    auto polls = n.cp.polls();
    ASSERT_EQ(polls.size(), 1u);
    // The signature is checked against the body exactly as it was sent, not against a parsed and
    // rewritten copy.
    EXPECT_TRUE(signatureVerifies(polls[0].body, n.node.fixture.key));
    auto body = parsed(polls[0].body);
    // Names and their order are both fixed, with the signature last. There is no last_error
    // member, since the probe succeeded; the failed probe below does send one.
    EXPECT_EQ(keysOf(body),
              (std::vector<std::string>{"schema", "node_id", "timestamp", "sequence", "runtime_class", "runtime_version",
                                        "checkpoint_id", "model_manifest_sha256", "gpu_name", "gpu_count", "vram_bytes",
                                        "ram_bytes", "max_loaded_shard_bytes", "max_concurrent", "backends", "transports",
                                        "loaded_shard_ids", "region", "peer_latency_ms", "ready", "signature_b64"}));
    EXPECT_EQ(text(body, "schema"), "ZELK_COMPUTE_WORKER_POLL_V1");
    // The poll sends the class in capitals, although the launcher wrote it in lower case and the
    // state keeps it that way.
    EXPECT_EQ(text(body, "runtime_class"), "GROK1_JAX_SHARD");
    EXPECT_EQ(text(body, "gpu_name"), "RTX 4090");
    // Comparing the digits as text shows that the number is sent as a plain integer, without
    // rounding or an exponent.
    EXPECT_EQ(body.find("vram_bytes")->numberText(), "25769803776");
    EXPECT_EQ(body.find("max_concurrent")->numberText(), "1") << "0 configured is announced as 1";
    // The number sent is the one the app now holds, and the saved state below has it too, so a
    // restart does not fall behind what was announced.
    EXPECT_EQ(body.find("sequence")->numberText(), std::to_string(n.app.state.sequence));
    EXPECT_TRUE(body.find("ready")->asBool());

    auto saved = n.node.savedState();
    EXPECT_EQ(saved.compute_runtime_class, "grok1_jax_shard") << "stored as the probe gave it";
    EXPECT_TRUE(saved.compute_ready);
    EXPECT_FALSE(saved.compute_last_poll_at.empty());
    EXPECT_EQ(saved.compute_last_error, "");
    EXPECT_EQ(saved.sequence, n.app.state.sequence);
    // The list of applications is read once, and as it already covers the role, none is filed.
    EXPECT_EQ(n.cp.to("POST", "/api/v1/nodes/role-applications").size(), 0u) << "already approved";
    EXPECT_EQ(n.cp.to("GET", "/api/v1/nodes/role-applications").size(), 1u);
}

// Launcher, role and hardware are all missing at once, and the tick still succeeds and polls. Each
// gap is shown in its own way: the role is applied for, the hardware is left empty and the
// launcher's error is sent along.
TEST(ComputeWorker, AFailedProbeStillPolls) {
    ComputeNode n;  // no launcher anywhere
    n.cp.roleApplications = R"({"applications":[]})";
    n.companion.answer = "garbage";
    ASSERT_TRUE(tick(n).ok());

    auto filed = n.cp.to("POST", "/api/v1/nodes/role-applications");
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(parsed(filed[0].body).find("roles")->asArray()[0].asString(), "COMPUTE_WORKER");
    auto body = parsed(n.cp.polls().at(0).body);
    // A probe without an answer has no lists, so these two are sent as null. loaded_shard_ids is
    // left out altogether, which is why the lookup below finds no member.
    EXPECT_TRUE(body.find("backends")->isNull());
    EXPECT_TRUE(body.find("transports")->isNull());
    EXPECT_EQ(text(body, "runtime_class"), "");
    EXPECT_EQ(text(body, "checkpoint_id"), "");
    EXPECT_EQ(text(body, "gpu_name"), "");
    EXPECT_FALSE(body.find("ready")->asBool());
    EXPECT_EQ(text(body, "last_error"), "Grok-1 compute launcher is not configured");
    EXPECT_EQ(body.find("loaded_shard_ids"), nullptr);
    EXPECT_EQ(n.node.savedState().compute_last_error, "Grok-1 compute launcher is not configured");
}

TEST(ComputeWorker, ATaskIsRunAndCompleted) {
    ComputeNode n;
    n.useLauncher(launcherAnswering(taskAnswerOK));
    n.cp.answerPolls(leasedTask);
    // Capturing covers the tick alone. The log line ends in a duration that differs between runs,
    // so only the part before it is looked for.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(tick(n).ok());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("compute task t-1 completed: ok, "), std::string::npos) << log;

    // What the launcher gets is built from the known members, not copied from the answer. Expert
    // 0, the status and the unknown member are gone, while "speculative":false is written even
    // though it is the default. The request is passed on as it came.
    EXPECT_EQ(n.scripts.read("task.json"),
              R"({"id":"t-1","session_id":"s","logical_step_id":"l","operation":"EXPERT_FFN","shard_id":"s1","layer":2,)"
              R"("attempt":1,"speculative":false,"request":{"x":[1,2]},"token_ids":[7]})");
    auto completions = n.cp.completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(signatureVerifies(completions[0].body, n.node.fixture.key));
    auto body = parsed(completions[0].body);
    std::vector<std::string> keys = keysOf(body);
    std::erase(keys, "latency_ms");  // omitted when the task took under a millisecond
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "node_id", "task_id", "lease_token", "timestamp",
                                              "output_object_id", "selected_experts", "route_weights", "response",
                                              "prompt_tokens", "completion_tokens", "token_id", "token_text",
                                              "finish_reason", "signature_b64"}));
    EXPECT_EQ(text(body, "schema"), "ZELK_COMPUTE_WORKER_COMPLETE_V1");
    EXPECT_EQ(text(body, "task_id"), "t-1");
    EXPECT_EQ(text(body, "lease_token"), "lease-1");
    // The response is carried as raw text: the trailing zero of 1.50 survives the way from the
    // launcher to the control plane.
    EXPECT_EQ(body.find("response")->find("logits")->asArray()[0].numberText(), "1.50");
    EXPECT_EQ(n.node.savedState().compute_completed_tasks, 1);
    EXPECT_EQ(n.node.savedState().compute_last_error, "");
}

// After a completed task the pass polls again at once; a task the launcher failed waits for
// the next tick.
TEST(ComputeWorker, APassPollsAgainAtOnceAfterACompletedTask) {
    ComputeNode n;
    n.useLauncher(launcherAnswering(taskAnswerOK));
    // The two queued answers lease a task each, and later polls get the fake's usual answer
    // without a task. The pass therefore ends by itself after the third poll.
    n.cp.queuedAnswers = {leasedTask, leasedTask};
    ASSERT_TRUE(computeWorkerPass(n.app, Context::background(), quickTimes()).ok());
    EXPECT_EQ(n.cp.completions().size(), 2u);
    EXPECT_EQ(n.cp.polls().size(), 3u) << "two polls that leased a task, then one that found none";
    EXPECT_EQ(n.node.savedState().compute_completed_tasks, 2);

    n.useLauncher(launcherAnswering(R"(echo '{"error":"out of memory"}')"));
    // The node is the same, so the counts go on from before: 2 + 1 completions and 3 + 1 polls.
    // The second queued lease is never fetched, because the first task already failed.
    n.cp.queuedAnswers = {leasedTask, leasedTask};
    ASSERT_TRUE(computeWorkerPass(n.app, Context::background(), quickTimes()).ok());
    EXPECT_EQ(n.cp.completions().size(), 3u);
    EXPECT_EQ(n.cp.polls().size(), 4u) << "a failed task ends the pass";
}

// A task that fails is still a job done for the tick: the lease is answered with a completion that
// carries the error, and the tick returns success. The error is also kept in the state, and the
// task is not counted as completed. Text on standard error follows the exit status, as it does for
// a sync.
TEST(ComputeWorker, TaskFailuresGoIntoTheCompletion) {
    struct Case {
        const char* name;
        std::string answer;
        std::string error;  // whole, or a start ending in ": "
    } cases[] = {
        {"error member only", R"(echo '{"error":"shard not loaded"}')", "shard not loaded"},
        {"exit with standard error", "echo 'CUDA oom' >&2; exit 1", "exit status 1: CUDA oom"},
        {"two values", R"(echo '{"error":"a"}{"error":"b"}')", "json: "},
        {"endless output", "yes", "compute launcher output exceeds 67108864 bytes"},
    };
    for (const auto& c : cases) {
        ComputeNode n;
        n.useLauncher(launcherAnswering(c.answer));
        n.cp.answerPolls(leasedTask);
        ASSERT_TRUE(tick(n).ok()) << c.name;
        auto completions = n.cp.completions();
        ASSERT_EQ(completions.size(), 1u) << c.name;
        auto body = parsed(completions[0].body);
        const std::string error = text(body, "error");
        if (c.error.ends_with(": ")) EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
        else EXPECT_EQ(error, c.error) << c.name;
        // A completion has either a result or an error; with an error the result members are left
        // out rather than sent empty.
        EXPECT_EQ(body.find("output_object_id"), nullptr) << c.name;
        EXPECT_EQ(body.find("response"), nullptr) << c.name;
        auto saved = n.node.savedState();
        EXPECT_EQ(saved.compute_last_error, error) << c.name;
        EXPECT_EQ(saved.compute_completed_tasks, 0) << c.name;
    }
}

TEST(ComputeWorker, AHomeThatCannotBeWrittenStopsPollsAndSaysSo) {
    ComputeNode n;
    n.useLauncher(launcherAnswering(taskAnswerOK));
    n.app.state.sequence = 1000 * sequenceBlock;  // past every block reserved so far
    // The sequence now lies beyond what is reserved, so the next poll first needs a new block
    // written to disk, and with the home gone that write fails.
    std::filesystem::remove_all(n.node.fixture.home());
    auto s = tick(n);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(n.cp.polls().empty()) << "a number that cannot be reserved on disk is never sent";
    // Read from memory, since the state cannot be saved either.
    EXPECT_EQ(n.app.state.compute_last_error, s.error().message());
    EXPECT_NE(s.error().message().find(n.node.fixture.home()), std::string::npos) << s.error().message();
}

TEST(ComputeWorker, ARefusedCompletionIsRecorded) {
    ComputeNode n;
    n.useLauncher(launcherAnswering(taskAnswerOK));
    n.cp.answerPolls(leasedTask);
    // The launcher does its work here, and only the report of it is turned down. The tick then
    // fails, unlike for a failed task, and the task does not count as completed.
    n.cp.completeStatus = 409;
    auto s = tick(n);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "HTTP 409: lease expired");
    EXPECT_EQ(n.node.savedState().compute_last_error, "HTTP 409: lease expired");
    EXPECT_EQ(n.node.savedState().compute_completed_tasks, 0);
}

TEST(ComputeWorker, AssignmentsAreSyncedBeforeTheTask) {
    ComputeNode n;
    n.useLauncher(launcherAnswering(taskAnswerOK));
    // The same two shards in another order than the answer below gives, so only the group id is
    // new and the launcher is not needed.
    n.app.state.compute_assigned_shards = {"s2", "s1"};
    n.cp.answerPolls(R"({"ok":true,"task":null,"compute_group_id":"g-1","assigned_shard_ids":["s1","s2"]})");
    ASSERT_TRUE(tick(n).ok());
    EXPECT_FALSE(std::filesystem::exists(n.scripts.str("sync.json"))) << "the same shards: no launcher run";
    EXPECT_EQ(n.node.savedState().compute_group_id, "g-1");

    // The third shard makes this a real change. The saved loaded list is what the launcher
    // answered, s1 and s2, not the three it was asked for.
    n.cp.answerPolls(R"({"ok":true,"compute_group_id":"g-2","assigned_shard_ids":["s1","s2","s3"]})");
    ASSERT_TRUE(tick(n).ok());
    EXPECT_EQ(n.scripts.read("sync.json"), R"({"assigned_shard_ids":["s1","s2","s3"],"compute_group_id":"g-2"})");
    auto saved = n.node.savedState();
    EXPECT_EQ(saved.compute_group_id, "g-2");
    EXPECT_EQ(saved.compute_loaded_shards, (std::vector<std::string>{"s1", "s2"}));

    // A null list means that nothing is said about shards, so the group id next to it is ignored
    // as well. It does not mean an assignment of no shards.
    n.cp.answerPolls(R"({"ok":true,"task":null,"compute_group_id":"g-3","assigned_shard_ids":null})");
    ASSERT_TRUE(tick(n).ok());
    EXPECT_EQ(n.node.savedState().compute_group_id, "g-2") << "no assignment: nothing changes";
}

TEST(ComputeWorker, AFailedSyncHoldsBackTheTask) {
    ComputeNode n;
    // The sync branch prints a log line before its JSON, which makes the answer invalid. The task
    // branch would leave a file named ran, so its absence shows that the task was not started.
    n.useLauncher(here + "case \"$1\" in --probe) echo '{\"ready\":true}' ;; --sync-shards-json) echo 'loading'; "
                         "echo '{}' ;; --task-json) touch \"$d/ran\" ;; esac");
    std::string answer = leasedTask;
    // Inserts before the closing brace of the whole answer: ...true}} becomes
    // ...true},"compute_group_id":"g",...}. The new members then stand beside the task and not
    // inside it.
    answer.insert(answer.size() - 1, R"(,"compute_group_id":"g","assigned_shard_ids":["s9"])");
    n.cp.answerPolls(answer);
    auto s = tick(n);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().starts_with("invalid assignment sync response: ")) << s.error().message();
    // The saved text says which step failed; the error that the tick returns lacks this prefix.
    EXPECT_TRUE(n.node.savedState().compute_last_error.starts_with("compute shard sync: invalid assignment sync response: "));
    EXPECT_TRUE(n.node.savedState().compute_assigned_shards.empty()) << "the next tick tries again";
    EXPECT_FALSE(std::filesystem::exists(n.scripts.str("ran")));
    EXPECT_TRUE(n.cp.completions().empty());
}

// Null is accepted for an absent task, list or token, but a value of another type spoils the whole
// answer. In the failing cases the tick returns the error and saves the same text, and in none of
// them is a completion sent.
TEST(ComputeWorker, BadPollAnswers) {
    struct Case {
        const char* name;
        int status;
        std::string answer;
        std::string error;  // empty: the tick succeeds
    } cases[] = {
        {"null lists and task", 200, R"({"ok":true,"task":null,"assigned_shard_ids":null,"lease_token":null})", ""},
        {"wrong task type", 200, R"({"ok":true,"task":"t-1"})", "json: "},
        {"wrong shard list type", 200, R"({"ok":true,"assigned_shard_ids":"s1"})", "json: "},
        {"not JSON", 200, "<html>", "json: "},
        {"error status", 503, "", "HTTP 503: control plane busy"},
    };
    for (const auto& c : cases) {
        ComputeNode n;
        n.useLauncher(launcherAnswering(taskAnswerOK));
        n.cp.pollStatus = c.status;
        n.cp.answerPolls(c.answer);
        auto s = tick(n);
        // An empty expected text stands for success, so this one line checks both kinds of case.
        EXPECT_EQ(s.ok(), c.error.empty()) << c.name;
        if (!s.ok()) {
            EXPECT_TRUE(s.error().message().starts_with(c.error)) << c.name << ": " << s.error().message();
            EXPECT_EQ(n.node.savedState().compute_last_error, s.error().message()) << c.name;
        }
        EXPECT_TRUE(n.cp.completions().empty()) << c.name;
    }
}

TEST(ComputeWorker, AHugeTaskRequestPassesThrough) {
    ComputeNode n;
    n.useLauncher(launcherAnswering(taskAnswerOK));
    // 2 << 20 is 2097152 characters, so the poll answer as a whole exceeds 2 MiB. The limit on
    // answers from the companion does not hold for those of the control plane.
    const std::string big(2u << 20, 'x');
    n.cp.answerPolls(R"({"ok":true,"lease_token":"l","task":{"id":"big","request":{"blob":")" + big + R"("}}})");
    ASSERT_TRUE(tick(n).ok());
    // The task gave just an id and a request. The other texts are written empty and attempt as 0,
    // while layer, expert and token_ids are left out.
    EXPECT_EQ(n.scripts.read("task.json"), R"({"id":"big","session_id":"","logical_step_id":"","operation":"","shard_id":"",)"
                                           R"("attempt":0,"speculative":false,"request":{"blob":")" + big + "\"}}");
    EXPECT_EQ(n.node.savedState().compute_completed_tasks, 1);
}

// Raw members keep every number the JSON grammar allows as it was written, however far outside
// the range of a double.
TEST(ComputeWorker, RawMembersKeepNumbersBeyondADouble) {
    ComputeNode n;
    // A double ends near 1.8e308, so 1e400 would become infinity and 1e-400 would become zero. The
    // capital E also shows whether the text was kept or written anew.
    n.useLauncher(launcherAnswering(R"(echo '{"response":{"big":1e400,"tiny":-1E-400}}')"));
    n.cp.answerPolls(R"({"ok":true,"lease_token":"l","task":{"id":"t","request":{"x":[1e400,-1e400,1e-400]}}})");
    ASSERT_TRUE(tick(n).ok());
    EXPECT_NE(n.scripts.read("task.json").find(R"("request":{"x":[1e400,-1e400,1e-400]})"), std::string::npos)
        << n.scripts.read("task.json");
    auto completions = n.cp.completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_NE(completions[0].body.find(R"("response":{"big":1e400,"tiny":-1E-400})"), std::string::npos)
        << completions[0].body;
    EXPECT_EQ(n.node.savedState().compute_completed_tasks, 1);
}

TEST(ComputeWorker, TicksThatFallDueDuringALongTickCollapseIntoOne) {
    using namespace std::chrono_literals;
    // Any fixed point will do, since the function is given the time and reads no clock. The test
    // therefore needs no waiting.
    const auto start = Context::Clock::time_point() + 100s;
    struct Case {
        const char* name;
        std::int64_t taken;
        Context::Clock::duration now;  // after start
        std::int64_t number;
        Context::Clock::duration at;  // after start
    } cases[] = {
        {"the first tick waits a period", 0, 0ms, 1, 1s},
        {"a short tick waits for the next", 1, 1200ms, 2, 2s},
        {"a tick that ran over", 1, 2100ms, 2, 2100ms},
        {"ticks 2 and 3 fell due: one runs at once", 1, 3500ms, 3, 3500ms},
        {"then the timer again", 3, 3600ms, 4, 4s},
    };
    // Tick k is due k periods after the start. With one tick taken and 3.5 s gone, ticks 2 and 3
    // are overdue, so the next is number 3 and it runs now, at 3.5 s. Seen from 3.6 s, tick 4 is
    // due at 4 s: the late run did not shift the timetable.
    for (const auto& c : cases) {
        auto next = nextComputeTick(start, c.taken, start + c.now, 1s);
        EXPECT_EQ(next.number, c.number) << c.name;
        EXPECT_EQ(next.at - start, c.at) << c.name;
    }
}

TEST(ComputeWorker, TheLoopTicksEachPeriodAndEndsWithTheContext) {
    ComputeNode n;
    n.useLauncher(launcherAnswering("true"));
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The lambda takes its own copy of the context, while n is shared by reference and has to
    // outlive the thread.
    std::thread loop([&, ctx = ctx] { computeWorkerLoop(n.app, ctx, quickTimes()); });
    // A failed wait is only noted, so that the cancellation and the join below still take place;
    // destroying a thread that was not joined would end the whole test program.
    EXPECT_TRUE(eventually([&] { return n.cp.polls().size() >= 3; }));
    cancel();
    loop.join();
    // Counted after the join, when the loop can add no more polls of its own. Anything it had left
    // running would show up in the 200 ms that follow.
    const auto polled = n.cp.polls().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(n.cp.polls().size(), polled) << "no tick after the cancellation";
}

TEST(ComputeWorker, CancellationKillsARunningTask) {
    ComputeNode n;
    // The sleep is a child of the launcher's shell, so cancelling has to end the whole group and
    // not just the shell.
    n.useLauncher(launcherAnswering("sleep 30 & echo $! > \"$d/child.pid\"; wait"));
    n.cp.answerPolls(leasedTask);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread loop([&, ctx = ctx] { computeWorkerLoop(n.app, ctx, quickTimes()); });
    // The file appears once the task's child has been started, so the cancellation hits a running
    // task and not the poll before it.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(n.scripts.str("child.pid")); }));
    cancel();
    loop.join();
    const std::string pid = trimSpace(n.scripts.read("child.pid"));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + pid); })) << "the task's child lives on";
    auto completions = n.cp.completions();
    // The completion is sent although the loop's context is already cancelled by then, so sending
    // it cannot depend on that context.
    ASSERT_EQ(completions.size(), 1u) << "a task cut short is still reported";
    EXPECT_EQ(text(parsed(completions[0].body), "error"), "context canceled");
}

// A pause during the probe cuts it short: the tick publishes nothing and polls nothing, so the
// state still says what the last whole tick found.
TEST(ComputeWorker, APauseDuringTheProbeLeavesThePublishedState) {
    ComputeNode n;
    n.useLauncher(launcherAnswering("true"));
    // A whole tick comes first, so there is a good published state that the interrupted one could
    // spoil.
    ASSERT_TRUE(tick(n).ok());
    const LocalState before = n.node.savedState();
    n.useLauncher("touch \"" + n.scripts.str("probing") + "\"; sleep 30");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The tick blocks this thread, so the cancellation has to come from another. It waits for the
    // file that the new launcher creates, which places the pause inside the probe.
    std::thread pauser([&, cancel = cancel] {
        (void)eventually([&] { return std::filesystem::exists(n.scripts.str("probing")); });
        cancel();
    });
    auto cut = computeWorkerTick(n.app, ctx, quickTimes());
    pauser.join();
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "context canceled");
    // The one poll is that of the first tick. The checks below compare the saved state with the
    // copy taken then, down to the time of the last poll, and the cancellation is not recorded as
    // a worker error.
    EXPECT_EQ(n.cp.polls().size(), 1u);
    const LocalState after = n.node.savedState();
    EXPECT_TRUE(after.compute_ready);
    EXPECT_EQ(after.compute_runtime_class, before.compute_runtime_class);
    EXPECT_EQ(after.compute_last_error, "");
    EXPECT_EQ(after.compute_last_poll_at, before.compute_last_poll_at);
}

}  // namespace
}  // namespace tessary::test
