// Two tessary-devplane processes sharing one PostgreSQL database, as behind a load balancer,
// with eight nodes sending to both.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/control_plane.h"
#include "devplane/commands.h"
#include "devplane_fixture.h"
#include "devplane_process.h"
#include "scratch_postgres.h"

namespace tessary::devplane::test {
namespace {

using namespace std::chrono_literals;

constexpr int nodeCount = 8;
constexpr const char* inferenceSchema = "ZELK_INFERENCE_WORKER_COMPLETE_V1";

// Puts two server processes on one scratch database. Unlike DevplaneTest it sends real HTTP
// requests and runs on real time.
class DevplaneFleet : public ::testing::Test {
protected:
    void SetUp() override {
        const char* cluster = std::getenv("TESSARY_TEST_POSTGRES");
        // Skipping in SetUp also keeps the test body from running, so the empty nodes and ports
        // are not indexed.
        if (!cluster) GTEST_SKIP() << "TESSARY_TEST_POSTGRES names no PostgreSQL cluster (ctest starts one)";
        database = std::make_unique<ScratchPostgresDatabase>(cluster);
        auto store = Store::open(database->uri());
        ASSERT_TRUE(store.ok()) << store.error().message();
        for (int i = 0; i < nodeCount; ++i) {
            nodes.push_back(makeNode("node-" + std::to_string(i)));
            // Enrolled straight into the database before either server starts, so both instances
            // find the same nodes.
            ASSERT_TRUE((*store)->enroll(enrollmentOf(nodes.back())).ok());
        }
        // The log names must differ: port() learns an instance's port from its own log. Port 0
        // lets the system choose a free one, so the two cannot clash.
        for (const char* name : {"one", "two"}) {
            instances.push_back(std::make_unique<DevplaneProcess>(
                dir,
                std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", "--database", database->uri(),
                                         "--long-poll-seconds", "5"},
                std::string(name) + ".log"));
            // Waits up to 20 seconds for the server to announce itself; a result of 0 fails the
            // test and prints the log.
            ports.push_back(instances.back()->port());
            ASSERT_GT(ports.back(), 0) << instances.back()->log();
        }
    }

    // The answer's body, or "HTTP <status>: <error>".
    std::string post(int instance, const TestNode& node, const std::string& path, const std::string& body) const {
        const std::string url = "http://127.0.0.1:" + std::to_string(ports[static_cast<std::size_t>(instance)]) + path;
        // Success and failure both come back as text. Callers tell them apart by the "HTTP 409"
        // prefix or by the text failing to parse as JSON.
        auto answer = apiRequest(client, "POST", url, node.token, body);
        return answer.ok() ? *answer : answer.error().message();
    }

    // Runs the command inside the test process, so the task reaches the servers through the
    // database alone. For "task-3" the file reads {"id":"task-3","request":{"messages":[]}}.
    void queueTask(const std::string& id) {
        dir.write(id + ".json", R"({"id":")" + id + R"(","request":{"messages":[]}})");
        std::ostringstream out, err;
        ASSERT_EQ(runCommand({"add-inference-task", dir.str(id + ".json"), "--database", database->uri()},
                             [](const std::string&) { return ""; }, out, err),
                  0)
            << err.str();
    }

