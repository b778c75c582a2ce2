// The control plane's database: enrolled nodes, every report and worker message they had
// accepted with the answer each got, the last worker poll of each node, the queues of projects
// and worker tasks, role applications and compute groups. It lives in one SQLite file (WAL), or
// in PostgreSQL, where several control plane processes may share it.
//
// Worker polls are not kept as messages: a node polls every second or two, so the store keeps
// only its latest poll and counters per worker, and the sequence numbers each node used as
// ranges of consecutive numbers. An idle node therefore rewrites a few rows and never adds any.
//
// Work survives what happens to nodes: a lease ends at its deadline (the task's lease_seconds,
// else the worker's default), when a compute node falls silent, or as soon as the node polls
// again for the same kind of work (its worker runs one task at a time, so a poll says it runs
// none); a project whose node stops reporting goes back to the queue, and after too many tries
// fails.
//
// A message that arrives twice with the same bytes (a transport retry) is answered as the first
// time and stored once; another message under a used sequence number is refused.
//
// Thread safety: every method may be called from any thread, and other processes may use the
// same database at once; each change is one transaction, so a failed call leaves nothing
// behind. Listings read a snapshot and never hold up node requests.
//
// Callers authenticate and verify before they store: the store trusts what it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/crypto.h"

namespace tessary::devplane {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// How long work may stay with a node; settable per control plane.
struct StoreSettings {
    // A lease ends this long after it began, unless the task's record sets "lease_seconds".
    std::chrono::seconds inferenceLease{std::chrono::minutes(10)};
    std::chrono::seconds computeLease{std::chrono::minutes(60)};
    // A compute lease also ends when its node has not been heard from for this long.
    std::chrono::seconds computeSilence{std::chrono::minutes(10)};
    // A project assigned or running with no report for this long goes back to the queue...
    std::chrono::seconds projectSilence{std::chrono::minutes(15)};
    // ...until it has been tried this many times; then it is "FAILED".
    int projectAttempts = 3;
};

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
    std::string token_sha256;  // of the bearer token it was found by
};

// What a "PROJECT_PHASE" report says of its project.
struct PhaseReport {
    std::string phase;
    std::string status;
    std::string message;

    template <class V> void fields(V& v) {
        v("phase", phase);
        v("status", status);
        v("message", message);
    }
};

// A verified message to keep.
struct Message {
    std::string node_id;
    std::optional<std::uint64_t> sequence;  // none for bodies that carry no number
    std::string kind;        // the report kind, or the worker message's name ("INFERENCE_COMPLETE")
    bool report = false;     // arrived as a report or heartbeat
    std::string project_id;  // the payload's project_id, when it has one
    std::string object_id;   // the identifier handed out for it, if any
    std::string timestamp;   // as the node wrote it
    std::string signature;   // the 64 bytes of the signature
    std::string body;        // the received object, compact JSON
    std::optional<PhaseReport> phase;  // for "PROJECT_PHASE" reports
    std::string answer;      // what the node is answered, kept to answer a repeat alike
    // The credentials it came with: it is kept only while its node still holds both, so a
    // message checked against a node's former token or key is refused once the node is enrolled
    // again, however long the service remembered them.
    std::string token_sha256;
    Ed25519PublicKey public_key{};
};

enum class Outcome {
    stored,
    repeated,           // the same message came before; answer it as then
    duplicateSequence,  // the node already used the sequence number
    duplicateMessage,   // the same signed message without a sequence number came before
    unknownLease,       // the node holds no lease of that task with that token
    alreadyCompleted,   // the lease was completed before
    leaseExpired,       // the lease ended and its task went back to the queue
    formerCredentials,  // the node was enrolled again since its token or key was read
};

struct Accepted {
    Outcome outcome = Outcome::stored;
    std::string answer;  // for repeated: the answer the message got the first time
};

struct Lease {
    std::string task;  // the task record, JSON
    std::string lease_token;
    std::string compute_group_id;
    std::vector<std::string> assigned_shard_ids;
};

struct PollOutcome {
    Accepted accepted;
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
    std::string body;  // empty when the listing left it out for its length
    std::int64_t body_bytes = 0;
};

