/*
 * Drives the inference worker against the fake control plane and model server, and checks both
 * what goes over the wire and what lands in the node's state. The request rewrite is tested alone;
 * whole ticks then probe for a backend, poll for a leased task, forward it and post a signed
 * completion. Other tests enter lower down, handing a ready probe result to the execute or relay
 * step, or higher up, running a loop step or the loop itself. Tests that use a node build the
 * servers first, so the node is destroyed while they still run. Where one node takes several
 * ticks, each tick starts from the state the last one left, so their order matters.
 */
#include "inference/worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "agent/lifecycle.h"
#include "inference/inference_fakes.h"
#include "support/raw_server.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::ControlPlane;
using test::ModelServer;
using test::Node;
using test::parsed;

// The inner request differs from what the backend must get: it asks for another model and for
// streaming, its keys are unsorted, and its seed is too large for 64 bits. Neither "other" nor
// "gpt-x" may reach the backend.
const std::string leasedTask =
    R"({"ok":true,"lease_token":"lease-9","task":{"id":"task-1","request_sha256":"abc","requested_model":"gpt-x",)"
    R"("status":"LEASED","request":{"stream":true,"model":"other","seed":123456789012345678901234567890,)"
    R"("messages":[{"role":"user","content":"1 < 2 & 3 > 2"}],"temperature":0.50}}})";
// What leasedTask must become when the probe found model "m": keys sorted in the message as well
// as at the top, the characters <, & and > escaped, and numbers kept digit for digit, so 0.50 does
// not shrink to 0.5.
const std::string forwardedRequest =
    R"({"messages":[{"content":"1 \u003c 2 \u0026 3 \u003e 2","role":"user"}],"model":"m",)"
    R"("seed":123456789012345678901234567890,"stream":false,"temperature":0.50})";

// Compares a number by its text, because a conversion to double would hide lost digits. A missing
// member or one of another type reads as "<absent>".
std::string numberText(const json::Value& object, const char* key) {
    const json::Value* v = object.find(key);
    return v && v->isNumber() ? v->numberText() : "<absent>";
}

TEST(RewriteInferenceRequest, SetsModelAndStreamAndSortsEveryLevel) {
    struct Case {
        std::string in, model, want;
    };
    // The first case shows numbers such as -0 and 1E+2 passing through as written, and sorting
    // inside an object nested in a list. The third shows that text after the object is ignored,
    // that the last of two equal keys wins, and that a stream value of any type becomes false. The
    // last fixes the order as bytewise: B (0x42), _ (0x5F), a (0x61), then é, whose UTF-8 bytes
    // lie above ASCII.
    const Case cases[] = {
        {R"({"stream":true,"model":"other","n":123456789012345678901234567890,"t":1.50,"e":-0,"x":1E+2,)"
         R"("z":{"b":[{"y":"<a>","x":null}],"a":"\u2028&"}})",
         "m",
         R"({"e":-0,"model":"m","n":123456789012345678901234567890,"stream":false,"t":1.50,"x":1E+2,)"
         R"("z":{"a":"\u2028\u0026","b":[{"x":null,"y":"\u003ca\u003e"}]}})"},
        {"{}", "", R"({"model":"","stream":false})"},
        {R"( {"a":1,"a":2,"stream":"yes"} trailing text)", "m", R"({"a":2,"model":"m","stream":false})"},
        {R"({"B":1,"a":2,"é":3,"_":4})", "m", R"({"B":1,"_":4,"a":2,"model":"m","stream":false,"é":3})"},
    };
    for (const auto& c : cases) {
        auto out = rewriteInferenceRequest(std::string_view(c.in), c.model);
        ASSERT_TRUE(out.ok()) << c.in << ": " << out.error().message();
        EXPECT_EQ(*out, c.want) << c.in;
    }
    // Valid JSON of another type, an unclosed object and blank text must all be errors, not an
    // object holding just model and stream.
    for (std::string bad : {"null", "[]", R"("text")", "12", "true", "{", "", "  "}) {
        EXPECT_FALSE(rewriteInferenceRequest(std::string_view(bad), "m").ok()) << bad;
    }
    // The overload that takes a parsed value names the type it found instead.
    auto null = rewriteInferenceRequest(json::Value(), "m");
    ASSERT_FALSE(null.ok());
    EXPECT_EQ(null.error().message(), "inference request is not a JSON object: null");
}

