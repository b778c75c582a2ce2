// The compute worker against the reference control plane and the reference launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/lifecycle.h"
#include "compute/worker.h"
#include "inference/worker.h"
#include "integration/control_plane.h"
#include "json/canon.h"
#include "json/parse.h"

namespace tessary {
namespace {

const std::string referenceLauncher = std::string(TESSARY_SOURCE_DIR) + "/scripts/compute_launcher.py";

// A launcher script in dir that runs body with dir as $d.
std::string writeLauncher(const test::TempDir& dir, const std::string& body) {
    // The single quotes keep the shell from interpreting the path, which must not contain a single
    // quote itself.
    dir.write("launcher.sh", "#!/bin/sh\nd='" + dir.str() + "'\n" + body + "\n");
    // The agent starts the script as a program, which needs the execute permission that writing a
    // file does not give.
    std::filesystem::permissions(dir.str("launcher.sh"), std::filesystem::perms::owner_all);
    return dir.str("launcher.sh");
}

// The reference launcher keeping its state in dir, pointed at dir/checkpoint.
std::string referenceLauncherIn(const test::TempDir& dir) {
    // The checkpoint directory is only named here, not created: a test decides by creating it
    // whether the launcher is ready. With exec, Python takes the place of the shell, so its input,
    // output and exit status are the launcher's own, and "$@" hands on the arguments unchanged.
    return writeLauncher(dir, "export ZELK_COMPUTE_CHECKPOINT_DIR=\"$d/checkpoint\" "
                              "ZELK_COMPUTE_LAUNCHER_STATE=\"$d/launcher-state.json\"\nexec python3 '" +
                                  referenceLauncher + "' \"$@\"");
}

// Follows one task through a single tick, from the queue to its stored result, and then uses a
// second, idle tick to see what the node reports about itself afterwards.
TEST(ComputeWithDevplane, ATaskIsLeasedRunAndCompleted) {
    ControlPlane cp;
    test::NodeFixture node;
    auto app = enrolledAgent(cp, node);
    test::TempDir tools;
    // An empty directory is enough for the reference launcher to call itself ready.
    std::filesystem::create_directory(tools.str("checkpoint"));
    app->config.compute_launcher = referenceLauncherIn(tools);
    // The request has its keys out of order on purpose of the check on the output id. The group
    // g-1 and the shard s1 given here must turn up later in the agent's state.
    ASSERT_TRUE(cp.store->addTask(devplane::Worker::compute, "ct-1",
                                  R"({"id":"ct-1","operation":"REFERENCE_CHECKSUM","shard_id":"s1","attempt":1,)"
                                  R"("request":{"b":[1,2],"a":"x"}})",
                                  "g-1", {"s1"})
                    .ok());

    ASSERT_TRUE(computeWorkerTick(*app, Context::background()).ok());
    EXPECT_EQ(app->state.compute_last_error, "");

    auto tasks = *cp.store->tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].status, "COMPLETED");
    auto result = *json::parse(tasks[0].result);
    EXPECT_EQ(result.find("error"), nullptr) << tasks[0].result;
    // The output id is the hash of the request in canonical form, with sorted keys and no spaces:
    // {"b":[1,2],"a":"x"} is hashed as {"a":"x","b":[1,2]}.
    EXPECT_EQ(result.find("output_object_id")->asString(), "sha256:" + shaHex(R"({"a":"x","b":[1,2]})"));
    EXPECT_EQ(app->state.compute_completed_tasks, 1);
    EXPECT_EQ(app->state.compute_group_id, "g-1");
    EXPECT_EQ(app->state.compute_loaded_shards, std::vector<std::string>{"s1"});
    // The launcher records the group in its own file too, apart from the agent's state.
    EXPECT_NE(tools.read("launcher-state.json").find("\"g-1\""), std::string::npos);

    ASSERT_TRUE(computeWorkerTick(*app, Context::background()).ok()) << "nothing more queued";
    auto nodes = *cp.store->nodes();
    ASSERT_EQ(nodes.size(), 1u);
    // Two ticks made two polls, but only the first found a task to lease.
    EXPECT_EQ(nodes[0].compute.polls, 2);
    EXPECT_EQ(nodes[0].compute.leases, 1);
    // This is the poll of the second tick, so it already lists the shard that the first tick
    // loaded.
    auto lastPoll = *json::parse(nodes[0].compute.last_poll);
    EXPECT_EQ(lastPoll.find("runtime_class")->asString(), "REFERENCE");
    EXPECT_EQ(lastPoll.find("loaded_shard_ids")->asArray().size(), 1u);
}

