/*
 * Answers the HTTP requests of the control plane. handle() checks the body size, tries the site
 * directory, picks a row of the endpoint table, decodes the query and applies the row's guard.
 * Admin requests then go to answerAdmin(), node requests to a NodeRequest that works for one call
 * with the identity found for the bearer token. Signed bodies go through verified() before the
 * store sees them, and the store's outcome decides between the prepared answer and a refusal.
 * Requests share the store, the bell that wakes waiting polls, and the known nodes, which have
 * their own lock.
 */
#include "devplane/service.h"

#include <malloc.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/app.h"
#include "core/control_plane.h"
#include "core/local_access.h"
#include "core/text.h"
#include "devplane/admin_page.h"
#include "devplane/site.h"
#include "devplane/site_search.h"
#include "devplane/bodies.h"
#include "devplane/design_view.h"
#include "devplane/ids.h"
#include "devplane/json_helpers.h"
#include "devplane/query_params.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/log.h"

namespace tessary::devplane {
namespace {

// What an endpoint does, apart from its method and path. A new node route needs a case in
// dispatch(), or it answers 404; a new admin route needs a branch in answerAdmin(), or it is
// answered as a message list.
enum class Route {
    adminPage,
    adminNodes,
    adminReports,
    adminMessages,
    adminWork,
    adminMessage,
    heartbeat,
    reports,
    projectPoll,
    listApplications,
    fileApplication,
    inferencePoll,
    inferenceComplete,
    computePoll,
    computeComplete,
    tensorIndex,
};

// The one route whose bodies may be longer than maxBodyBytes: design artifacts come there.
constexpr std::string_view reportsPath = "/api/v1/tessary/reports";

// Who may call an endpoint, and how that is checked.
enum class Guard {
    admin,   // loopback requests only
    node,    // a bearer token, read from the store each time
    signer,  // a bearer token and a signed body: the write that keeps the message confirms the
             // node still holds that token and key, so both may come from KnownNodes
};

struct Endpoint {
    std::string_view method;
    std::string_view path;
    Route route;
    Guard guard;
};

// handle() walks the whole table and keeps the last row that matches both method and path, so a
// pair should appear once. One path may have several rows with different methods; together they
// make up the Allow header of a 405.
constexpr Endpoint endpoints[] = {
    {"GET", "/", Route::adminPage, Guard::admin},
    {"GET", "/admin/api/nodes", Route::adminNodes, Guard::admin},
    {"GET", "/admin/api/reports", Route::adminReports, Guard::admin},
    {"GET", "/admin/api/messages", Route::adminMessages, Guard::admin},
    {"GET", "/admin/api/work", Route::adminWork, Guard::admin},
    {"GET", "/admin/api/message", Route::adminMessage, Guard::admin},
    {"POST", "/api/v1/tessary/heartbeat", Route::heartbeat, Guard::signer},
    {"POST", reportsPath, Route::reports, Guard::signer},
    {"GET", "/api/v1/tessary/projects/poll", Route::projectPoll, Guard::node},
    {"GET", "/api/v1/nodes/role-applications", Route::listApplications, Guard::node},
    {"POST", "/api/v1/nodes/role-applications", Route::fileApplication, Guard::node},
    {"POST", "/api/v1/inference/worker/poll", Route::inferencePoll, Guard::signer},
    {"POST", "/api/v1/inference/worker/complete", Route::inferenceComplete, Guard::signer},
    {"POST", "/api/v1/compute/worker/poll", Route::computePoll, Guard::signer},
    {"POST", "/api/v1/compute/worker/complete", Route::computeComplete, Guard::signer},
    {"POST", "/api/v1/compute/bootstrap/tensor-index", Route::tensorIndex, Guard::signer},
};

// Text from outside made safe for one log line.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        // The cast matters where char is signed: the bytes of non-ASCII text would be negative,
        // fall below 0x20 and turn into '?'. With it only control bytes are replaced, so "a\nb" is
        // logged as "a?b" on one line.
        auto b = static_cast<unsigned char>(c);
        out += b < 0x20 || b == 0x7f ? '?' : c;
    }
    return out;
}

ServerResponse answerJSON(int status, const json::Value& value) {
    ServerResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    response.body = json::write(value);
    return response;
}