TEST(InferenceWorkerTick, ForwardsATaskAndReportsTheAnswer) {
    ModelServer ms;
    ms.chatAnswer = R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"hi <b>"}}],)"
                    R"("usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})";
    ControlPlane cp;
    cp.pollAnswer = leasedTask;
    Node node(cp.server.url(), {ms.chatURL()});
    // Set only now because the home directory is known once the node exists, and it must be set
    // before the tick that polls.
    cp.homeAtPoll = node.fixture.home();
    // Starting above zero shows that the tick adds to the totals: 3 tasks become 4, and 100 tokens
    // plus 12 prompt and 30 completion tokens become 142.
    node.app->state.inference_completed_tasks = 3;
    node.app->state.inference_tokens = 100;

    testing::internal::CaptureStderr();
    ASSERT_TRUE(inferenceWorkerTick(*node.app, Context::background()).ok());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("inference task task-1 relayed: status 200, "), std::string::npos) << log;

    EXPECT_EQ(cp.to("GET", "/api/v1/nodes/role-applications").size(), 1u);
    EXPECT_TRUE(cp.to("POST", "/api/v1/nodes/role-applications").empty()) << "already approved";

    ASSERT_EQ(ms.chats().size(), 1u);
    EXPECT_EQ(ms.chats()[0].body, forwardedRequest);
    EXPECT_EQ(ms.chats()[0].header("Content-Type"), "application/json");
    EXPECT_EQ(ms.chats()[0].header("Authorization"), "");

    ASSERT_EQ(cp.polls().size(), 1u);
    const std::string pollWire = cp.polls()[0].body;
    auto poll = parsed(pollWire);
    // The exact list also catches an extra member. The manifest hash, the adapter and last_error
    // have no value here and are left out of the poll rather than sent empty.
    EXPECT_EQ(test::keysOf(poll),
              (std::vector<std::string>{"schema", "node_id", "timestamp", "sequence", "backend_type", "backend_model",
                                        "checkpoint_id", "ready", "max_concurrent", "signature_b64"}));
    EXPECT_EQ(test::text(poll, "schema"), "ZELK_INFERENCE_WORKER_POLL_V1");
    EXPECT_EQ(test::text(poll, "node_id"), "node-1");
    EXPECT_EQ(numberText(poll, "sequence"), "1");
    EXPECT_EQ(test::text(poll, "backend_type"), "OPENAI_COMPATIBLE");
    EXPECT_EQ(test::text(poll, "backend_model"), "m");
    // With no checkpoint configured, the id is derived from the model the probe found.
    EXPECT_EQ(test::text(poll, "checkpoint_id"), "LOCAL_MODEL:m");
    EXPECT_EQ(*poll.find("ready"), json::Value(true));
    EXPECT_EQ(numberText(poll, "max_concurrent"), "1");
    EXPECT_EQ(cp.polls()[0].header("Authorization"), "Bearer token-1");
    EXPECT_TRUE(test::signatureVerifies(pollWire, node.fixture.key));
    // The poll carries number 1 while the file already says 64: numbers are reserved on disk in
    // blocks ahead of use. If the file lagged behind the wire, a restarted node could send a
    // number twice.
    ASSERT_EQ(cp.stateAtPoll.size(), 1u);
    EXPECT_EQ(numberText(parsed(cp.stateAtPoll[0]), "sequence_reserved"), "64")
        << "the number is reserved on disk before it is sent";

    ASSERT_EQ(cp.completions().size(), 1u);
    const std::string completionWire = cp.completions()[0].body;
    auto completion = parsed(completionWire);
    auto keys = test::keysOf(completion);
    // latency_ms is taken out before the comparison, so the check holds whether or not the
    // completion has that member.
    keys.erase(std::remove(keys.begin(), keys.end(), "latency_ms"), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "node_id", "task_id", "lease_token", "timestamp", "status_code",
                                              "response", "prompt_tokens", "completion_tokens", "signature_b64"}));
    EXPECT_EQ(test::text(completion, "schema"), "ZELK_INFERENCE_WORKER_COMPLETE_V1");
    EXPECT_EQ(test::text(completion, "task_id"), "task-1");
    EXPECT_EQ(test::text(completion, "lease_token"), "lease-9");
    EXPECT_EQ(numberText(completion, "status_code"), "200");
    // The answer keeps the backend's member order, id before choices, unlike the forwarded
    // request, which is sorted. json::write escapes the angle brackets.
    EXPECT_EQ(json::write(*completion.find("response")),
              R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"hi \u003cb\u003e"}}],)"
              R"("usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}})");
    EXPECT_EQ(numberText(completion, "prompt_tokens"), "12");
    EXPECT_EQ(numberText(completion, "completion_tokens"), "30");
    EXPECT_TRUE(test::signatureVerifies(completionWire, node.fixture.key));

    // Checks the state in memory and on disk alike. The copy in memory is taken first, before
    // savedState makes the app save.
    for (const LocalState& state : {node.app->state, node.savedState()}) {
        EXPECT_EQ(state.inference_completed_tasks, 4);
        EXPECT_EQ(state.inference_tokens, 142);
        EXPECT_EQ(state.inference_last_error, "");
        EXPECT_TRUE(state.inference_ready);
        EXPECT_EQ(state.inference_backend_url, ms.chatURL());
        EXPECT_EQ(state.inference_backend_model, "m");
        EXPECT_FALSE(state.inference_last_poll_at.empty());
        EXPECT_EQ(state.sequence, 1u);
    }
}

