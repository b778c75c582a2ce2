// Sequence numbers kept as ranges, idle polls that leave no rows, leases that expire, projects
// that follow their phases, and long polls.
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "devplane/commands.h"
#include "devplane/json_helpers.h"
#include "devplane/task_bell.h"
#include "devplane_fixture.h"

namespace tessary::devplane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* reportsPath = "/api/v1/tessary/reports";
constexpr const char* inferencePollPath = "/api/v1/inference/worker/poll";
constexpr const char* computePollPath = "/api/v1/compute/worker/poll";
constexpr const char* inferenceSchema = "ZELK_INFERENCE_WORKER_COMPLETE_V1";
constexpr const char* computeSchema = "ZELK_COMPUTE_WORKER_COMPLETE_V1";

json::Value phasePayload(const std::string& project, const std::string& phase, const std::string& status,
                         const std::string& message = "") {
    return json::Object{{"message", message}, {"phase", phase}, {"project_id", project}, {"status", status}};
}

TEST_F(DevplaneTest, SequenceNumbersInAnyOrderAreAcceptedOnce) {
    constexpr std::uint64_t top = UINT64_MAX;
    // Arrival order; numbers fill gaps from below, from above and from both sides.
    const std::uint64_t arrivals[] = {5, 3, 4, 1, 2, 9, 7, 8, 6, 0, top, top - 2, top - 1, std::uint64_t{1} << 63,
                                      (std::uint64_t{1} << 63) - 1};
    for (std::uint64_t n : arrivals) {
        auto response = post(inferencePollPath, signedObject(*a.signer, inferencePoll(a, n, false)), a);
        EXPECT_EQ(response.status, 200) << n << ": " << response.body;
    }
    for (std::uint64_t n : arrivals) {
        auto poll = post(inferencePollPath, signedObject(*a.signer, inferencePoll(a, n, false)), a);
        EXPECT_EQ(error(poll), "duplicate sequence") << n;
        auto report = post(reportsPath, signedReport(a, n, "PROJECT_PHASE", phasePayload("p", "X", "RUNNING")), a);
        EXPECT_EQ(error(report), "duplicate sequence") << n;
    }
    for (std::uint64_t n : {std::uint64_t{10}, top - 3, (std::uint64_t{1} << 63) + 1})
        EXPECT_EQ(post(computePollPath, signedObject(*a.signer, computePoll(a, n, false)), a).status, 200) << n;
}

TEST_F(DevplaneTest, IdlePollsKeepOnlyTheLatestPollAndCounters) {
    for (std::uint64_t n = 1; n <= 200; n += 2) {
        ASSERT_EQ(post(inferencePollPath, signedObject(*a.signer, inferencePoll(a, n, false)), a).status, 200);
        ASSERT_EQ(post(computePollPath, signedObject(*a.signer, computePoll(a, n + 1, true)), a).status, 200);
    }
    ASSERT_EQ(post("/api/v1/tessary/heartbeat", signedReport(a, 201, "HEARTBEAT", json::Object{}), a).status, 200);
    EXPECT_EQ(stored().size(), 1u) << "only the heartbeat is a message";
    auto nodes = *store->nodes();
    EXPECT_EQ(nodes[0].inference.polls, 100);
    EXPECT_EQ(nodes[0].compute.polls, 100);
    EXPECT_EQ(nodes[0].compute.leases, 0);
    EXPECT_NE(nodes[0].compute.last_poll.find("\"sequence\":200"), std::string::npos);
    EXPECT_EQ(error(post(inferencePollPath, signedObject(*a.signer, inferencePoll(a, 57, false)), a)),
              "duplicate sequence");
}

