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
constexpr const char* heartbeatPath = "/api/v1/tessary/heartbeat";
constexpr const char* inferencePollPath = "/api/v1/inference/worker/poll";
constexpr const char* computePollPath = "/api/v1/compute/worker/poll";
// The schema names go into the completion bodies, so the one chosen must match the worker whose
// path the completion is posted to.
constexpr const char* inferenceSchema = "ZELK_INFERENCE_WORKER_COMPLETE_V1";
constexpr const char* computeSchema = "ZELK_COMPUTE_WORKER_COMPLETE_V1";

// Builds the payload of a PROJECT_PHASE report. The message is last and optional because most
// callers only care about phase and status.
json::Value phasePayload(const std::string& project, const std::string& phase, const std::string& status,
                         const std::string& message = "") {
    return json::Object{{"message", message}, {"phase", phase}, {"project_id", project}, {"status", status}};
}

TEST_F(DevplaneTest, SequenceNumbersInAnyOrderAreAcceptedOnce) {
    constexpr std::uint64_t top = UINT64_MAX;
    // Arrival order; numbers fill gaps from below, from above and from both sides.
    const std::uint64_t arrivals[] = {5, 3, 4, 1, 2, 9, 7, 8, 6, 0, top, top - 2, top - 1, std::uint64_t{1} << 63,
                                      (std::uint64_t{1} << 63) - 1};
    // Following the ranges: 5 and 3 stand apart until 4 joins them, 1 and 2 extend them to 1-5, 8
    // joins 7 and 9, and 6 closes the gap to give 1-9 before 0 arrives. The largest value plus one
    // would wrap to 0, which is already used, and the last two numbers lie on either side of the
    // signed 64-bit limit.
    for (std::uint64_t n : arrivals) {
        auto response = post(inferencePollPath, signedObject(*a.signer, inferencePoll(a, n, false)), a);
        EXPECT_EQ(response.status, 200) << n << ": " << response.body;
    }
    // A number used by a poll is also refused for a report, so a node's messages draw on one set
    // of numbers whatever path they are sent to.
    for (std::uint64_t n : arrivals) {
        auto poll = post(inferencePollPath, signedObject(*a.signer, inferencePoll(a, n, false)), a);
        EXPECT_EQ(error(poll), "duplicate sequence") << n;
        auto report = post(reportsPath, signedReport(a, n, "PROJECT_PHASE", phasePayload("p", "X", "RUNNING")), a);
        EXPECT_EQ(error(report), "duplicate sequence") << n;
    }
    // Each of these touches the edge of a used range without being in it: 10 follows 0-9, top - 3
    // comes before the last three, and 2^63 + 1 follows the pair in the middle. They catch a range
    // that was stretched one number too far.
    for (std::uint64_t n : {std::uint64_t{10}, top - 3, (std::uint64_t{1} << 63) + 1})
        EXPECT_EQ(post(computePollPath, signedObject(*a.signer, computePoll(a, n, false)), a).status, 200) << n;
}

TEST_F(DevplaneTest, IdlePollsKeepOnlyTheLatestPollAndCounters) {
    // Inference takes the odd numbers and compute the even ones, so 100 rounds use 1 to 200
    // without a clash. The compute polls say they are ready, but with no task queued they still
    // lease nothing.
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
    // Only the newest poll's text is kept, and the last compute poll had number 200.
    EXPECT_NE(nodes[0].compute.last_poll.find("\"sequence\":200"), std::string::npos);
    // Number 57 is from early in the run and its poll's text has long been replaced, so the
    // refusal must come from the recorded numbers.
    EXPECT_EQ(error(post(inferencePollPath, signedObject(*a.signer, inferencePoll(a, 57, false)), a)),
              "duplicate sequence");
}