// Listings for the admin views read bodies up to this long; a longer one is left out and only
// its length is read, so a page over many large reports stays light. The whole body is read
// on demand (Store::message).
inline constexpr std::int64_t listedBodyBytes = 64 << 10;

struct MessageFilter {
    std::optional<std::string> node_id;
    std::optional<std::string> kind;
    std::optional<std::string> project_id;
    bool reportsOnly = true;                // reports and heartbeats only
    bool heartbeats = true;                 // false leaves heartbeats out
    bool newestFirst = false;               // by arrival, newest first, instead of by node and sequence
    std::optional<std::int64_t> beforeId;   // only messages that arrived before this one
    std::optional<std::int64_t> bodyLimit;  // longer bodies are left out
    std::int64_t limit = 5000;
};

// A page of the newest projects or tasks: at most limit of them, queued before the one whose
// seq is before (the newest ones when none).
struct NewestPage {
    std::optional<std::int64_t> before;
    std::int64_t limit = 0;
};

// A node's latest poll of one worker kind, and how often it polled.
struct WorkerPolls {
    std::int64_t polls = 0;
    std::int64_t leases = 0;    // polls that leased a task
    std::string last_poll_at;   // empty before the first poll
    std::string last_poll;      // that poll's body
};

struct NodeSummary {
    std::string node_id;
    std::string display_name;
    std::string region;
    std::string enrolled_at;
    std::string last_heartbeat_at;  // when the latest heartbeat arrived; empty before the first
    std::string last_heartbeat;     // that heartbeat's body
    std::int64_t messages = 0;      // reports and worker messages kept
    WorkerPolls inference;
    WorkerPolls compute;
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
    std::string name;     // the record's "name", empty when it has none
    std::string status;   // "QUEUED", "ASSIGNED", then the status of the latest phase reported
    std::string phase;    // the latest phase its node reported
    std::string message;  // that phase's message
    std::string node_id;
    std::string queued_at;
    std::string assigned_at;
    std::string updated_at;  // when the latest phase arrived
    std::int64_t requeues = 0;  // times it went back to the queue after its node fell silent
    std::string failure;        // why it was last taken back
    std::int64_t seq = 0;       // its place in the queue

    template <class V> void fields(V& v) {
        v("seq", seq);
        v("id", id);
        v("name", name);
        v("status", status);
        v("phase", phase);
        v("message", message);
        v("node_id", node_id);
        v("queued_at", queued_at);
        v("assigned_at", assigned_at);
        v("updated_at", updated_at);
        v("requeues", requeues);
        v("failure", failure);
    }
};

// A report about a project, without its body (but for phases), for the projects' timelines.
struct ProjectActivity {
    std::string project_id;
    std::string node_id;
    std::uint64_t sequence = 0;
    std::string kind;
    std::string timestamp;
    std::optional<PhaseReport> phase;  // for "PROJECT_PHASE" reports
};

struct QueuedTask {
    std::string id;
    Worker worker = Worker::inference;
    std::string status;  // "QUEUED", "LEASED" or "COMPLETED"
    std::string node_id;
    std::optional<std::chrono::milliseconds> lease_age;  // while LEASED
    std::int64_t requeues = 0;                           // leases that ended unfinished
    std::string compute_group_id;
    std::vector<std::string> assigned_shard_ids;
    std::string queued_at;
    std::string leased_at;
    std::string completed_at;
    std::string result;  // the completion's body, once completed, unless longer than listedBodyBytes
    std::int64_t result_bytes = 0;  // the completion's length
    std::int64_t result_id = 0;     // the completion's message id, once completed
    std::int64_t seq = 0;           // its place in the queue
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

// The shards a node must hold, sent with each of its compute polls.
struct ComputeAssignment {
    std::string node_id;
    std::string compute_group_id;
    std::vector<std::string> assigned_shard_ids;
    std::string assigned_at;