TEST(ComputeWithDevplane, WithoutACheckpointTheReferenceLauncherSaysWhyAndGetsNoTask) {
    ControlPlane cp;
    test::NodeFixture node;
    auto app = enrolledAgent(cp, node);
    test::TempDir tools;
    // The same launcher as above, but the checkpoint directory it is pointed at does not exist.
    app->config.compute_launcher = referenceLauncherIn(tools);
    ASSERT_TRUE(cp.store->addTask(devplane::Worker::compute, "ct-1", R"({"id":"ct-1","operation":"EXPERT_FFN"})", "", {})
                    .ok());

    // A launcher that is not ready does not fail the tick; the reason goes to the state, and the
    // task stays in the queue for another node.
    ASSERT_TRUE(computeWorkerTick(*app, Context::background()).ok());
    EXPECT_FALSE(app->state.compute_ready);
    EXPECT_TRUE(app->state.compute_last_error.starts_with("checkpoint directory ")) << app->state.compute_last_error;
    EXPECT_EQ((*cp.store->tasks())[0].status, "QUEUED");
    auto applications = *cp.store->applications(std::nullopt);
    // The node has applied for the compute role even though its launcher is not ready.
    ASSERT_EQ(applications.size(), 1u);
    EXPECT_EQ(applications[0].roles, std::vector<std::string>{"COMPUTE_WORKER"});
}

TEST(ReferenceComputeLauncher, RefusesTasksItCannotRun) {
    test::TempDir tools;
    const std::string launcher = referenceLauncherIn(tools);
    // Runs the launcher without an agent, with the task as its input, and returns the error from
    // its answer. A refused task is still a successful run with one JSON answer, so both are
    // checked first; an empty string means the launcher named no error.
    auto taskError = [&](const std::string& task) {
        auto output = runLauncher(Context::background(), launcher, {"--task-json", "-"}, task, true);
        EXPECT_TRUE(output.ok()) << output.error().message();
        ComputeResult result;
        EXPECT_TRUE(output.ok() && decodeSingleJSON(*output, result).ok());
        return result.error;
    };
    const std::string checksum = R"({"id":"t","operation":"REFERENCE_CHECKSUM","shard_id":"s9","request":{}})";
    EXPECT_TRUE(taskError(checksum).starts_with("compute launcher not ready: checkpoint directory "));
    // The same task is sent before and after this line, so the change in the answer is due to the
    // directory alone.
    std::filesystem::create_directory(tools.str("checkpoint"));
    EXPECT_EQ(taskError(checksum), "shard 's9' is not loaded");
    EXPECT_TRUE(taskError(R"({"id":"t","operation":"EXPERT_FFN"})")
                    .starts_with("operation 'EXPERT_FFN' needs the Grok-1 executor"));
    // An unknown option is no refused task: the launcher exits with status 2, and runLauncher
    // turns that into a failed result whose message begins with the status.
    auto usage = runLauncher(Context::background(), launcher, {"--serve"}, "", true);
    ASSERT_FALSE(usage.ok());
    EXPECT_TRUE(usage.error().message().starts_with("exit status 2: Reference compute launcher"))
        << usage.error().message();
}

// Every loop draws from one sequence counter; the control plane refuses a number used twice.
TEST(ComputeWithDevplane, AllLoopsTogetherNeverReuseASequenceNumber) {
    ControlPlane cp;
    test::NodeFixture node;
    auto app = enrolledAgent(cp, node);
    test::TempDir tools;
    // This launcher is never ready, yet the compute worker goes on polling, and the poll count at
    // the end relies on that.
    app->config.compute_launcher = writeLauncher(tools, R"(echo '{"ready":false,"error":"no checkpoint"}')");
    ASSERT_TRUE(cp.store->addProject("p-1", R"({"id":"p-1","name":"Demo","objective":"heat sinks"})").ok());

    ASSERT_TRUE(start(*app).ok());
    // Beside the agent's own loops, two more workers at a fast pace, to make the draws collide.
    auto [busy, stopBusy] = Context::withCancel(Context::background());
    ComputeWorkerTimes fast;
    fast.period = fast.errorPause = std::chrono::milliseconds(20);
    // The capture busy = busy gives the thread its own copy of the context; not every compiler can
    // capture a structured binding by name.
    std::thread compute([&, busy = busy] { computeWorkerLoop(*app, busy, fast); });
    std::thread inference([&, busy = busy] {
        while (!busy.done()) (void)inferenceWorkerTick(*app, busy);
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Both threads use the app by reference and must be joined before it goes away. No ASSERT may
    // stand between their start and the joins, since leaving the test with a joinable std::thread
    // ends the whole program.
    stopBusy();
    compute.join();
    inference.join();
    pause(*app);
    ASSERT_TRUE(app->waitForTasks(std::chrono::seconds(20)));

    // No task is queued in this test, so a 409 here would come from a sequence number and not from
    // a lease.
    EXPECT_EQ(cp.conflicts.load(), 0);
    auto nodes = *cp.store->nodes();
    ASSERT_EQ(nodes.size(), 1u);
    // Shows that both loops really drew numbers; without polls, zero conflicts would prove
    // nothing.
    EXPECT_GT(nodes[0].compute.polls, 5);
    EXPECT_GT(nodes[0].inference.polls, 5);
}

}  // namespace
}  // namespace tessary