ServerResponse failure(int status, std::string message) {
    return answerJSON(status, json::Object{{"error", std::move(message)}});
}

ServerResponse tooLarge(std::size_t limit) {
    return failure(413, "request body exceeds " + std::to_string(limit) + " bytes");
}

ServerResponse unknownBearerToken() {
    ServerResponse response = failure(401, "unknown bearer token");
    response.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return response;
}

// Built once and shared by all requests, so callers copy it before changing anything.
// completeTask() hands the same body to the store as the answer to keep, which makes a repeated
// message get the same text.
const ServerResponse& ok() {
    static const ServerResponse answer = answerJSON(200, json::Object{{"ok", true}});
    return answer;
}

// The last member named key, for changing it in place.
json::Value* member(json::Value& object, std::string_view key) {
    if (!object.isObject()) return nullptr;
    auto& members = object.asObject();
    // Searched from the back, so that of two members with the same name the later one is found and
    // changed.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// Answers the store's refusals, and a repeated message as the first time; none for a stored
// message.
std::optional<ServerResponse> answerUnlessStored(const Accepted& accepted) {
    // There is no default case, so a compiler that checks enum switches can point at an outcome
    // added later. A value outside the enum reaches the 500 below.
    switch (accepted.outcome) {
        case Outcome::stored: return std::nullopt;
        case Outcome::repeated: {
            // answerJSON() is called for the status and headers; its body is then replaced by the
            // kept text, which goes out as it was stored instead of being built anew with fresh
            // ids.
            ServerResponse response = answerJSON(200, json::Value());
            response.body = accepted.answer;
            return response;
        }
        case Outcome::duplicateSequence: return failure(409, "duplicate sequence");
        case Outcome::duplicateMessage: return failure(409, "duplicate message");
        case Outcome::unknownLease: return failure(404, "unknown task or lease");
        case Outcome::alreadyCompleted: return failure(409, "task already completed");
        case Outcome::leaseExpired: return failure(409, "lease expired; the task was queued again");
        // The same 401 as for a token nobody holds. handle() sees the status and forgets the
        // remembered node, so the next signed request reads the store again.
        case Outcome::formerCredentials: return unknownBearerToken();
    }
    return failure(500, "internal error");
}

// A signed body that passed every check, its signature already removed.
struct Verified {
    json::Value body;
    Message message;
};

// One request to a node endpoint from an authenticated node.
class NodeRequest {
public:
    NodeRequest(Store& store, TaskBell& bell, const ServiceOptions& options, const ServerRequest& request,
                const Params& params, const NodeIdentity& node, Ed25519Verifier verifier)
        : store_(store),
          bell_(bell),
          options_(options),
          request_(request),
          params_(params),
          node_(node),
          verifier_(std::move(verifier)) {}

    ServerResponse dispatch(Route route) {
        switch (route) {
            case Route::heartbeat: return report(true);
            case Route::reports: return report(false);
            case Route::projectPoll: return pollProject();
            case Route::listApplications: return listApplications();
            case Route::fileApplication: return fileApplication();
            case Route::inferencePoll: return pollTask(Worker::inference);
            case Route::computePoll: return pollTask(Worker::compute);
            case Route::inferenceComplete: return completeTask(Worker::inference);
            case Route::computeComplete: return completeTask(Worker::compute);
            case Route::tensorIndex: return submitTensorIndex();
            default: return failure(404, "not found");
        }
    }

private:
    // The details go to the log and the node learns nothing but "internal error". handle() leaves
    // status 500 out of its own refusal log, since the failure has been logged here.
    ServerResponse storeFailure(const Error& error) const {
        logLine("devplane: " + std::string(request_.method) + " " + printable(request_.target) + ": " + error.message());
        return failure(500, "internal error");
    }

    // Parses a body and checks its members and its node.
    std::variant<json::Value, ServerResponse> parseBody(std::span<const MemberRule> rules) const {
        // The checks run from the outside in: JSON syntax, an object at the top, the members the
        // rules ask for, and last the node. A body that names another node gets 403, not 400,
        // because it is well formed but does not belong to this token.
        auto parsed = json::parse(request_.body);
        if (!parsed.ok()) return failure(400, "malformed JSON: " + parsed.error().message());
        if (!parsed->isObject()) return failure(400, "the body must be a JSON object");
        if (auto broken = checkMembers(*parsed, rules)) return failure(400, *broken);
        if (textMember(*parsed, "node_id") != node_.node_id) return failure(403, "node_id does not match the bearer token");
        return std::move(*parsed);
    }

    // A signed body of the given schema, checked and verified.
    std::variant<Verified, ServerResponse> verified(std::span<const MemberRule> rules, const std::string& schema,
                                                    const char* kind, bool sequenced) const {
        auto parsed = parseBody(rules);
        if (auto* refused = std::get_if<ServerResponse>(&parsed)) return std::move(*refused);
        // From here on the body is owned by v, and the message is filled from it. The token hash
        // and public key go along so that the store can confirm, while writing, that the node
        // still holds them.
        Verified v{std::move(std::get<json::Value>(parsed)), {}};
        if (textMember(v.body, "schema") != schema) return failure(400, "schema must be \"" + schema + "\"");
        Message& m = v.message;
        m.node_id = node_.node_id;
        m.token_sha256 = node_.token_sha256;
        m.public_key = node_.public_key;
        m.kind = kind;
        m.timestamp = textMember(v.body, "timestamp");
        // Written before the signature is stripped, so the kept text still contains it, while
        // v.body comes out without it. Swapping the two steps would change what is stored. The
        // text is the parsed value written again, not the bytes received.
        m.body = json::write(v.body);
        // The member is dereferenced without a check, so a caller that passes true must also pass
        // rules that demand "sequence". Completions and tensor indexes pass false and leave the
        // message's sequence unset.
        if (sequenced) m.sequence = unsignedValue(*v.body.find("sequence"));
        auto signature = verifyAndStripSignature(v.body, verifier_);
        if (!signature) return failure(400, "invalid signature");
        m.signature = std::move(*signature);
        return v;
    }

    // Handles both report endpoints. The kind comes from the body, which is why verified() gets an
    // empty one, and it must fit the endpoint: HEARTBEAT goes to one, every other kind to the
    // other.
    ServerResponse report(bool heartbeat) {
        // Only a design artifact may be longer than the other bodies.
        const bool oversized = request_.body.size() > options_.maxBodyBytes;
        auto checked = verified(reportRules(), reportSchema, "", true);
        // The kind is unknown until the body has been parsed, so an oversized body is checked
        // first and judged afterwards. If maxBodyBytes were 1000, a body of 1500 bytes that fails
        // a check would get 413 instead of the check's own refusal, and one that passes would
        // still get 413 unless it is a design artifact.
        if (auto* refused = std::get_if<ServerResponse>(&checked))
            return oversized ? tooLarge(options_.maxBodyBytes) : std::move(*refused);
        auto& [body, message] = std::get<Verified>(checked);
        message.kind = textMember(body, "kind");
        message.report = true;
        if (oversized && message.kind != designArtifactKind) return tooLarge(options_.maxBodyBytes);
        if (message.kind.empty()) return failure(400, "member \"kind\" must not be empty");
        if (heartbeat && message.kind != "HEARTBEAT") return failure(400, "a heartbeat must have kind \"HEARTBEAT\"");
        if (!heartbeat && message.kind == "HEARTBEAT")
            return failure(400, "heartbeats go to /api/v1/tessary/heartbeat");

        // A reference into body, so later changes to payload change body too. The pointer is not
        // tested: reportRules() has to demand the member.
        json::Value& payload = *member(body, "payload");
        const bool storesObject = message.kind == "EVIDENCE" || message.kind == "KNOWLEDGE";
        if ((heartbeat || storesObject) && !payload.isObject())
            return failure(400, "the payload of kind " + message.kind + " must be an object");
        message.project_id = textMember(payload, "project_id");
        if (message.kind == "PROJECT_PHASE" && payload.isObject())
            message.phase = PhaseReport{textMember(payload, "phase"), textMember(payload, "status"),
                                        textMember(payload, "message")};
        // A copy, since the shared answer must stay as it is; for EVIDENCE and KNOWLEDGE it is
        // replaced below.
        ServerResponse answer = ok();
        if (storesObject) {
            // A new id is made each time the message arrives. If the store finds that it is a
            // repeat, this id is dropped and the node gets the first answer, with the first id.
            message.object_id = freshId(toLowerASCII(message.kind));
            // The node reads "id" ignoring letter case, so no other spelling may stay behind.
            std::erase_if(payload.asObject(),
                          [](const json::Member& m) { return json::equalsIgnoringCase(m.first, "id"); });
            payload.asObject().emplace_back("id", message.object_id);
            // This empties payload, so project_id has to be read before it, and nothing further
            // down may use the payload of these two kinds.
            answer = answerJSON(200, json::Object{{"object", std::move(payload)}});
        }
        // Set before the write, so that the store keeps the answer together with the message and
        // can return it when the message is repeated.
        message.answer = answer.body;

        // A design's picture is drawn once, as it arrives, for the admin views to show.
        auto accepted = message.kind == designArtifactKind
                            ? store_.addDesignArtifact(message, designPictureSVG(payload))
                            : store_.addMessage(message);
        if (!accepted.ok()) return storeFailure(accepted.error());
        if (auto refused = answerUnlessStored(*accepted)) return *refused;
        return answer;
    }

    ServerResponse pollProject() {
        // The parameter must be there, but its value is not used here: handle() has already
        // refused any value other than the token's node, and the assignment goes by node_.
        if (!param(params_, "node_id")) return failure(400, "missing query parameter node_id");
        auto record = store_.assignProject(node_.node_id);
        if (!record.ok()) return storeFailure(record.error());
        // Stays empty when the node has no project, so the node gets an empty list with status 200
        // and not an error.
        json::Array projects;
        if (*record) {
            projects.push_back(parsedOrNull(**record));
            logLine("devplane: assigned project " + printable(textMember(projects.back(), "id")) + " to node " +
                    printable(node_.node_id));
        }
        return answerJSON(200, json::Object{{"projects", std::move(projects)}});
    }

    ServerResponse listApplications() {
        auto list = store_.applications(node_.node_id);
        if (!list.ok()) return storeFailure(list.error());
        json::Array applications;
        for (const auto& a : *list) applications.push_back(*json::toValue(a));
        return answerJSON(200, json::Object{{"applications", std::move(applications)}});
    }

    ServerResponse fileApplication() {
        auto parsed = parseBody(roleApplicationRules());
        if (auto* refused = std::get_if<ServerResponse>(&parsed)) return std::move(*refused);
        const json::Value& body = std::get<json::Value>(parsed);
        std::vector<std::string> roles;
        for (const auto& r : body.find("roles")->asArray()) {
            // Trimming serves the test alone: a role of blanks is refused, but " a " is passed on
            // with its spaces. The whole list is checked before the store is called, so one bad
            // role stops the application.
            if (trimSpace(r.asString()).empty()) return failure(400, "a role must not be empty");
            roles.push_back(r.asString());
        }
        if (roles.empty()) return failure(400, "member \"roles\" must name at least one role");
        auto id = store_.apply(node_.node_id, roles, textMember(body, "reason"));
        if (!id.ok()) return storeFailure(id.error());
        std::string names;
        for (const auto& r : roles) names += (names.empty() ? "" : ", ") + r;
        logLine("devplane: node " + printable(node_.node_id) + " applied for " + printable(names));
        return answerJSON(200, json::Object{{"ok", true},
                                            {"application", json::Object{{"id", json::Value::number(std::to_string(*id))},
                                                                         {"roles", textList(roles)},
                                                                         {"status", "PENDING"}}}});
    }

    // A poll in four steps: store the signed message with a first try for a task, wait for the
    // bell if there was none, give a lease back if the node has gone, then build the answer and
    // record it under the poll's sequence.
    ServerResponse pollTask(Worker worker) {
        const bool inference = worker == Worker::inference;
        auto checked = inference ? verified(inferencePollRules(), inferencePollSchema, "INFERENCE_POLL", true)
                                 : verified(computePollRules(), computePollSchema, "COMPUTE_POLL", true);
        if (auto* refused = std::get_if<ServerResponse>(&checked)) return std::move(*refused);
        auto& [body, message] = std::get<Verified>(checked);
        // A node without a ready backend would only fail the task.
        const bool ready = body.find("ready")->asBool();

        // The waiter is taken before the first try, so a task queued just after it rings.
        std::optional<TaskBell::Waiter> waiter =
            ready && options_.longPoll.count() > 0 ? bell_.enter(node_.node_id) : std::nullopt;
        auto polled = store_.poll(worker, message, ready);
        if (!polled.ok()) return storeFailure(polled.error());
        // Comes before the wait, so a repeated or refused poll is answered at once and takes no
        // further lease.
        if (auto refused = answerUnlessStored(polled->accepted)) return *refused;
        // The message has been stored by now, so the later tries go through store_.lease(), which
        // takes no message. Calling poll() again would offer the store the same sequence twice.
        if (waiter && !polled->lease) {
            auto leased = waitForTask(worker, *waiter);
            if (!leased.ok()) return storeFailure(leased.error());
            polled->lease = std::move(*leased);
        }
        // A node that hung up (a paused agent cancels its poll) would never run the task.
        if (polled->lease && nodeHungUp()) {
            // The task goes back before the bell rings, so that a poll woken by it can find the
            // task. After the reset, the answer is built and recorded as one without a task, and a
            // repeat of this poll cannot return the lease that was given up.
            if (auto s = store_.giveBack(polled->lease->lease_token); !s.ok()) return storeFailure(s.error());
            bell_.ring();
            polled->lease.reset();
        }

        // Without a lease, both keep their initial values and still go into the answer, so the
        // node finds "task" and "lease_token" there either way.
        json::Value task;
        std::string leaseToken;
        if (const auto& lease = polled->lease) {
            task = parsedOrNull(lease->task);
            task.set("status", "LEASED");
            leaseToken = lease->lease_token;
            logLine("devplane: leased " + toLowerASCII(workerName(worker)) + " task " + printable(textMember(task, "id")) +
                    " to node " + printable(node_.node_id));
        }
        json::Object answer{{"ok", true}, {"task", task}, {"lease_token", leaseToken}};
        if (!inference) {
            auto assignment = computeAssignment(polled->lease, task);
            if (!assignment.ok()) return storeFailure(assignment.error());
            answer.emplace_back("compute_group_id", assignment->compute_group_id);
            answer.emplace_back("assigned_shard_ids", textList(assignment->assigned_shard_ids));
        }
        ServerResponse response = answerJSON(200, std::move(answer));
        // The answer depends on the wait and so could not be stored with the message. It is
        // recorded once complete and before it is sent; if that fails, the node gets a 500 instead
        // of the task.
        if (auto s = store_.recordPollAnswer(worker, node_.node_id, *message.sequence, response.body); !s.ok())
            return storeFailure(s.error());
        return response;
    }

    // The assignment a compute poll carries: the one queued with its task, else the node's
    // standing one, else for a task the default group and the task's shard; none without a task.
    Result<ComputeAssignment> computeAssignment(const std::optional<Lease>& lease, const json::Value& task) const {
        ComputeAssignment out;
        // One filled field is enough to choose the lease's assignment, and the gaps are filled
        // below. A lease with group "g1", no shards and a task whose shard_id is "s7" gives "g1"
        // and ["s7"]; one with shards but no group gets the default group.
        if (lease && (!lease->compute_group_id.empty() || !lease->assigned_shard_ids.empty())) {
            out.compute_group_id = lease->compute_group_id;
            out.assigned_shard_ids = lease->assigned_shard_ids;
        } else {
            auto standing = store_.computeAssignments(node_.node_id);
            if (!standing.ok()) return standing.error();
            // The first standing assignment is returned as it is, without the defaults below, even
            // when one of its fields is empty.
            if (!standing->empty()) return std::move(standing->front());
            if (!lease) return out;
        }
        if (out.compute_group_id.empty()) out.compute_group_id = options_.defaultComputeGroup;
        if (out.assigned_shard_ids.empty() && !textMember(task, "shard_id").empty())
            out.assigned_shard_ids.push_back(textMember(task, "shard_id"));
        return out;
    }

    // peerGone may be unset; the node then counts as still connected.
    bool nodeHungUp() const { return request_.peerGone && request_.peerGone(); }

    // Tries to lease each time the bell rings, until a task comes, longPoll has passed or the
    // node has hung up.
    Result<std::optional<Lease>> waitForTask(Worker worker, TaskBell::Waiter& waiter) {
        // Fixed once, so rings do not prolong the wait: if longPoll were 20 seconds, a ring after
        // 15 that brings no task leaves 5. The steady clock keeps changes of the system time out
        // of it.
        const auto deadline = std::chrono::steady_clock::now() + options_.longPoll;
        while (waiter.wait(deadline) && !nodeHungUp()) {
            auto lease = store_.lease(worker, node_.node_id);
            // A ring does not promise a task, since another waiting poll may have leased it first;
            // the loop then waits again. A store error ends the wait at once.
            if (!lease.ok() || *lease) return lease;
        }
        return std::optional<Lease>();
    }

    // Takes a finished task's result. The message has no sequence; the task id and lease token
    // tell the store which lease it ends, and an unknown, expired or already completed one comes
    // back as an outcome that is refused here.
    ServerResponse completeTask(Worker worker) {
        const bool inference = worker == Worker::inference;
        auto checked =
            inference ? verified(inferenceCompleteRules(), inferenceCompleteSchema, "INFERENCE_COMPLETE", false)
                      : verified(computeCompleteRules(), computeCompleteSchema, "COMPUTE_COMPLETE", false);
        if (auto* refused = std::get_if<ServerResponse>(&checked)) return std::move(*refused);
        auto& [body, message] = std::get<Verified>(checked);
        const std::string taskId = textMember(body, "task_id");
        message.answer = ok().body;
        auto accepted = store_.complete(worker, message, taskId, textMember(body, "lease_token"));
        if (!accepted.ok()) return storeFailure(accepted.error());
        if (auto refused = answerUnlessStored(*accepted)) return *refused;
        logLine("devplane: node " + printable(node_.node_id) + " completed " + toLowerASCII(workerName(worker)) +
                " task " + printable(taskId));
        return ok();
    }

    ServerResponse submitTensorIndex() {
        auto checked = verified(tensorIndexRules(), tensorIndexSchema, "TENSOR_INDEX", false);
        if (auto* refused = std::get_if<ServerResponse>(&checked)) return std::move(*refused);
        Message& message = std::get<Verified>(checked).message;
        // Both ids are made before the write, because the answer contains them and is stored with
        // the message. If the store reports a repeat, they are dropped for those in the first
        // answer.
        message.object_id = freshId("tensor-index");
        const std::string groupId = freshId("compute-group");
        ServerResponse answer = answerJSON(
            200, json::Object{
                     {"ok", true},
                     {"tensor_index", json::Object{{"id", message.object_id}}},
                     {"compute_group", json::Object{{"id", groupId}, {"status", options_.computeGroupStatus}}},
                 });
        message.answer = answer.body;
        auto accepted = store_.submitTensorIndex(message, groupId, options_.computeGroupStatus);
        if (!accepted.ok()) return storeFailure(accepted.error());
        if (auto refused = answerUnlessStored(*accepted)) return *refused;
        logLine("devplane: node " + printable(node_.node_id) + " submitted tensor index " + message.object_id +
                ", compute group " + groupId);
        return answer;
    }

    // References to objects owned by handle() and the Service, valid during the call. A
    // NodeRequest must not be kept or passed to work that outlives it.
    Store& store_;
    TaskBell& bell_;
    const ServiceOptions& options_;
    const ServerRequest& request_;
    const Params& params_;
    const NodeIdentity& node_;
    const Ed25519Verifier verifier_;
};

// The admin page and its JSON twins.
ServerResponse answerAdmin(Store& store, Route route, const Params& params) {
    auto query = adminQueryOf(params);
    if (!query) return failure(400, "before, projects_before, tasks_before and limit must be positive integers");
    auto failed = [](const Error& error) {
        logLine("devplane: admin views: " + error.message());
        return failure(500, "internal error");
    };
    if (route == Route::adminPage) {
        auto page = renderAdminPage(store, *query);
        if (!page.ok()) return failed(page.error());
        ServerResponse response;
        response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                            {"Cache-Control", "no-store"},
                            {"Content-Security-Policy", adminPagePolicy()},
                            {"X-Content-Type-Options", "nosniff"}};
        response.body = std::move(*page);
        return response;
    }
    if (route == Route::adminMessage) {
        // A missing id is read as empty text and goes through the same check as a malformed one.
        auto id = positiveNumber(param(params, "id").value_or(""));
        if (!id) return failure(400, "id must be a positive integer");
        auto message = adminMessage(store, *id);
        if (!message.ok()) return failed(message.error());
        if (!*message) return failure(404, "no message " + std::to_string(*id));
        return answerJSON(200, **message);
    }
    MessageFilter filter;
    filter.node_id = param(params, "node_id");
    filter.kind = param(params, "kind");
    filter.project_id = param(params, "project_id");
    // The report and message lists share one view and differ in this flag. The node and work views
    // do not take the filter.
    filter.reportsOnly = route != Route::adminMessages;
    Result<json::Value> answer = route == Route::adminNodes  ? adminNodes(store)
                                 : route == Route::adminWork ? adminWork(store, *query)
                                                             : adminMessages(store, filter, *query);
    if (!answer.ok()) return failed(answer.error());
    return answerJSON(200, *answer);
}