    template <class V> void fields(V& v) {
        v("node_id", node_id);
        v("compute_group_id", compute_group_id);
        v("assigned_shard_ids", assigned_shard_ids);
        v("assigned_at", assigned_at);
    }
};

class Store {
public:
    // Opens or creates the database and its tables: target is a SQLite file (a new one gets
    // permissions 0600) or a PostgreSQL connection URI. Leases and silences are measured by clock.
    static Result<std::unique_ptr<Store>> open(const std::string& target, StoreSettings settings = {},
                                               Clock clock = &std::chrono::system_clock::now);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Registers a node, or replaces the key and token of a node enrolled before; what the node
    // sent earlier, and the sequence numbers it used, stay.
    Status enroll(const Enrollment& enrollment);
    // The node a bearer token belongs to, or none.
    Result<std::optional<NodeIdentity>> nodeForToken(const std::string& token);

    // Keeps a report, heartbeat or other signed message. A heartbeat becomes its node's latest;
    // a phase report moves its project, when the project is the node's and the report is newer
    // than the phase shown.
    Result<Accepted> addMessage(const Message& message);
    // Hands the oldest queued project to the node: its record, or none when nothing is queued.
    // Projects whose node fell silent go back to the queue (or fail) first.
    Result<std::optional<std::string>> assignProject(const std::string& nodeId);
    // Records a worker poll as the node's latest and, when wantTask, leases the worker's oldest
    // queued task to the node under a fresh lease token. Leases that ended go back to the queue
    // first, among them every task of the kind the node held: polling, it runs none.
    Result<PollOutcome> poll(Worker worker, const Message& message, bool wantTask);
    // Leases a task to a node whose poll is already recorded (a long poll trying again); none
    // when nothing is queued.
    Result<std::optional<Lease>> lease(Worker worker, const std::string& nodeId);
    // Puts a task leased under leaseToken back in the queue as if it had never been leased (its
    // answer could not reach the node).
    Status giveBack(const std::string& leaseToken);
    // Keeps the answer a poll got, for answering its repeat alike.
    Status recordPollAnswer(Worker worker, const std::string& nodeId, std::uint64_t sequence, const std::string& answer);
    // A number that changes whenever a task may have become free to lease: queued or given back
    // through this store, or anything committed to the database by another connection (the
    // command-line tools). Cheap enough to read every few milliseconds.
    Result<std::uint64_t> queueVersion();
    // Keeps a completion and marks the leased task completed. A completion under a lease that
    // expired is refused with leaseExpired, whoever holds the task now.
    Result<Accepted> complete(Worker worker, const Message& message, const std::string& taskId,
                             const std::string& leaseToken);
    // Keeps a tensor index submission (message.object_id is the index's identifier) and creates
    // its compute group.
    Result<Accepted> submitTensorIndex(const Message& message, const std::string& computeGroupId,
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
    // One message with its whole body; none when there is no such message.
    Result<std::optional<StoredMessage>> message(std::int64_t id);
    // Every project (task) in queue order, or a page of the newest. A task's result is left out
    // when it is longer than listedBodyBytes.
    Result<std::vector<QueuedProject>> projects(const std::optional<NewestPage>& page = std::nullopt);
    Result<std::vector<QueuedTask>> tasks(const std::optional<NewestPage>& page = std::nullopt);
    // The projects that reports name but that were never queued here, by identifier.
    Result<std::vector<std::string>> reportedProjectsNotQueued();
    // Every report that names a project, ordered by project, node and sequence.
    Result<std::vector<ProjectActivity>> projectActivity();
    Result<std::vector<ComputeGroup>> computeGroups();

    // Keeps a "DESIGN_ARTIFACT" report as addMessage does, with the picture drawn of it (SVG,
    // empty when there is nothing to draw), in one transaction.
    Result<Accepted> addDesignArtifact(const Message& message, const std::string& picture);
    // The picture kept for a design artifact's message; none when none was drawn yet.
    Result<std::optional<std::string>> designPicture(std::int64_t messageId);
    // Keeps a picture drawn for a design artifact stored without one. When another process kept
    // one first, that one stays.
    Status saveDesignPicture(std::int64_t messageId, const std::string& picture);

    // Gives the node a standing compute assignment (assigned_at is set here), replacing the one
    // before; false when no such node is enrolled.
    Result<bool> assignCompute(const ComputeAssignment& assignment);
    // The node's standing assignment (every node's when none is given), by node.
    Result<std::vector<ComputeAssignment>> computeAssignments(const std::optional<std::string>& nodeId);

    struct Impl;

private:
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::devplane
