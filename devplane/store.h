// The control plane's database: enrolled nodes, every message they had accepted, the queues of
// projects and worker tasks, role applications and compute groups, in one SQLite file (WAL).
//
// Thread safety: every method may be called from any thread; the store keeps one connection
// and runs one method at a time on it, each change in one transaction, so a failed call leaves
// nothing behind. Other processes (the command-line tools) may use the same file at once;
// they wait for each other's transactions.
//
// Callers authenticate and verify before they store: the store trusts what it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/crypto.h"

namespace tessary::devplane {

enum class Worker { inference, compute };
// "INFERENCE" or "COMPUTE".
const char* workerName(Worker worker);

struct Enrollment {
    std::string node_id;
    Ed25519PublicKey public_key{};
    std::string token;  // kept only as its SHA-256
    std::string display_name;
    std::string region;
};

struct NodeIdentity {
    std::string node_id;
    Ed25519PublicKey public_key{};
};

// A verified message to keep.
struct Message {
    std::string node_id;
    std::optional<std::uint64_t> sequence;  // none for bodies that carry no number
    std::string kind;        // the report kind, or the worker message's name ("INFERENCE_POLL")
    bool report = false;     // arrived as a report or heartbeat
    std::string project_id;  // the payload's project_id, when it has one
    std::string object_id;   // the identifier handed out for it, if any
    std::string timestamp;   // as the node wrote it
    std::string signature;   // signature_b64 as sent
    std::string body;        // the received object, compact JSON
};

enum class Outcome {
    stored,
    duplicateSequence,  // the node already used the sequence number
    duplicateMessage,   // the same signed message without a sequence number came before
    unknownLease,       // the node holds no lease of that task with that token
    alreadyCompleted,   // the lease was completed before
};

struct Lease {
    std::string task;  // the task record, JSON
    std::string lease_token;
    std::string compute_group_id;
    std::vector<std::string> assigned_shard_ids;
};

struct PollOutcome {
    Outcome outcome = Outcome::stored;
    std::optional<Lease> lease;  // only when stored and a task was queued
};

struct StoredMessage {
    std::int64_t id = 0;
    std::string node_id;
    std::optional<std::uint64_t> sequence;
    std::string kind;
    bool report = false;
    std::string project_id;
    std::string object_id;
    std::string timestamp;
    std::string received_at;
    std::string body;
};

struct MessageFilter {
    std::optional<std::string> node_id;
    std::optional<std::string> kind;
    std::optional<std::string> project_id;
    bool reportsOnly = true;
    bool byProject = false;  // order by project, kind, sequence instead of node, sequence
    std::int64_t limit = 5000;
};

struct NodeSummary {
    std::string node_id;
    std::string display_name;
    std::string region;
    std::string enrolled_at;
    std::string last_heartbeat_at;  // when the latest heartbeat arrived; empty before the first
    std::string last_heartbeat;     // that heartbeat's body
    std::int64_t messages = 0;
};

struct RoleApplication {
    std::int64_t id = 0;
    std::string node_id;
    std::vector<std::string> roles;
    std::string reason;
    std::string status;  // "PENDING" or "APPROVED"
    std::string created_at;
    std::string updated_at;

    template <class V> void fields(V& v) {
        v("id", id);
        v("node_id", node_id);
        v("roles", roles);
        v("reason", reason);
        v("status", status);
        v("created_at", created_at);
        v("updated_at", updated_at);
    }
};

struct QueuedProject {
    std::string id;
    std::string status;  // "QUEUED" or "ASSIGNED"
    std::string node_id;
    std::string queued_at;
    std::string assigned_at;

    template <class V> void fields(V& v) {
        v("id", id);
        v("status", status);
        v("node_id", node_id);
        v("queued_at", queued_at);
        v("assigned_at", assigned_at);
    }
};

struct QueuedTask {
    std::string id;
    Worker worker = Worker::inference;
    std::string status;  // "QUEUED", "LEASED" or "COMPLETED"
    std::string node_id;
    std::string compute_group_id;
    std::vector<std::string> assigned_shard_ids;
    std::string queued_at;
    std::string leased_at;
    std::string completed_at;
    std::string result;  // the completion's body, once completed
};

struct ComputeGroup {
    std::string id;
    std::string node_id;
    std::string tensor_index_id;
    std::string status;
    std::string created_at;

    template <class V> void fields(V& v) {
        v("id", id);
        v("node_id", node_id);
        v("tensor_index_id", tensor_index_id);
        v("status", status);
        v("created_at", created_at);
    }
};

class Store {
public:
    // Opens or creates the database (a new file gets permissions 0600) and its tables.
    static Result<std::unique_ptr<Store>> open(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Registers a node, or replaces the key and token of a node enrolled before; what the node
    // sent earlier, and the sequence numbers it used, stay.
    Status enroll(const Enrollment& enrollment);
    // The node a bearer token belongs to, or none.
    Result<std::optional<NodeIdentity>> nodeForToken(const std::string& token);

    // Keeps a report, heartbeat or other signed message. A heartbeat becomes its node's latest.
    Result<Outcome> addMessage(const Message& message);
    // Hands the oldest queued project to the node: its record, or none when nothing is queued.
    Result<std::optional<std::string>> assignProject(const std::string& nodeId);
    // Keeps a worker poll and, when wantTask, leases the worker's oldest queued task to the
    // node under a fresh lease token.
    Result<PollOutcome> poll(Worker worker, const Message& message, bool wantTask);
    // Keeps a completion and marks the leased task completed.
    Result<Outcome> complete(Worker worker, const Message& message, const std::string& taskId,
                             const std::string& leaseToken);
    // Keeps a tensor index submission (message.object_id is the index's identifier) and creates
    // its compute group.
    Result<Outcome> submitTensorIndex(const Message& message, const std::string& computeGroupId,
                                      const std::string& groupStatus);

    // Files a role application with status "PENDING"; returns its identifier.
    Result<std::int64_t> apply(const std::string& nodeId, const std::vector<std::string>& roles,
                               const std::string& reason);
    // The node's applications (every node's when none is given), oldest first.
    Result<std::vector<RoleApplication>> applications(const std::optional<std::string>& nodeId);
    // Approves every application of the node that names the role (letter case ignored);
    // returns how many there are.
    Result<int> approve(const std::string& nodeId, const std::string& role);

    // Queues work; false when the identifier is taken.
    Result<bool> addProject(const std::string& id, const std::string& record);
    Result<bool> addTask(Worker worker, const std::string& id, const std::string& record,
                         const std::string& computeGroupId, const std::vector<std::string>& assignedShardIds);

    Result<std::vector<NodeSummary>> nodes();
    Result<std::vector<StoredMessage>> messages(const MessageFilter& filter);
    Result<std::vector<QueuedProject>> projects();
    Result<std::vector<QueuedTask>> tasks();
    Result<std::vector<ComputeGroup>> computeGroups();

    struct Impl;

private:
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::devplane