TEST(InferenceWorkerTick, PollAnnouncesTheNodesBackend) {
    ModelServer ms;
    ControlPlane cp;
    {
        Node node(cp.server.url(), {ms.chatURL()});
        // The blanks around the values and the capitals in the hash must be gone from the poll:
        // ids are trimmed, and the hash is lowercased too.
        node.app->config.inference_checkpoint_id = " ck-1 ";
        node.app->config.inference_model_manifest_sha256 = " ABCdef01 ";
        node.app->config.inference_adapter_id = " ad-1 ";
        ASSERT_TRUE(inferenceWorkerTick(*node.app, Context::background()).ok());
        // Both blocks share one control plane, so the last poll is the one that belongs to the
        // current node.
        auto poll = parsed(cp.polls().back().body);
        EXPECT_EQ(test::text(poll, "checkpoint_id"), "ck-1");
        EXPECT_EQ(test::text(poll, "model_manifest_sha256"), "abcdef01");
        EXPECT_EQ(test::text(poll, "adapter_id"), "ad-1");
    }
    {
        Node node(cp.server.url(), {test::closedURL});
        // Starts as true to show that a failed probe clears it. Finding no backend does not fail
        // the tick: the node still polls, announcing ready as false along with the reason.
        node.app->state.inference_ready = true;
        ASSERT_TRUE(inferenceWorkerTick(*node.app, Context::background()).ok());
        auto poll = parsed(cp.polls().back().body);
        EXPECT_EQ(test::text(poll, "backend_model"), "");
        EXPECT_EQ(test::text(poll, "checkpoint_id"), "");
        EXPECT_EQ(*poll.find("ready"), json::Value(false));
        std::string probeError = test::text(poll, "last_error");
        // rfind with position 0 matches only at the start. The rest is the connection error, whose
        // wording is not fixed here.
        EXPECT_EQ(probeError.rfind(test::closedURL + ": ", 0), 0u) << probeError;
        EXPECT_TRUE(test::signatureVerifies(cp.polls().back().body, node.fixture.key));
        EXPECT_EQ(node.app->state.inference_last_error, probeError);
        EXPECT_FALSE(node.app->state.inference_ready);
        EXPECT_EQ(node.app->state.inference_backend_url, "");
    }
}