TEST_F(DevplaneTest, ProjectStatusFollowsTheReportedPhases) {
    ASSERT_TRUE(*store->addProject("p1", R"({"id":"p1","name":"One"})"));
    // This poll hands the project to node a. Without it the project would have no holder, and the
    // steps below depend on a's reports counting while b's do not.
    ASSERT_EQ(send("GET", "/api/v1/tessary/projects/poll?node_id=node-a", "", a.token).status, 200);
    // Reads the store anew on each call, so every check sees the state after the latest report.
    auto project = [&] { return store->projects()->front(); };
    EXPECT_EQ(project().status, "ASSIGNED");

    struct Step {
        const char* name;
        // A reference, which is fine because the nodes belong to the fixture and outlive the
        // table.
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
    // The steps build on each other and cannot be reordered. Number 11 arrives after 12, so it is
    // accepted but must not move the phase back. Node b's report has a higher number, yet the
    // project is not b's. The last step shows that a later completion by the holder replaces a
    // failure.
    for (const auto& s : steps) {
        auto response = post(reportsPath,
                             signedReport(s.node, s.sequence, "PROJECT_PHASE",
                                          phasePayload("p1", s.phase, s.status, s.message)),
                             s.node);
        // Reports that change nothing are still answered with 200; being accepted and having an
        // effect are separate matters.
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
TEST_F(DevplaneTest, LeasesEndAtTheirDeadlineOnSilenceOrWhenTheHolderPollsAgain) {
    enum class Sign { heartbeat, poll };  // how the holder shows it is alive
    struct Case {
        const char* name;
        Worker worker;
        std::string record;      // beside the task's id
        std::chrono::seconds step;  // between the holder's signs of life
        int steps;                  // how many
        Sign sign;
        // Whether node b's poll, made after the last step, is given the task.
        bool requeued;
    };
    // Each row lies just short of a limit or on or past it. For inference, 3 x 3 = 9 minutes keeps
    // the lease and 5 x 2 = 10 ends it, so reaching the deadline is enough. For compute, 6 x 9 =
    // 54 minutes is within the hour and 7 x 9 = 63 is not, while 8 x 9 = 72 fits a record's two
    // hours. The 9-minute steps also stay below the 10 minutes of silence that end a compute
    // lease.
    const Case cases[] = {
        {"inference, 9 minutes", Worker::inference, "", 3min, 3, Sign::heartbeat, false},
        {"inference, 10 minutes although the node reports", Worker::inference, "", 2min, 5, Sign::heartbeat, true},
        {"inference, the record's 30 s", Worker::inference, R"(,"lease_seconds":30)", 30s, 1, Sign::heartbeat, true},
        {"compute, 54 minutes of reports", Worker::compute, "", 9min, 6, Sign::heartbeat, false},
        {"compute, past its hour although the node reports", Worker::compute, "", 9min, 7, Sign::heartbeat, true},
        {"compute, the record's 2 hours", Worker::compute, R"(,"lease_seconds":7200)", 9min, 8, Sign::heartbeat, false},
        {"compute, 10 minutes of silence", Worker::compute, "", 10min, 1, Sign::heartbeat, true},
        {"compute, the holder polls again (it restarted)", Worker::compute, "", 1s, 1, Sign::poll, true},
        {"inference, the holder polls again", Worker::inference, "", 1s, 1, Sign::poll, true},
    };
    // Counts on through all cases and both nodes, because the cases share one store and a node's
    // number is accepted only once.
    std::uint64_t sequence = 0;
    int taskNumber = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool inference = c.worker == Worker::inference;
        const std::string id = "task-" + std::to_string(++taskNumber);
        // The record is spliced in after the id, giving for example
        // {"id":"task-3","lease_seconds":30}. A fresh id for each case keeps the tasks apart in
        // the shared store.
        ASSERT_TRUE(*store->addTask(c.worker, id, R"({"id":")" + id + "\"" + c.record + "}", "", {}));
        auto pollAs = [&](const TestNode& node, bool ready) {
            auto body = inference ? inferencePoll(node, ++sequence, ready) : computePoll(node, ++sequence, ready);
            return answer(post(inference ? inferencePollPath : computePollPath, signedObject(*node.signer, body), node));
        };
        // Returns the raw response, not the parsed answer, because a refusal's status is part of
        // what is checked.
        auto completeAs = [&](const TestNode& node, const std::string& token) {
            const std::string path = inference ? "/api/v1/inference/worker/complete" : "/api/v1/compute/worker/complete";
            return post(path, signedObject(*node.signer, completion(node, inference ? inferenceSchema : computeSchema, id, token)),
                        node);
        };
        // Each case must have completed its task before the next begins, or this poll could be
        // given an older one. The token is kept to play the late holder further down.
        const std::string firstToken = pollAs(a, true).find("lease_token")->asString();
        for (int i = 0; i < c.steps; ++i) {
            advance(c.step);
            // The holder polls as not ready, so its poll ends the lease without taking the task
            // straight back, and the task is left for node b. With a single step and no poll
            // nothing is sent at all, which makes the 30-second and the 10-minute rows cases of
            // pure silence.
            if (c.sign == Sign::poll) pollAs(a, false);
            else if (c.steps > 1) post(heartbeatPath, signedReport(a, ++sequence, "HEARTBEAT", json::Object{}), a);
        }
        auto other = pollAs(b, true);
        ASSERT_EQ(!other.find("task")->isNull(), c.requeued) << json::write(other);
        // The last task in the list is the one this case added; earlier ones remain in the store
        // as completed.
        auto task = store->tasks()->back();
        EXPECT_EQ(task.requeues, c.requeued ? 1 : 0);
        EXPECT_EQ(task.node_id, c.requeued ? "node-b" : "node-a");
        // The old token is tried before node b completes, so b's success afterwards also shows
        // that the refused attempt left its lease intact.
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
    // 3 x 60 + 12 = 192 seconds, which the page shows as "3 min 12 s" and the work endpoint as
    // 192000 milliseconds.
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
    // Flattens an answer to "group: shard shard ", with a space after each shard. No assignment
    // therefore reads ": ", and the standing one below "g-standing: s1 s2 ".
    auto assignmentOf = [](const json::Value& answer) {
        std::string shards;
        for (const auto& s : answer.find("assigned_shard_ids")->asArray()) shards += s.asString() + " ";
        return textMember(answer, "compute_group_id") + ": " + shards;
    };
    EXPECT_EQ(assignmentOf(poll(false)), ": ");
    ASSERT_TRUE(*store->assignCompute({"node-a", "g-standing", {"s1", "s2"}, ""}));
    // The outer result holds a value and that value is false: an unknown node is an ordinary
    // refusal, not a store error.
    EXPECT_FALSE(*store->assignCompute({"node-x", "g", {"s1"}, ""})) << "not enrolled";
    EXPECT_EQ(assignmentOf(poll(false)), "g-standing: s1 s2 ");

    // Queued first, so it is leased first. It names its own group and shards, while the second
    // task leaves both empty and falls back on the node's.
    ASSERT_TRUE(*store->addTask(Worker::compute, "own", R"({"id":"own","shard_id":"s9"})", "g-task", {"s8", "s9"}));
    ASSERT_TRUE(*store->addTask(Worker::compute, "plain", R"({"id":"plain","shard_id":"s1"})", "", {}));
    auto own = poll(true);
    EXPECT_EQ(assignmentOf(own), "g-task: s8 s9 ");
    // The task has to be completed before the next poll. A holder that polls again loses its
    // lease, so "own" would be queued again and could be handed out instead of "plain".
    completeLeased(a, Worker::compute, own);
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
        // The base set-up must run first, because it makes the store that the new service refers
        // to. The replacement differs in its long-poll time, against which the 5-second waits in
        // these tests are set: a poll answered within 5 seconds was woken and did not just run
        // out.
        DevplaneTest::SetUp();
        ServiceOptions options;
        options.longPoll = 10s;  // never reached unless the bell fails
        service = std::make_unique<Service>(*store, options);
    }

    // The body is signed on the calling thread and copied into the task, while the node is
    // captured by reference and must outlive the future. launch::async forces a thread of its own;
    // a deferred call would only start at get(), and the waits would prove nothing.
    std::future<json::Value> pollLater(const TestNode& node, std::uint64_t sequence, bool ready = true) {
        std::string body = signedObject(*node.signer, inferencePoll(node, sequence, ready));
        return std::async(std::launch::async, [this, body, &node] { return answer(post(inferencePollPath, body, node)); });
    }
    // Gives an empty string when the task is null, so "no task" can be compared like an id.
    static std::string taskOf(const json::Value& answer) {
        const json::Value* task = answer.find("task");
        return task && task->isObject() ? textMember(*task, "id") : "";
    }
};

TEST_F(LongPollTest, AnswersAsSoonAsATaskIsQueued) {
    ASSERT_TRUE(*store->addTask(Worker::inference, "queued-before", R"({"id":"queued-before"})", "", {}));
    auto leased = pollLater(a, 1).get();
    EXPECT_EQ(taskOf(leased), "queued-before");
    // Completed before the same node polls again, as a new poll would otherwise put the task back
    // in the queue and the next step would receive it.
    completeLeased(a, Worker::inference, leased);

    // Queued through this process's store while the poll waits.
    auto waiting = pollLater(a, 2);
    // A timeout here is the wanted result: the poll is being held open because there is nothing to
    // lease.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(*store->addTask(Worker::inference, "queued-here", R"({"id":"queued-here"})", "", {}));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    leased = waiting.get();
    EXPECT_EQ(taskOf(leased), "queued-here");
    completeLeased(a, Worker::inference, leased);

    // Queued by the add-inference-task command, which writes the database through its own connection.
    waiting = pollLater(a, 3);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    dir.write("task.json", R"({"id":"queued-by-command","request":{"messages":[]}})");
    std::ostringstream out, err;
    // The command is pointed at the same database as the waiting service. Nothing rings the bell
    // through this test's store object, so the poll must notice the change in the database.
    ASSERT_EQ(runCommand({"add-inference-task", dir.str("task.json"), storeFlag(), storeTarget()},
                         [](const std::string&) { return ""; },
                         out, err),
              0)
        << err.str();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    leased = waiting.get();
    EXPECT_EQ(taskOf(leased), "queued-by-command");
    completeLeased(a, Worker::inference, leased);

    // Two waiting nodes, one task: one gets it, the other keeps waiting.
    auto first = pollLater(a, 4), second = pollLater(b, 1);
    // Gives both polls time to reach their wait, so that they compete for the task when it is
    // added.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(*store->addTask(Worker::inference, "only-one", R"({"id":"only-one"})", "", {}));
    auto ready = [](std::future<json::Value>& f) { return f.wait_for(0s) == std::future_status::ready; };
    // Which node wins is not fixed, so the loop waits for either one, for up to 5 seconds.
    for (auto until = std::chrono::steady_clock::now() + 5s; !ready(first) && !ready(second);) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no poll got the task";
        std::this_thread::sleep_for(5ms);
    }
    // Leaves time for a wrong second answer to show up before the two are compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(ready(first), ready(second)) << "exactly one poll is answered";
    // Ends the loser's wait, so the get() calls below do not sit out the long-poll time.
    service->close();
    std::vector<std::string> got = {taskOf(first.get()), taskOf(second.get())};
    // The loser contributes an empty string, so the joined text is the same whichever node won and
    // would be longer if both had the task.
    EXPECT_EQ(got[0] + got[1], "only-one");
}