// The token of an "Authorization: Bearer <token>" header, or empty.
std::string bearerToken(const ServerRequest& request) {
    std::string header = trimSpace(request.header("Authorization"));
    constexpr std::string_view scheme = "bearer ";
    // The scheme is matched in any letter case: "BEARER abc" gives "abc". The header has been
    // trimmed, so "Bearer" with nothing but blanks after it is shorter than the scheme with its
    // space and gives an empty token.
    if (header.size() <= scheme.size() || !equalFoldASCII(header.substr(0, scheme.size()), scheme)) return {};
    return trimSpace(header.substr(scheme.size()));
}

}  // namespace

// Returns a copy made under the lock, so the caller can go on using it while another request
// replaces or forgets the entry.
std::optional<KnownNodes::Known> KnownNodes::find(const std::string& tokenHash) {
    std::lock_guard lock(mu_);
    auto it = byToken_.find(tokenHash);
    if (it == byToken_.end()) return std::nullopt;
    return it->second;
}

KnownNodes::Known KnownNodes::remember(const NodeIdentity& node) {
    std::lock_guard lock(mu_);
    // Creates an empty entry for a node seen for the first time. The reference is used again below
    // to store the new token hash, which keeps the two maps in step: one entry per node, pointing
    // at its current token.
    auto& token = tokenOfNode_[node.node_id];
    auto earlier = byToken_.find(token);
    // The key is prepared again only when it changed.
    Known known{node, earlier != byToken_.end() && earlier->second.node.public_key == node.public_key
                          ? earlier->second.verifier
                          : Ed25519Verifier(node.public_key)};
    // Removes the node's former token, which would otherwise still be found after a change. It has
    // to come after known is built, because the verifier may be copied from this entry.
    if (earlier != byToken_.end()) byToken_.erase(earlier);
    token = node.token_sha256;
    byToken_.insert_or_assign(token, known);
    return known;
}