TEST_F(DevplaneTest, ProjectStatusFollowsTheReportedPhases) {
    ASSERT_TRUE(*store->addProject("p1", R"({"id":"p1","name":"One"})"));
    ASSERT_EQ(send("GET", "/api/v1/tessary/projects/poll?node_id=node-a", "", a.token).status, 200);
    auto project = [&] { return store->projects()->front(); };
    EXPECT_EQ(project().status, "ASSIGNED");

    struct Step {
        const char* name;
        const TestNode& node;
        std::uint64_t sequence;
        std::string phase, status, message;
        std::string wantStatus, wantPhase;
    };
    const Step steps[] = {
        {"first phase", a, 10, "DISCOVERING", "RUNNING", "Planning", "RUNNING", "DISCOVERING"},
        {"next phase", a, 12, "COLLECTING", "RUNNING", "Capturing", "RUNNING", "COLLECTING"},
        {"older phase arriving late", a, 11, "DISCOVERING", "RUNNING", "", "RUNNING", "COLLECTING"},
        {"another node's report", b, 50, "COMPLETED", "COMPLETED", "", "RUNNING", "COLLECTING"},
        {"failure", a, 13, "ANALYZING", "FAILED", "no source passed capture", "FAILED", "ANALYZING"},
        {"completion", a, 14, "COMPLETED", "COMPLETED", "done", "COMPLETED", "COMPLETED"},
    };
    for (const auto& s : steps) {
        auto response = post(reportsPath,
                             signedReport(s.node, s.sequence, "PROJECT_PHASE",
                                          phasePayload("p1", s.phase, s.status, s.message)),
                             s.node);
        ASSERT_EQ(response.status, 200) << s.name << ": " << response.body;
        EXPECT_EQ(project().status, s.wantStatus) << s.name;
        EXPECT_EQ(project().phase, s.wantPhase) << s.name;
        if (s.wantStatus == "FAILED") {
            EXPECT_EQ(project().message, "no source passed capture");
        }
    }
    EXPECT_EQ(project().name, "One");
    EXPECT_NE(send("GET", "/").body.find("<h3>One (project p1) <span class=\"status status-COMPLETED\">"),
              std::string::npos);
}

// Leases that end give their task to the next poll; the first holder's late completion is
// refused with 409, the new holder's accepted.
TEST_F(DevplaneTest, ExpiredLeasesRequeueTheirTasks) {
    struct Case {
        const char* name;
        Worker worker;
        std::chrono::minutes step;  // between the holder's signs of life
        int steps;                  // how many
        bool requeued;
    };
    const Case cases[] = {
        {"inference, 9 minutes", Worker::inference, 3min, 3, false},
        {"inference, 10 minutes although the node polls", Worker::inference, 2min, 5, true},
        {"compute, an hour of polling", Worker::compute, 9min, 7, false},
        {"compute, 10 minutes of silence", Worker::compute, 10min, 1, true},
    };
    std::uint64_t sequence = 0;
    int taskNumber = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool inference = c.worker == Worker::inference;
        const std::string id = "task-" + std::to_string(++taskNumber);
        ASSERT_TRUE(*store->addTask(c.worker, id, R"({"id":")" + id + R"("})", "", {}));
        auto pollAs = [&](const TestNode& node, bool ready) {
            auto body = inference ? inferencePoll(node, ++sequence, ready) : computePoll(node, ++sequence, ready);
            return answer(post(inference ? inferencePollPath : computePollPath, signedObject(*node.signer, body), node));
        };
        auto completeAs = [&](const TestNode& node, const std::string& token) {
            const std::string path = inference ? "/api/v1/inference/worker/complete" : "/api/v1/compute/worker/complete";
            return post(path, signedObject(*node.signer, completion(node, inference ? inferenceSchema : computeSchema, id, token)),
                        node);
        };
        const std::string firstToken = pollAs(a, true).find("lease_token")->asString();
        for (int i = 0; i < c.steps; ++i) {
            advance(c.step);
            if (c.steps > 1) pollAs(a, false);  // alive, but without a free backend
        }
        auto other = pollAs(b, true);
        ASSERT_EQ(!other.find("task")->isNull(), c.requeued) << json::write(other);
        auto task = store->tasks()->back();
        EXPECT_EQ(task.requeues, c.requeued ? 1 : 0);
        EXPECT_EQ(task.node_id, c.requeued ? "node-b" : "node-a");
        auto late = completeAs(a, firstToken);
        if (c.requeued) {
            EXPECT_EQ(late.status, 409);
            EXPECT_EQ(error(late), "lease expired; the task was queued again");
            EXPECT_EQ(completeAs(b, other.find("lease_token")->asString()).status, 200);
        } else {
            EXPECT_EQ(late.status, 200) << late.body;
        }
        EXPECT_EQ(store->tasks()->back().status, "COMPLETED");
    }
}