TEST_F(LongPollTest, AnswersAtOnceWhenNotReadyAndWhenClosed) {
    // A node that is not ready cannot be given a task, so holding its poll open would serve no
    // purpose.
    auto notReady = pollLater(a, 1, false);
    ASSERT_EQ(notReady.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taskOf(notReady.get()), "");

    auto waiting = pollLater(a, 2);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    service->close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto answered = waiting.get();
    // A poll cut short by close() gets a normal answer whose task is null, so the node can read it
    // like any idle poll.
    EXPECT_TRUE(answered.find("task")->isNull()) << json::write(answered);
    EXPECT_EQ(taskOf(pollLater(a, 3).get()), "") << "after close nothing waits";
}

TEST_F(DevplaneTest, ANodeThatRestartsGetsItsComputeTaskBackAndCompletesIt) {
    ASSERT_TRUE(*store->addTask(Worker::compute, "c1", R"({"id":"c1"})", "", {}));
    auto poll = [&](std::uint64_t sequence) {
        return answer(post(computePollPath, signedObject(*a.signer, computePoll(a, sequence, true)), a));
    };
    auto before = poll(1);
    ASSERT_EQ(textMember(*before.find("task"), "id"), "c1");
    // The node died with the task and started again: its first poll holds no task.
    auto after = poll(2);
    ASSERT_TRUE(after.find("task")->isObject()) << json::write(after);
    EXPECT_EQ(textMember(*after.find("task"), "id"), "c1");
    // A new token marks a new lease, so a completion carrying the old one can be told apart even
    // though the node is the same.
    EXPECT_NE(textMember(after, "lease_token"), textMember(before, "lease_token"));
    completeLeased(a, Worker::compute, after);
    auto task = store->tasks()->front();
    EXPECT_EQ(task.status, "COMPLETED");
    // The return to the queue counts even though the task went back to the node that had it.
    EXPECT_EQ(task.requeues, 1);
}