void KnownNodes::forget(const std::string& tokenHash) {
    std::lock_guard lock(mu_);
    auto it = byToken_.find(tokenHash);
    if (it == byToken_.end()) return;
    tokenOfNode_.erase(it->second.node.node_id);
    byToken_.erase(it);
}

// The bell's callback holds a reference to the store, so the store must outlive the Service. The
// known nodes and the bell sit behind pointers, which lets the const handle() change them.
Service::Service(Store& store, ServiceOptions options)
    : store_(store),
      options_(std::move(options)),
      knownNodes_(std::make_unique<KnownNodes>()),
      bell_(std::make_unique<TaskBell>([&store] { return store.queueVersion(); },
                                       TaskBell::Capacity{maxWaitingPolls, maxWaitingPollsPerNode})) {}

ServerHandler Service::handler() const {
    // The handler holds this, so the Service must neither move nor be destroyed while a server can
    // still call it.
    return [this](const ServerRequest& request, ServerResponse& response) { response = handle(request); };
}

ServerResponse Service::handle(const ServerRequest& request) const {
    std::string_view target = request.target;
    const auto mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view rawQuery = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    // The larger limit depends on method and path alone, as the kind is not known yet; report()
    // applies the smaller one to the other kinds.
    const std::size_t bodyLimit = request.method == "POST" && path == reportsPath ? options_.maxDesignArtifactBodyBytes
                                                                                 : options_.maxBodyBytes;
    if (request.body.size() > bodyLimit) return tooLarge(bodyLimit);
    // The site comes before the endpoint table and its guards, so a GET path found in both is
    // answered from the site directory. With no directory set, this step is skipped.
    if (!options_.siteDir.empty() && request.method == "GET") {
        const std::string siteURL = "http://" + request.header("Host") + "/site/";
        if (auto found = siteSearch(options_.siteDir, path, rawQuery, siteURL)) return std::move(*found);
        if (auto file = siteFile(options_.siteDir, path)) return std::move(*file);
    }

    const Endpoint* endpoint = nullptr;
    std::string allowed;
    // Methods are gathered even when one matches, so an empty list means an unknown path. A DELETE
    // on the role-applications path finds two rows and gets 405 with "Allow: GET, POST"; an
    // unknown path gets 404.
    for (const auto& e : endpoints) {
        if (e.path != path) continue;
        if (e.method == request.method) endpoint = &e;
        allowed += (allowed.empty() ? "" : ", ") + std::string(e.method);
    }
    if (allowed.empty()) return failure(404, "not found");
    if (!endpoint) {
        ServerResponse response = failure(405, "method not allowed");
        response.headers.emplace_back("Allow", allowed);
        return response;
    }
    auto params = queryParams(rawQuery);
    if (!params) return failure(400, "malformed query");

    if (endpoint->guard == Guard::admin) {
        // The address alone is not enough: a browser on this machine also connects from loopback
        // when a foreign host name resolves to it, so the Host header must be local too. Frame
        // protection is added to refusals as well as pages.
        ServerResponse response = !isLoopbackAddress(request.remoteAddr)
                                      ? failure(403, "the admin pages answer local requests only")
                                  : !isLocalHostHeader(request.header("Host")) ? failure(403, "host not allowed")
                                                                               : answerAdmin(store_, endpoint->route, *params);
        addFrameProtection(response.headers);
        return response;
    }

    const std::string token = bearerToken(request);
    if (token.empty()) {
        ServerResponse response = failure(401, "missing bearer token");
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        return response;
    }
    // Signed endpoints may skip the store lookup because their write confirms the credentials.
    // Plain node endpoints have no such check later and so read the store each time.
    auto known = endpoint->guard == Guard::signer ? knownNodes_->find(shaHex(token)) : std::nullopt;
    if (!known) {
        auto node = store_.nodeForToken(token);
        if (!node.ok()) {
            logLine("devplane: look up token: " + node.error().message());
            return failure(500, "internal error");
        }
        if (!*node) {
            logLine("devplane: refused " + request.method + " " + printable(path) + ": unknown bearer token");
            return unknownBearerToken();
        }
        known = knownNodes_->remember(**node);
    }
    const NodeIdentity& node = known->node;
    ServerResponse response;
    bool otherNode = false;
    // Looks at every node_id, not just the last one that param() would return: for node "a", the
    // query "node_id=b&node_id=a" is refused.
    for (const auto& [key, value] : *params) otherNode |= key == "node_id" && value != node.node_id;
    if (otherNode) {
        response = failure(403, "node_id does not match the bearer token");
    } else {
        NodeRequest nodeRequest(store_, *bell_, options_, request, *params, node, known->verifier);
        response = nodeRequest.dispatch(endpoint->route);
    }
    // Past the token lookup, a 401 means the store no longer accepts these credentials. Without
    // this step the stale entry would be found again and each later signed request refused in the
    // same way.
    if (response.status == 401) knownNodes_->forget(node.token_sha256);
    if (response.status >= 400 && response.status != 500) {
        auto error = json::parse(response.body);
        logLine("devplane: refused " + request.method + " " + printable(path) + " from node " +
                printable(node.node_id) + ": " + printable(error.ok() ? textMember(*error, "error") : ""));
    }
    return response;
}

ServerLimits servingLimits(const ServiceOptions& options) {
    ServerLimits limits;
    // The server has one limit for all paths, so it takes the larger; handle() then applies the
    // limit of the path.
    limits.maxBodyBytes = std::max(options.maxBodyBytes, options.maxDesignArtifactBodyBytes);
    limits.threads = serverThreads;
    // hardware_concurrency() may return 0 when the number is unknown, and one I/O thread is then
    // used.
    limits.ioThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return limits;
}

// Sets process-wide glibc limits, so it belongs before serving starts. Blocks of 1 MiB (1 << 20)
// or more are normally mapped separately and go back to the system when freed, which suits large
// bodies; free memory at the top of the heap is given back once it exceeds 4 MiB. Fixed values
// also stop glibc from raising these thresholds by itself.
void prepareHeapForServing() {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace tessary::devplane
