// The agent against the reference control plane, both on loopback: every message the agent
// sends must pass the control plane's token, signature and sequence checks.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent/lifecycle.h"
#include "integration/control_plane.h"
#include "inference/worker.h"
#include "json/parse.h"
#include "support/fake_server.h"

namespace tessary {
namespace {

// Runs two cycles by hand, then the agent's own loops until a pause, and gathers the sequence
// numbers the control plane stored. The gathered set is then held against the agent's own counter,
// so the test sees both a number used twice and a last number that never arrived.
TEST(AgentWithDevplane, CyclesVerifyAndSequencesNeverRepeat) {
    ControlPlane cp;
    test::NodeFixture node;
    auto app = enrolledAgent(cp, node);
    ASSERT_TRUE(cp.store->addProject("p-1", R"({"id":"p-1","name":"Demo","objective":"heat sinks"})").ok());

    auto first = runOnce(*app);  // heartbeat, poll, and the project, whose run finds no candidates
    ASSERT_FALSE(first.ok());
    // A failed cycle reports its error twice, as the returned result and in the state, and must
    // not leave the state marked as running.
    EXPECT_EQ(app->state.last_error, first.error().message());
    EXPECT_FALSE(app->state.running);
    ASSERT_TRUE(runOnce(*app).ok()) << "the second poll finds no more work";

    ASSERT_TRUE(start(*app).ok());
    // Waits up to 500 times 10 ms, about five seconds, for four messages. Running out of time ends
    // the loop without an error, so the size check further down is what reports it.
    for (int i = 0; i < 500 && cp.messages().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pause(*app);
    // Tasks still running could store another message, so the count that the final check compares
    // with is taken only after they have ended.
    ASSERT_TRUE(app->waitForTasks(std::chrono::seconds(20)));
    auto afterPause = cp.messages().size();

    auto messages = cp.messages();
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages.back().kind, "HEARTBEAT") << "pause sends a heartbeat last";
    std::set<std::uint64_t> seen;
    for (const auto& m : messages) {
        EXPECT_EQ(m.node_id, "lab node &1");
        // A message may carry no sequence number; it has nothing to compare and is passed over.
        if (!m.sequence) continue;
        EXPECT_TRUE(seen.insert(*m.sequence).second) << "sequence " << *m.sequence << " used twice";
    }
    // Worker polls are kept only as the node's latest poll, whose number may be the highest.
    auto nodes = *cp.store->nodes();
    ASSERT_EQ(nodes.size(), 1u);
    // The latest poll is kept as JSON text, and an empty text has no number to parse.
    if (!nodes[0].inference.last_poll.empty())
        seen.insert(std::stoull(json::parse(nodes[0].inference.last_poll)->find("sequence")->numberText()));
    // A std::set is ordered, so begin is the lowest number and rbegin the highest. If the counter
    // stands at 6 and number 6 went to a worker poll, the second check holds only because that
    // poll's number was added above.
    EXPECT_EQ(*seen.begin(), 1u);
    EXPECT_EQ(*seen.rbegin(), app->state.sequence) << "every number handed out reached the control plane";
    auto projects = *cp.store->projects();
    ASSERT_EQ(projects.size(), 1u);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cp.messages().size(), afterPause) << "no cycle after the pause";
}

TEST(AgentWithDevplane, AnInferenceTaskIsLeasedRelayedAndCompleted) {
    ControlPlane cp;
    // Answers the model list on one path and a completion on every other. The usage of 3 and 4
    // tokens is where the 7 tokens expected in the agent's state come from.
    test::FakeServer model([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1/models") return res.set_content(R"({"data":[{"id":"tiny-model"}]})", "application/json");
        res.set_content(R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
                        "application/json");
    });
    test::NodeFixture node;
    // Set before enrolledAgent, which builds the app from the node's environment; a later change
    // would not be in what newApp was given.
    node.vars["ZELK_TESSARY_INFERENCE_URL"] = model.url() + "/v1/chat/completions";
    auto app = enrolledAgent(cp, node);
    ASSERT_TRUE(cp.store->addTask(devplane::Worker::inference, "task-1",
                                  R"({"id":"task-1","request":{"messages":[{"role":"user","content":"hello"}]}})", "", {})
                    .ok());

    // One task is queued, so ticks that find no work must succeed as well.
    for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(inferenceWorkerTick(*app, Context::background()).ok());

    auto tasks = *cp.store->tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].status, "COMPLETED");
    auto result = *json::parse(tasks[0].result);
    EXPECT_EQ(result.find("status_code")->numberText(), "200");
    EXPECT_EQ(app->state.inference_completed_tasks, 1);
    EXPECT_EQ(app->state.inference_tokens, 7);
    std::vector<test::RecordedRequest> relayed;
    // Requests for other paths, such as the model list, are left out. A count of one then means
    // that three ticks relayed the task just once.
    for (auto& r : model.requests())
        if (r.path == "/v1/chat/completions") relayed.push_back(r);
    ASSERT_EQ(relayed.size(), 1u);
    // The queued request names no model. The relayed one has the id the model server lists,
    // streaming turned off, and its keys in sorted order: content now stands before role.
    EXPECT_EQ(relayed[0].body, R"({"messages":[{"content":"hello","role":"user"}],"model":"tiny-model","stream":false})");
    for (const auto& m : cp.messages()) EXPECT_EQ(m.node_id, "lab node &1");  // stored only once verified
}

// A pause hangs up the inference poll that waits at the control plane, which then leases
// nothing to it: a task queued after the pause stays queued for a node that runs.
TEST(AgentWithDevplane, ATaskQueuedDuringAPauseStaysQueued) {
    devplane::ServiceOptions options;
    // Longer than all the sleeps after the first poll together, 0.2 + 1.5 + 1 seconds, so a
    // waiting poll ends because of the pause and not because its time ran out.
    options.longPoll = std::chrono::seconds(20);
    ControlPlane cp(options);
    test::FakeServer model([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1/models") return res.set_content(R"({"data":[{"id":"tiny-model"}]})", "application/json");
        res.set_content(R"({"choices":[{"message":{"content":"hi"}}]})", "application/json");
    });
    test::NodeFixture node;
    node.vars["ZELK_TESSARY_INFERENCE_URL"] = model.url() + "/v1/chat/completions";
    auto app = enrolledAgent(cp, node);
    ASSERT_TRUE(start(*app).ok());
    // True once the control plane has counted an inference poll of the node. A failed read or an
    // empty node list counts as not yet, so the loop below just tries again.
    auto waitingPolls = [&] {
        auto nodes = cp.store->nodes();
        return nodes.ok() && !nodes->empty() && nodes->front().inference.polls > 0;
    };
    for (int i = 0; i < 500 && !waitingPolls(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(waitingPolls());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the poll waits at the control plane
    pause(*app);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the client notices within a second
    // Queued only after the wait above; while the control plane still held the old poll open, it
    // could lease the task to it.
    ASSERT_TRUE(cp.store->addTask(devplane::Worker::inference, "task-1", R"({"id":"task-1","request":{"messages":[]}})", "", {})
                    .ok());
    // Leaves time for a wrong lease to show before the status is read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto tasks = *cp.store->tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].status, "QUEUED");
    // Asking for the model list is allowed here; only a relayed completion would mean that the
    // task had been run.
    for (const auto& r : model.requests()) EXPECT_NE(r.path, "/v1/chat/completions");
}

}  // namespace
}  // namespace tessary