TEST_F(DevplaneTest, SilentProjectsGoBackToTheQueueThenFail) {
    ASSERT_TRUE(*store->addProject("p1", R"({"id":"p1","name":"One"})"));
    // Returns the id of the first project handed to the node, or an empty string when the list is
    // empty.
    auto pollProject = [&](const TestNode& node) {
        auto polled = answer(send("GET", "/api/v1/tessary/projects/poll?node_id=" + node.id, "", node.token));
        const auto& list = polled.find("projects")->asArray();
        return list.empty() ? std::string() : textMember(list[0], "id");
    };
    auto project = [&] { return store->projects()->front(); };
    std::uint64_t sequence = 0;
    auto phaseOf = [&](const TestNode& node, const std::string& phase) {
        return post(reportsPath, signedReport(node, ++sequence, "PROJECT_PHASE", phasePayload("p1", phase, "RUNNING")),
                    node);
    };

    ASSERT_EQ(pollProject(a), "p1");
    // The silence is counted from the last report. Node a takes the project at minute 0 and
    // reports at 14, so at 28 only 14 minutes have passed and b gets nothing. At 29 it is 15
    // minutes, the 900 seconds named in the failure text, and b gets the project.
    advance(14min);
    EXPECT_EQ(phaseOf(a, "DISCOVERING").status, 200);
    advance(14min);
    EXPECT_EQ(pollProject(b), "") << "a report 14 minutes ago keeps the project with its node";
    advance(1min);
    EXPECT_EQ(pollProject(b), "p1") << "15 minutes without a word";
    EXPECT_EQ(project().requeues, 1);
    EXPECT_EQ(project().node_id, "node-b");
    EXPECT_EQ(project().failure, "no report from node node-a for 900 s");
    EXPECT_NE(send("GET", "/").body.find("requeued 1 time (no report from node node-a for 900 s)"), std::string::npos);

    // The former holder's report is still accepted as a message, but the project keeps the phase
    // that was reported before it changed hands.
    EXPECT_EQ(phaseOf(a, "COLLECTING").status, 200);
    EXPECT_EQ(project().phase, "DISCOVERING") << "the node it was taken from moves it no more";

    // Node b never reports, so 15 minutes after it took the project a gets it for a second turn.
    // When that turn also passes in silence, the third loss fails the project instead of queuing
    // it again, and the message names a as the last holder.
    advance(15min);
    EXPECT_EQ(pollProject(a), "p1") << "tried a second time";
    advance(15min);
    EXPECT_EQ(pollProject(b), "") << "after the third try it fails";
    EXPECT_EQ(project().status, "FAILED");
    EXPECT_EQ(project().requeues, 3);
    EXPECT_EQ(project().message, "no report from node node-a for 900 s");
}