TEST(ExecuteInferenceTask, WhatTheBackendAnswerBecomes) {
    // 9 MiB of content against a limit of 8 MiB (8388608 bytes), so the answer loses its closing
    // quote and brace and no longer parses.
    const std::string cut = R"({"content":")" + std::string(9u << 20, 'a') + R"("})";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string answer;
        std::string type;
        int wantStatus;
        // Whether the completion has a response member at all; an answer of null still counts as
        // one.
        bool wantResponse;
        std::string wantError;  // a prefix
        std::int64_t wantTokens;  // -1: not counted as completed
        bool backendFound = true;
    };
    // What counts as completed is whether the answer is JSON or empty, not its HTTP status: a 404
    // with a JSON body counts, a 200 with stray text does not. Usage is all or nothing: with
    // prompt_tokens as the string "12", the valid 30 is not added either. Status 0 means that the
    // backend was never called.
    const Case cases[] = {
        {"404 with a JSON body", R"({"messages":[]})", 404, R"({"error":{"message":"no such model"}})",
         "application/json", 404, true, "", 0},
        {"usage of the wrong type", R"({"messages":[]})", 200, R"({"usage":{"prompt_tokens":"12","completion_tokens":30}})",
         "application/json", 200, true, "", 0},
        {"empty answer", R"({"messages":[]})", 200, "", "application/json", 200, false, "", 0},
        {"an answer of null is kept", R"({"messages":[]})", 200, "null", "application/json", 200, true, "", 0},
        {"plain-text 500", R"({"messages":[]})", 500, "Internal Server Error", "text/plain", 500, false,
         R"(backend answer is not JSON: "Internal Server Error")", -1},
        {"JSON followed by more", R"({"messages":[]})", 200, "{\"a\":1}\n{\"b\":2}", "application/json", 200, false,
         R"(backend answer is not JSON: "{\"a\":1}\n{\"b\":2}")", -1},
        // Numbers that are not JSON, although a number reads from their start.
        {"leading zero", R"({"messages":[]})", 200, "0123", "application/json", 200, false,
         R"(backend answer is not JSON: "0123")", -1},
        {"two decimal points", R"({"messages":[]})", 200, "1.2.3", "application/json", 200, false,
         R"(backend answer is not JSON: "1.2.3")", -1},
        {"number and more", R"({"messages":[]})", 200, " 7-8 ", "application/json", 200, false,
         R"(backend answer is not JSON: " 7-8 ")", -1},
        {"a NUL after the value", R"({"messages":[]})", 200, std::string("{}\0", 3), "application/json", 200, false,
         R"(backend answer is not JSON: "{}\x00")", -1},
        {"a valid number", R"({"messages":[]})", 200, "-0.5e+3", "application/json", 200, true, "", 0},
        {"cut at 8 MiB", R"({"messages":[]})", 200, cut, "application/json", 200, false,
         R"(backend answer is not JSON: cut at 8388608 bytes: "{\"content\":\"aaaa)", -1},
        {"null request", "null", 200, "{}", "application/json", 0, false, "inference request is not a JSON object: null",
         -1},
        {"list request", R"([{"role":"user"}])", 200, "{}", "application/json", 0, false,
         "inference request is not a JSON object: array", -1},
        {"no backend found", R"({"messages":[]})", 200, "{}", "application/json", 0, false,
         "no inference backend found", -1, false},
    };
    for (const auto& c : cases) {
        // New servers and a new node for each case, so the counts of one call and one completion
        // below belong to that case alone.
        ModelServer ms;
        ms.chatStatus = c.status;
        ms.chatAnswer = c.answer;
        ms.chatType = c.type;
        ControlPlane cp;
        // The node's own probe list leads nowhere, so a chat call can only come from the probe
        // result passed in below.
        Node node(cp.server.url(), {test::closedURL});
        node.app->state.inference_completed_tasks = 5;
        node.app->state.inference_tokens = 100;
        // An old error, to show that a completed task clears it and a failed one replaces it.
        node.app->state.inference_last_error = "earlier";
        InferenceTask task;
        task.id = "t-1";
        task.request = parsed(c.request);
        InferenceProbeResult probe{true, ms.chatURL(), "m", ""};
        if (!c.backendFound) probe = {false, "", "", test::closedURL + ": refused"};

        // Succeeds even when the backend fails: the result tells whether the completion was
        // delivered, and the backend's failure travels inside it as error.
        ASSERT_TRUE(executeInferenceTask(*node.app, Context::background(), "lease", task, probe).ok()) << c.name;

        EXPECT_EQ(ms.chats().size(), c.wantStatus == 0 ? 0u : 1u) << c.name;
        ASSERT_EQ(cp.completions().size(), 1u) << c.name;
        auto completion = parsed(cp.completions()[0].body);
        EXPECT_TRUE(test::signatureVerifies(cp.completions()[0].body, node.fixture.key)) << c.name;
        EXPECT_EQ(numberText(completion, "status_code"), std::to_string(c.wantStatus)) << c.name;
        // Has to be an ASSERT, because the block below dereferences the member it finds.
        ASSERT_EQ(completion.find("response") != nullptr, c.wantResponse) << c.name;
        if (c.wantResponse) {
            EXPECT_EQ(json::write(*completion.find("response")), c.answer) << c.name;
        }
        std::string error = completion.find("error") ? test::text(completion, "error") : "";
        EXPECT_EQ(error.substr(0, c.wantError.size()), c.wantError) << c.name;
        // The prefix check passes for any error when wantError is empty, so this line catches an
        // error nobody expected.
        EXPECT_EQ(error.empty(), c.wantError.empty()) << c.name << ": " << error;
        // Error texts quote the backend's answer, and the limit must hold even for the 9 MiB one.
        EXPECT_LE(error.size(), 200u) << c.name;
        const LocalState saved = node.savedState();
        if (c.wantTokens >= 0) {
            EXPECT_EQ(saved.inference_completed_tasks, 6) << c.name;
            EXPECT_EQ(saved.inference_tokens, 100 + c.wantTokens) << c.name;
            EXPECT_EQ(saved.inference_last_error, "") << c.name;
        } else {
            EXPECT_EQ(saved.inference_completed_tasks, 5) << c.name;
            EXPECT_EQ(saved.inference_tokens, 100) << c.name;
            EXPECT_EQ(saved.inference_last_error, error) << c.name;
        }
    }
}

TEST(InferenceWorkerTick, TheKeyFollowsTheConfiguredServer) {
    ModelServer ms;
    ControlPlane cp;
    cp.pollAnswer = leasedTask;
    Node node(cp.server.url(), {ms.chatURL()});
    // The tick falls back to the server on the probe list. The key belongs to the configured
    // address, so neither the model list nor the chat call there may carry it.
    node.app->config.inference_backend_url = test::closedURL;  // configured, but down
    node.app->config.inference_backend_api_key = "sk-secret";

    ASSERT_TRUE(inferenceWorkerTick(*node.app, Context::background()).ok());
    ASSERT_EQ(ms.chats().size(), 1u);
    EXPECT_EQ(ms.chats()[0].header("Authorization"), "");
    EXPECT_EQ(ms.modelLists()[0].header("Authorization"), "");

    node.app->config.inference_backend_url = ms.chatURL();  // the configured server answers again
    ASSERT_TRUE(inferenceWorkerTick(*node.app, Context::background()).ok());
    ASSERT_EQ(ms.chats().size(), 2u);
    EXPECT_EQ(ms.chats()[1].header("Authorization"), "Bearer sk-secret");

    // The control plane must not see the key in a body or a header, in either tick.
    for (const auto& r : cp.server.requests()) {
        EXPECT_EQ(r.body.find("sk-secret"), std::string::npos) << r.path;
        for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find("sk-secret"), std::string::npos) << name;
    }
}