TEST_F(DevplaneTest, LeaseAgesAndPollsShowOnTheAdminPage) {
    ASSERT_TRUE(*store->addTask(Worker::inference, "t1", R"({"id":"t1"})", "", {}));
    auto leased = answer(post(inferencePollPath, signedObject(*a.signer, inferencePoll(a, 1, true)), a));
    advance(3min + 12s);
    const std::string html = send("GET", "/").body;
    EXPECT_NE(html.find("<td>3 min 12 s</td>"), std::string::npos);
    EXPECT_NE(html.find("<td>INFERENCE</td><td>1</td><td>1</td>"), std::string::npos) << "one poll, one lease";
    auto work = answer(send("GET", "/admin/api/work"));
    EXPECT_EQ(work.find("tasks")->asArray()[0].find("lease_age_ms")->numberText(), "192000");

    // A completed task's result in a few words, its whole completion on demand.
    const std::string token = leased.find("lease_token")->asString();
    ASSERT_EQ(post("/api/v1/inference/worker/complete",
                   signedObject(*a.signer, completion(a, "ZELK_INFERENCE_WORKER_COMPLETE_V1", "t1", token)), a)
                  .status,
              200);
    const std::string done = send("GET", "/").body;
    EXPECT_NE(done.find(R"(<td class="result"><details data-key="task t1"><summary>status 200</summary><pre>{)"),
              std::string::npos)
        << done;
}

// A compute poll carries the leased task's own assignment, else the node's standing one.
TEST_F(DevplaneTest, ComputePollsCarryTheNodesAssignment) {
    std::uint64_t sequence = 0;
    auto poll = [&](bool ready) {
        return answer(post(computePollPath, signedObject(*a.signer, computePoll(a, ++sequence, ready)), a));
    };
    auto assignmentOf = [](const json::Value& answer) {
        std::string shards;
        for (const auto& s : answer.find("assigned_shard_ids")->asArray()) shards += s.asString() + " ";
        return textMember(answer, "compute_group_id") + ": " + shards;
    };
    EXPECT_EQ(assignmentOf(poll(false)), ": ");
    ASSERT_TRUE(*store->assignCompute({"node-a", "g-standing", {"s1", "s2"}, ""}));
    EXPECT_FALSE(*store->assignCompute({"node-x", "g", {"s1"}, ""})) << "not enrolled";
    EXPECT_EQ(assignmentOf(poll(false)), "g-standing: s1 s2 ");

    ASSERT_TRUE(*store->addTask(Worker::compute, "own", R"({"id":"own","shard_id":"s9"})", "g-task", {"s8", "s9"}));
    ASSERT_TRUE(*store->addTask(Worker::compute, "plain", R"({"id":"plain","shard_id":"s1"})", "", {}));
    EXPECT_EQ(assignmentOf(poll(true)), "g-task: s8 s9 ");
    EXPECT_EQ(assignmentOf(poll(true)), "g-standing: s1 s2 ");

    const std::string html = send("GET", "/").body;
    EXPECT_NE(html.find("<td>node-a</td><td>g-standing</td><td>s1, s2</td>"), std::string::npos);
    auto work = answer(send("GET", "/admin/api/work"));
    EXPECT_EQ(work.find("compute_assignments")->asArray()[0].find("compute_group_id")->asString(), "g-standing");
}

// A long-polling node and the ways its poll ends.
class LongPollTest : public DevplaneTest {
protected:
    void SetUp() override {
        DevplaneTest::SetUp();
        ServiceOptions options;
        options.longPoll = 10s;  // never reached unless the bell fails
        service = std::make_unique<Service>(*store, options);
    }