TEST_F(DevplaneTest, ARepeatOfTheSameBytesGetsTheFirstAnswerAndIsStoredOnce) {
    ASSERT_TRUE(*store->addTask(Worker::inference, "t1", R"({"id":"t1"})", "", {}));
    // Each body is signed once and kept as a string, because only a repeat of exactly the same
    // bytes gets the first answer back.
    const std::string evidence =
        signedReport(a, 1, "EVIDENCE", json::Object{{"project_id", "p1"}, {"url", "https://example.org/a"}});
    const std::string poll = signedObject(*a.signer, inferencePoll(a, 2, true));
    struct Message {
        const char* name;
        std::string path, body;
    };
    const Message messages[] = {
        {"report", reportsPath, evidence},
        {"poll", inferencePollPath, poll},
    };
    for (const auto& m : messages) {
        auto first = post(m.path, m.body, a);
        ASSERT_EQ(first.status, 200) << m.name << ": " << first.body;
        auto again = post(m.path, m.body, a);
        EXPECT_EQ(again.status, 200) << m.name;
        // For the poll, an equal body means the same task under the same lease token, so a node
        // that lost the first answer can still complete the task.
        EXPECT_EQ(again.body, first.body) << m.name;
    }
    EXPECT_EQ(store->tasks()->front().requeues, 0) << "the repeated poll leased nothing again";
    // A third sending of the same poll, used here to read the lease token from the repeated
    // answer.
    auto leased = answer(post(inferencePollPath, poll, a));
    const std::string completion = signedObject(
        *a.signer, test::completion(a, inferenceSchema, "t1", textMember(leased, "lease_token")));
    const std::string completePath = "/api/v1/inference/worker/complete";
    EXPECT_EQ(post(completePath, completion, a).status, 200);
    EXPECT_EQ(post(completePath, completion, a).body, R"({"ok":true})") << "a completion's repeat";
    // Seven requests with three different bodies have been sent by now, and only two messages are
    // stored.
    EXPECT_EQ(stored().size(), 2u) << "each message once";

    // Number 1 comes back with other content, so this is not a repeat but a clash. The poll below
    // does the same with number 2 by changing only its ready flag.
    auto other = post(reportsPath, signedReport(a, 1, "EVIDENCE", json::Object{{"project_id", "p2"}}), a);
    EXPECT_EQ(other.status, 409) << "another message under a used number";
    EXPECT_EQ(error(post(inferencePollPath, signedObject(*a.signer, inferencePoll(a, 2, false)), a)),
              "duplicate sequence");
}