    // Declared before the processes and so destroyed after them: the servers are killed before
    // their database and log directory go.
    TempDir dir;
    std::unique_ptr<ScratchPostgresDatabase> database;
    std::vector<TestNode> nodes;
    std::vector<std::unique_ptr<DevplaneProcess>> instances;
    std::vector<int> ports;
    HttpClient client{30s};
};

// Returns an empty string when the poll brought no task, which the worker loop takes as a sign to
// poll again.
std::string taskId(const json::Value& pollAnswer) {
    const json::Value* task = pollAnswer.find("task");
    return task && task->isObject() ? textMember(*task, "id") : "";
}

TEST_F(DevplaneFleet, SequencesAndLeasesStayExactAcrossInstances) {
    // Two different reports under each number, one to each instance at once: one is accepted.
    std::atomic<int> accepted = 0, refused = 0;
    std::vector<std::thread> senders;
    for (const auto& node : nodes) {
        // Each sender owns a copy of its node; the counters are shared and outlive the threads,
        // which are joined below.
        senders.emplace_back([&, node] {
            for (std::uint64_t sequence = 1; sequence <= 20; ++sequence) {
                std::thread other([&, sequence] {
                    auto answer = post(1, node, "/api/v1/tessary/reports",
                                       signedReport(node, sequence, "SOURCE_CANDIDATE", json::Object{{"via", "two"}}));
                    (answer.starts_with("HTTP 409") ? refused : accepted)++;
                });
                auto answer = post(0, node, "/api/v1/tessary/reports",
                                   signedReport(node, sequence, "SOURCE_CANDIDATE", json::Object{{"via", "one"}}));
                (answer.starts_with("HTTP 409") ? refused : accepted)++;
                // Both answers for a number must be in before the next number goes out. Otherwise
                // a later number could overtake an earlier one, and one acceptance per pair would
                // no longer be certain.
                other.join();
            }
        });
    }
    for (auto& t : senders) t.join();
    // 8 nodes with 20 numbers each make 160 pairs, so 160 reports are accepted and 160 refused.
    EXPECT_EQ(accepted, nodeCount * 20);
    EXPECT_EQ(refused, nodeCount * 20);

    // Forty tasks drained by eight nodes polling both instances: each task is leased once.
    constexpr int taskCount = 40;
    for (int i = 0; i < taskCount; ++i) queueTask("task-" + std::to_string(i));
    std::mutex mu;
    // A multiset keeps duplicates: a task leased twice would count twice here but once in the set
    // built from it below.
    std::multiset<std::string> leased;
    std::vector<std::thread> workers;
    for (const auto& node : nodes) {
        workers.emplace_back([&, node] {
            // Starts above the 1 to 20 that the same nodes used for their reports. The upper end
            // stops a worker after 100 polls if tasks never run out.
            for (std::uint64_t sequence = 100; sequence < 200; ++sequence) {
                {
                    // Held just for the count, not across the request, since a poll may wait up to
                    // 5 seconds and would hold up the other workers.
                    std::lock_guard lock(mu);
                    if (leased.size() >= taskCount) return;
                }
                // Even numbers go to instance 0 and odd ones to instance 1, so each node
                // alternates.
                const int instance = static_cast<int>(sequence % 2);
                auto answer = json::parse(post(instance, node, "/api/v1/inference/worker/poll",
                                               signedObject(*node.signer, inferencePoll(node, sequence, true))));
                if (!answer.ok() || taskId(*answer).empty()) continue;
                {
                    std::lock_guard lock(mu);
                    leased.insert(taskId(*answer));
                }
                // Completes through the instance that did not grant the lease, so a lease token
                // has to hold on both.
                post(1 - instance, node, "/api/v1/inference/worker/complete",
                     signedObject(*node.signer, completion(node, inferenceSchema, taskId(*answer),
                                                           textMember(*answer, "lease_token"))));
            }
        });
    }
    // A lease is recorded before its completion is sent, so the joins are needed: after them no
    // completion is still under way when the statuses are read.
    for (auto& t : workers) t.join();
    EXPECT_EQ(leased.size(), std::size_t{taskCount});
    EXPECT_EQ(std::set<std::string>(leased.begin(), leased.end()).size(), std::size_t{taskCount}) << "no task twice";
    auto store = Store::open(database->uri());
    ASSERT_TRUE(store.ok());
    const auto tasks = *(*store)->tasks();
    for (const auto& t : tasks) {
        EXPECT_EQ(t.status, "COMPLETED") << t.id;
        // Zero means the task was completed under its first lease and was never put back in the
        // queue.
        EXPECT_EQ(t.requeues, 0) << t.id;
    }
}

TEST_F(DevplaneFleet, ATaskQueuedElsewhereWakesAPollWaitingOnEitherInstance) {
    for (int instance : {0, 1}) {
        // Node 0 waits on instance 0 and node 1 on instance 1, so sequence 1 is unused for each.
        const TestNode& node = nodes[static_cast<std::size_t>(instance)];
        // The async policy forces a thread of its own; a deferred call would not start until
        // get().
        auto waiting = std::async(std::launch::async, [&, instance] {
            return post(instance, node, "/api/v1/inference/worker/poll",
                        signedObject(*node.signer, inferencePoll(node, 1, true)));
        });
        // 300 ms is well inside the 5-second long poll, so a timeout here means the poll is being
        // held open. If the check fails, the future's destructor still waits for the request,
        // which keeps the captured references valid.
        ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the poll waits";
        const std::string id = "wake-" + std::to_string(instance);
        queueTask(id);
        auto answer = json::parse(waiting.get());
        ASSERT_TRUE(answer.ok());
        // A poll that ran out its 5 seconds would carry no task and give an empty id.
        EXPECT_EQ(taskId(*answer), id) << "woken by the queueing process, not answered empty after 5 s";
    }
}

}  // namespace
}  // namespace tessary::devplane::test