    std::future<json::Value> pollLater(const TestNode& node, std::uint64_t sequence, bool ready = true) {
        std::string body = signedObject(*node.signer, inferencePoll(node, sequence, ready));
        return std::async(std::launch::async, [this, body, &node] { return answer(post(inferencePollPath, body, node)); });
    }
    static std::string taskOf(const json::Value& answer) {
        const json::Value* task = answer.find("task");
        return task && task->isObject() ? textMember(*task, "id") : "";
    }
};

TEST_F(LongPollTest, AnswersAsSoonAsATaskIsQueued) {
    ASSERT_TRUE(*store->addTask(Worker::inference, "queued-before", R"({"id":"queued-before"})", "", {}));
    EXPECT_EQ(taskOf(pollLater(a, 1).get()), "queued-before");

    // Queued through this process's store while the poll waits.
    auto waiting = pollLater(a, 2);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(*store->addTask(Worker::inference, "queued-here", R"({"id":"queued-here"})", "", {}));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taskOf(waiting.get()), "queued-here");

    // Queued by the add-inference-task command, which writes the database through its own connection.
    waiting = pollLater(a, 3);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    dir.write("task.json", R"({"id":"queued-by-command","request":{"messages":[]}})");
    std::ostringstream out, err;
    const std::string db = dir.str("devplane.db");
    ASSERT_EQ(runCommand({"add-inference-task", dir.str("task.json"), "--db", db}, [](const std::string&) { return ""; },
                         out, err),
              0)
        << err.str();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taskOf(waiting.get()), "queued-by-command");

    // Two waiting nodes, one task: one gets it, the other keeps waiting.
    auto first = pollLater(a, 4), second = pollLater(b, 1);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(*store->addTask(Worker::inference, "only-one", R"({"id":"only-one"})", "", {}));
    auto ready = [](std::future<json::Value>& f) { return f.wait_for(0s) == std::future_status::ready; };
    for (auto until = std::chrono::steady_clock::now() + 5s; !ready(first) && !ready(second);) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no poll got the task";
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(ready(first), ready(second)) << "exactly one poll is answered";
    service->close();
    std::vector<std::string> got = {taskOf(first.get()), taskOf(second.get())};
    EXPECT_EQ(got[0] + got[1], "only-one");
}

TEST_F(LongPollTest, AnswersAtOnceWhenNotReadyAndWhenClosed) {
    auto notReady = pollLater(a, 1, false);
    ASSERT_EQ(notReady.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taskOf(notReady.get()), "");

    auto waiting = pollLater(a, 2);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    service->close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto answered = waiting.get();
    EXPECT_TRUE(answered.find("task")->isNull()) << json::write(answered);
    EXPECT_EQ(taskOf(pollLater(a, 3).get()), "") << "after close nothing waits";
}

TEST(TaskBell, WaitsUntilRungOrTimeAndLetsOnlyCapacityWait) {
    std::atomic<std::uint64_t> version{0};
    TaskBell bell([&] { return Result<std::uint64_t>(version.load()); }, 2, 1ms);
    auto first = bell.enter(), second = bell.enter();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(bell.enter()) << "capacity 2";
    EXPECT_FALSE(first->wait(std::chrono::steady_clock::now() + 20ms)) << "nothing changed";
    ++version;
    EXPECT_TRUE(first->wait(std::chrono::steady_clock::now() + 5s));
    EXPECT_TRUE(second->wait(std::chrono::steady_clock::now() + 5s)) << "a ring wakes every waiter";
    EXPECT_FALSE(first->wait(std::chrono::steady_clock::now() + 20ms)) << "one ring is seen once";
    bell.ring();
    EXPECT_TRUE(first->wait(std::chrono::steady_clock::now() + 5s));
    second.reset();
    EXPECT_TRUE(bell.enter()) << "a waiter that left frees its place";
}

}  // namespace
}  // namespace tessary::devplane::test