TEST(InferenceWorkerTick, FailuresEndUpInTheState) {
    ModelServer ms;
    ControlPlane cp;
    Node node(cp.server.url(), {ms.chatURL()});
    auto tick = [&] { return inferenceWorkerTick(*node.app, Context::background()); };

    // The error text is the status followed by the body. Where the body is JSON with an error
    // member, as in the 409 further down, only that member's text is used.
    cp.pollStatus = 503;
    auto refused = tick();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "HTTP 503: control plane busy");
    EXPECT_EQ(node.savedState().inference_last_error, "HTTP 503: control plane busy");
    EXPECT_TRUE(node.savedState().inference_ready) << "the probe's outcome is stored all the same";

    cp.pollStatus = 200;
    // A null task and a missing one both mean there is no work, even with a lease token beside
    // them. Such a tick succeeds and clears the error that the 503 left.
    for (std::string noTask : {R"({"ok":true,"task":null,"lease_token":"x"})", R"({"ok":true})"}) {
        cp.pollAnswer = noTask;
        EXPECT_TRUE(tick().ok()) << noTask;
        EXPECT_EQ(node.app->state.inference_last_error, "") << noTask;
    }
    EXPECT_TRUE(ms.chats().empty());
    EXPECT_TRUE(cp.completions().empty());

    // A task that is not an object fails the tick before the backend is called.
    cp.pollAnswer = R"({"task":"soon"})";
    auto undecodable = tick();
    ASSERT_FALSE(undecodable.ok());
    EXPECT_EQ(node.app->state.inference_last_error, undecodable.error().message());
    EXPECT_TRUE(ms.chats().empty());

    cp.pollAnswer = leasedTask;
    // The backend answers, but the control plane refuses the completion. The task must not count
    // as completed, and the tick returns the refusal.
    cp.completeStatus = 409;
    auto lost = tick();
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().message(), "HTTP 409: lease expired");
    EXPECT_EQ(node.savedState().inference_last_error, "HTTP 409: lease expired");
    EXPECT_EQ(node.savedState().inference_completed_tasks, 0);
    EXPECT_EQ(cp.completions().size(), 1u) << "not retried";

    // A sequence number that cannot be reserved on disk is never sent.
    auto polls = cp.polls().size();
    // Using up the block forces the next poll to reserve a new one, which needs a write to disk.
    node.app->state.sequence = sequenceBlock;  // the block reserved at the first poll is used up
    std::filesystem::remove_all(node.fixture.home());
    // A plain file where the home directory was makes that write fail, even for a root user, whom
    // permission bits would not stop.
    node.fixture.dir.write("home", "not a directory");
    auto unsaved = tick();
    ASSERT_FALSE(unsaved.ok());
    EXPECT_EQ(cp.polls().size(), polls);
    // Read from memory, since this state can no longer be saved.
    EXPECT_EQ(node.app->state.inference_last_error, unsaved.error().message()) << "the page shows why polls stopped";
    EXPECT_NE(unsaved.error().message().find(node.fixture.home()), std::string::npos) << unsaved.error().message();
}

