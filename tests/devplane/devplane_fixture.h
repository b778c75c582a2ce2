// A control plane on a temporary database with enrolled nodes, and the signed bodies those
// nodes send, for tests that call the service without sockets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/app.h"
#include "core/control_plane.h"
#include "devplane/json_helpers.h"
#include "devplane/scratch_postgres.h"
#include "devplane/service.h"
#include "devplane/store.h"
#include "json/canon.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/temp_dir.h"

namespace tessary::devplane::test {

// Copies share one signer through the shared_ptr, so a thread may hold its own copy of a node and
// still sign with the same key.
struct TestNode {
    std::string id;
    std::string token;
    Ed25519PrivateKey key{};
    std::shared_ptr<Ed25519Signer> signer;
};

// The token follows from the id, but the key is new on each call: two nodes made with one id share
// a token and not a key.
inline TestNode makeNode(const std::string& id) {
    // The signer starts as null because it is created from the key generated here.
    TestNode node{id, "token-of-" + id, ed25519Generate(), nullptr};
    node.signer = std::make_shared<Ed25519Signer>(*Ed25519Signer::create(node.key));
    return node;
}

inline Enrollment enrollmentOf(const TestNode& node) {
    Enrollment e;
    e.node_id = node.id;
    // The bytes of the key from 32 on are its public half; that half alone is enrolled.
    std::copy(node.key.begin() + 32, node.key.end(), e.public_key.begin());
    e.token = node.token;
    e.display_name = "Node " + node.id;
    e.region = "test";
    return e;
}

// A report as the agent sends it: the body record signed over its canonical form.
inline std::string signedReport(const TestNode& node, std::uint64_t sequence, const std::string& kind,
                                json::Value payload) {
    TessaryReportBody body;
    body.node_id = node.id;
    body.sequence = sequence;
    body.timestamp = now();
    body.kind = kind;
    body.payload = std::move(payload);
    return *json::encode(*signBody(*node.signer, std::move(body)));
}

// Any object, signed by the envelope rule and followed by its signature_b64.
inline std::string signedObject(const Ed25519Signer& signer, json::Object members) {
    // The signature covers the canonical form of the members without signature_b64, so that member
    // may be added only after signing. What is sent is json::write's text, which need not match
    // the signed text byte for byte.
    json::Value body(std::move(members));
    std::string canonical;
    canon::writeGeneric(canonical, body);
    body.asObject().emplace_back("signature_b64", base64Encode(signer.sign(canonical)));
    return json::write(body);
}

// Hands the number over as decimal digits, so a large 64-bit value is not rounded through a double
// on the way in.
inline json::Value num(std::uint64_t n) { return json::Value::number(std::to_string(n)); }

// Gives the unsigned members; callers pass them to signedObject. A node that is not ready also
// reports an empty model and checkpoint.
inline json::Object inferencePoll(const TestNode& node, std::uint64_t sequence, bool ready) {
    return {{"schema", "ZELK_INFERENCE_WORKER_POLL_V1"},
            {"node_id", node.id},
            {"timestamp", now()},
            {"sequence", num(sequence)},
            {"backend_type", "OPENAI_COMPATIBLE"},
            {"backend_model", ready ? "m" : ""},
            {"checkpoint_id", ready ? "LOCAL_MODEL:m" : ""},
            {"ready", ready},
            {"max_concurrent", num(1)}};
}

// Here ready changes nothing but its own member, unlike in inferencePoll. The node claims no GPU,
// and backends and transports are sent as null.
inline json::Object computePoll(const TestNode& node, std::uint64_t sequence, bool ready) {
    return {{"schema", "ZELK_COMPUTE_WORKER_POLL_V1"},
            {"node_id", node.id},
            {"timestamp", now()},
            {"sequence", num(sequence)},
            {"runtime_class", "GROK1_JAX_SHARD"},
            {"runtime_version", "1"},
            {"checkpoint_id", "grok-1"},
            {"model_manifest_sha256", ""},
            {"gpu_name", "none"},
            {"gpu_count", num(0)},
            {"vram_bytes", num(0)},
            {"ram_bytes", num(1024)},
            {"max_loaded_shard_bytes", num(0)},
            {"max_concurrent", num(1)},
            {"backends", nullptr},
            {"transports", nullptr},
            {"ready", ready}};
}

// Carries no sequence number, unlike the polls; the task id and lease token tie it to the lease.
inline json::Object completion(const TestNode& node, const std::string& schema, const std::string& taskId,
                               const std::string& leaseToken) {
    json::Object body{{"schema", schema},         {"node_id", node.id}, {"task_id", taskId},
                      {"lease_token", leaseToken}, {"timestamp", now()}};
    // The inference schema ends with a status and a response, any other schema with an output
    // object id.
    if (schema == "ZELK_INFERENCE_WORKER_COMPLETE_V1") {
        body.emplace_back("status_code", num(200));
        body.emplace_back("response", json::Object{{"choices", json::Array{}}});
    } else {
        body.emplace_back("output_object_id", "out-1");
    }
    return body;
}

// The store's tests run on SQLite, and once more on PostgreSQL when TESSARY_TEST_STORE names a
// cluster (ctest runs them both ways), each test with a database of its own.
class DevplaneTest : public ::testing::Test {
protected:
    // Order matters: storeTarget() looks at scratch_, so the scratch database must exist before
    // the store is opened, and the nodes can be enrolled only in an open store.
    void SetUp() override {
        if (const char* cluster = std::getenv("TESSARY_TEST_STORE")) {
            scratch_ = std::make_unique<ScratchPostgresDatabase>(cluster);
        }
        // The clock callback captures this fixture, so the store must not outlive it.
        auto opened = Store::open(storeTarget(), {}, [this] { return clockNow(); });
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        store = std::move(*opened);
        service = std::make_unique<Service>(*store);
        for (TestNode* n : {&a, &b}) ASSERT_TRUE(store->enroll(enrollmentOf(*n)).ok());
    }