TEST_F(LongPollTest, OneNodesManyPollsLeaveOthersAPlaceToWait) {
    std::vector<std::future<json::Value>> flood;
    for (std::uint64_t sequence = 1; sequence <= 6; ++sequence) flood.push_back(pollLater(a, sequence));
    int answeredAtOnce = 0;
    // Each poll still waiting costs the full 2 seconds here. With two of them that is 4 seconds,
    // well below the 10-second long-poll time, so none is counted merely because it ran out.
    for (auto& poll : flood) answeredAtOnce += poll.wait_for(2s) == std::future_status::ready;
    EXPECT_EQ(answeredAtOnce, 4) << "two of the node's polls wait, the rest are answered at once";

    auto waiting = pollLater(b, 1);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "another node still waits";
    // Releases the polls still being held, so the futures finish before the fixture is taken down.
    service->close();
    for (auto& poll : flood) poll.wait();
}

TEST(TaskBell, WaitsUntilRungOrTimeAndLetsOnlyCapacityWait) {
    std::atomic<std::uint64_t> version{0};
    // The bell reads its version through this function, and a changed version wakes waiters just
    // as ring() does. The limits are three places in all and two for one node, and the short
    // interval lets the test see a change quickly.
    TaskBell bell([&] { return Result<std::uint64_t>(version.load()); }, {3, 2}, 1ms);
    auto first = bell.enter("a"), second = bell.enter("b");
    ASSERT_TRUE(first && second);
    // The place returned here is a temporary and is given up at the end of the statement, which is
    // why the next enter("a") succeeds.
    EXPECT_TRUE(bell.enter("a")) << "a node's second place";
    auto third = bell.enter("a");
    ASSERT_TRUE(third) << "the second place was left again";
    EXPECT_FALSE(bell.enter("a")) << "two places a node";
    EXPECT_FALSE(bell.enter("c")) << "three places in all";
    EXPECT_FALSE(first->wait(std::chrono::steady_clock::now() + 20ms)) << "nothing changed";
    ++version;
    EXPECT_TRUE(first->wait(std::chrono::steady_clock::now() + 5s));
    // The first waiter has already seen this change, yet the second is still woken by it: each
    // keeps its own record of what it has seen.
    EXPECT_TRUE(second->wait(std::chrono::steady_clock::now() + 5s)) << "a ring wakes every waiter";
    EXPECT_FALSE(first->wait(std::chrono::steady_clock::now() + 20ms)) << "one ring is seen once";
    bell.ring();
    EXPECT_TRUE(first->wait(std::chrono::steady_clock::now() + 5s));
    // Dropping b's place brings the total from three to two, so c now fits although a still holds
    // both of its own.
    second.reset();
    EXPECT_TRUE(bell.enter("c")) << "a waiter that left frees its place";
}

}  // namespace
}  // namespace tessary::devplane::test