TEST(InferenceLoop, DisabledStepMakesNoRequest) {
    ModelServer ms;
    ControlPlane cp;
    Node node(cp.server.url(), {ms.chatURL()});
    node.app->config.inference_enabled = false;
    // False means the step was skipped: not even the probe ran. Once enabled, a step returns true,
    // also when a failed task ends its pass.
    EXPECT_FALSE(inferenceLoopStep(*node.app, Context::background()));
    EXPECT_TRUE(cp.server.requests().empty());
    EXPECT_TRUE(ms.server.requests().empty());
    node.app->config.inference_enabled = true;
    EXPECT_TRUE(inferenceLoopStep(*node.app, Context::background()));
    EXPECT_EQ(cp.polls().size(), 1u);
}

// The tick paces idle polling only: after a completed task the pass polls again at once, and
// a queue drains at the backend's pace. A task that failed waits for the next tick.
TEST(InferenceLoop, APassPollsAgainAtOnceAfterACompletedTask) {
    ModelServer ms;
    ControlPlane cp;
    // Two leases, after which the fake falls back to its default answer without a task, and that
    // ends the pass.
    cp.queuedAnswers = {leasedTask, leasedTask};
    Node node(cp.server.url(), {ms.chatURL()});
    EXPECT_TRUE(inferenceLoopStep(*node.app, Context::background()));
    EXPECT_EQ(cp.completions().size(), 2u);
    EXPECT_EQ(cp.polls().size(), 3u) << "two polls that leased a task, then one that found none";
    EXPECT_EQ(node.savedState().inference_completed_tasks, 2);

    // Plain text is not JSON, so the first task of this pass fails. Its completion is still sent,
    // the third in all, and the second lease stays in the queue because no further poll is made.
    ms.chatStatus = 500;
    ms.chatType = "text/plain";
    ms.chatAnswer = "backend down";
    cp.queuedAnswers = {leasedTask, leasedTask};
    EXPECT_TRUE(inferenceLoopStep(*node.app, Context::background()));
    EXPECT_EQ(cp.completions().size(), 3u);
    EXPECT_EQ(cp.polls().size(), 4u) << "a failed task ends the pass";
}