    // The store's database, and the command-line flag that names it.
    std::string storeTarget() const { return scratch_ ? scratch_->uri() : dir.str("devplane.db"); }
    // Goes with storeTarget(): a PostgreSQL URI needs --database, a SQLite file --db.
    std::string storeFlag() const { return scratch_ ? "--database" : "--db"; }

    // The store's clock: the real time when the test began, moved on only by advance().
    std::chrono::system_clock::time_point clockNow() const {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(clockMs.load()));
    }
    // advance(std::chrono::seconds(2)) adds 2000. The counter is atomic, so a test may move the
    // clock while another thread reads it.
    void advance(std::chrono::milliseconds by) { clockMs += by.count(); }

    // Calls the service directly on the caller's thread. An empty token sends no Authorization
    // header at all, and peer stands in for the address a socket would have given.
    ServerResponse send(const std::string& method, const std::string& target, std::string body = {},
                        const std::string& token = "", const std::string& peer = "127.0.0.1") const {
        ServerRequest request;
        request.method = method;
        request.target = target;
        request.body = std::move(body);
        request.remoteAddr = peer;
        request.headers.emplace_back("Host", "127.0.0.1:8791");
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
        return service->handle(request);
    }
    // The bearer token comes from as, while the body was signed beforehand, so a test can pair one
    // node's token with another's signature.
    ServerResponse post(const std::string& path, std::string body, const TestNode& as) const {
        return send("POST", path, std::move(body), as.token);
    }

    // Completes the task a worker poll of the node leased, as a node does before it polls again.
    void completeLeased(const TestNode& node, Worker worker, const json::Value& pollAnswer) const {
        // The poll answer holds the task and its lease token side by side, and both are needed to
        // complete it. A failed ASSERT leaves this helper alone; the calling test runs on.
        const json::Value* task = pollAnswer.find("task");
        ASSERT_TRUE(task && task->isObject()) << json::write(pollAnswer);
        // Picks path and schema together, so that the two agree.
        const bool inference = worker == Worker::inference;
        auto done = post(inference ? "/api/v1/inference/worker/complete" : "/api/v1/compute/worker/complete",
                         signedObject(*node.signer,
                                      completion(node,
                                                 inference ? "ZELK_INFERENCE_WORKER_COMPLETE_V1"
                                                           : "ZELK_COMPUTE_WORKER_COMPLETE_V1",
                                                 textMember(*task, "id"), textMember(pollAnswer, "lease_token"))),
                         node);
        ASSERT_EQ(done.status, 200) << done.body;
    }

    // Every message stored, reports and worker messages alike.
    std::vector<StoredMessage> stored() const {
        // The filter has to be widened here to let worker messages in beside the reports.
        MessageFilter all;
        all.reportsOnly = false;
        return *store->messages(all);
    }

    // A body that does not parse becomes a default Value instead of ending the test.
    static json::Value answer(const ServerResponse& response) {
        auto v = json::parse(response.body);
        return v.ok() ? *v : json::Value();
    }
    // The marker text keeps a reply without an error string apart from one whose error is empty.
    static std::string error(const ServerResponse& response) {
        const json::Value reply = answer(response);
        const json::Value* e = reply.find("error");
        return e && e->isString() ? e->asString() : "<no error member>";
    }

    // Members are destroyed in reverse order, and that order is needed: the service goes first,
    // then the store, then the clock the store reads, and last the scratch database and the
    // directory that hold its data.
    tessary::test::TempDir dir;
    std::unique_ptr<ScratchPostgresDatabase> scratch_;
    std::atomic<std::int64_t> clockMs{std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()};
    std::unique_ptr<Store> store;
    std::unique_ptr<Service> service;
    // GoogleTest builds a new fixture for each test, so both nodes have fresh keys every time.
    TestNode a = makeNode("node-a");
    TestNode b = makeNode("node-b");
};

}  // namespace tessary::devplane::test