TEST(InferenceLoop, PassesThatFallDueDuringAPassCollapse) {
    const Context::Clock::time_point start{std::chrono::hours(1)};
    struct Case {
        std::chrono::milliseconds lastPass, want;
    };
    // Passes lie on a grid of 2000 ms counted from start, and the next one is the first grid point
    // strictly after the last pass. At 5500 ms two whole periods have gone by, so the third ends
    // at 6000; the tick missed at 4000 is not made up for. At exactly 2000 the answer is 4000,
    // otherwise the same tick would run twice.
    const Case cases[] = {
        {0ms, 2000ms},     // the first pass ran at the start; the timer's first tick follows
        {1900ms, 2000ms},
        {2000ms, 4000ms},  // the pass taken at a tick waits for the next one
        {2003ms, 4000ms},
        {5500ms, 6000ms},  // taken late, after a long pass: the next tick is the next on the grid
        {9999ms, 10000ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nextInferencePass(start, start + c.lastPass) - start, c.want) << c.lastPass.count();
}

TEST(InferenceLoop, PauseDuringABackendCallStillReportsThenStops) {
    ModelServer ms;
    ms.chatHangs = true;
    ControlPlane cp;
    cp.pollAnswer = leasedTask;
    Node node(cp.server.url(), {ms.chatURL()});
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // A named copy, because a lambda cannot capture a structured binding before C++20.
    Context loopCtx = ctx;
    auto finished = std::async(std::launch::async, [&node, loopCtx] { inferenceLoop(*node.app, loopCtx); });
    // The future from std::async waits in its destructor for the loop to end, so a failed ASSERT
    // before cancel() would hang the test. This object is declared later and so destroyed first,
    // and it cancels the loop by then. On the normal path cancel runs twice.
    struct CancelOnExit {
        Context::CancelFunc f;
        ~CancelOnExit() { f(); }
    } guard{cancel};

    // Waits until the chat call has arrived, so the cancel falls in the middle of it.
    ASSERT_TRUE(test::eventually([&] { return !ms.chats().empty(); }));
    cancel();
    // The fake holds the call for up to 30 seconds, so ending within 10 shows that the cancel cut
    // it short.
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);

    EXPECT_EQ(cp.polls().size(), 1u);
    // The completion arrives after the cancel, so sending it must not depend on the loop's
    // cancelled context. Status 0 says that no answer came, and the single poll above shows that
    // the loop did not go on.
    ASSERT_EQ(cp.completions().size(), 1u);
    auto completion = parsed(cp.completions()[0].body);
    EXPECT_EQ(numberText(completion, "status_code"), "0");
    EXPECT_EQ(test::text(completion, "error"), "context canceled");
    EXPECT_EQ(completion.find("response"), nullptr);
    EXPECT_EQ(node.savedState().inference_last_error, "context canceled");
}

TEST(RelayInferenceTask, AnAnswerCutShortKeepsItsStatus) {
    // Announces 100 bytes, sends the 5 bytes {"err and closes, so the status line arrives whole
    // but the body does not.
    test::RawServer backend(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
        "Connection: close\r\n\r\n{\"err");
    ControlPlane cp;
    Node node(cp.server.url(), {test::closedURL});
    InferenceTask task;
    task.id = "t-1";
    task.request = parsed(R"({"messages":[]})");
    auto completion = relayInferenceTask(*node.app, Context::background(), "lease", task,
                                         {true, backend.url() + "/v1/chat/completions", "m", ""});
    ASSERT_TRUE(completion.ok()) << completion.error().message();
    // The status was read before the transfer broke off and must survive; the broken body shows up
    // as an error, not as a response.
    EXPECT_EQ(completion->body.status_code, 503);
    // This is libcurl's own text for a body shorter than announced.
    EXPECT_NE(completion->body.error.find("Transferred a partial file"), std::string::npos) << completion->body.error;
    EXPECT_FALSE(completion->body.response.has_value());
}

TEST(InferenceLoop, StartRunsItBesideTheResearchLoop) {
    ModelServer ms;
    ControlPlane cp;
    Node node(cp.server.url(), {ms.chatURL()});
    start(*node.app);
    // A tick that the pause cuts short publishes nothing, so the pause waits for one that ended.
    EXPECT_TRUE(test::eventually([&] {
        // The loops write the state from their own threads, so it is read under the app's lock.
        std::shared_lock lock(node.app->mu);
        return !cp.polls().empty() && node.app->state.inference_ready;
    }));
    pause(*node.app);
    // Once the tasks have ended, no loop can change the state while it is saved and read back.
    EXPECT_TRUE(node.app->waitForTasks(10s));
    EXPECT_TRUE(node.savedState().inference_ready);
}

}  // namespace
}  // namespace tessary
