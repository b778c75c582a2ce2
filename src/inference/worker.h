// The inference worker: every two seconds it announces the local backend to the control plane,
// leases at most one chat-completion task, forwards it to the backend and reports the answer;
// after a completed task it polls again at once, so a queue drains at the backend's pace. One
// loop per agent, so at most one task is in flight per node.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app.h"
#include "core/control_plane.h"
#include "inference/backend.h"
#include "json/canon.h"
#include "json/value.h"
#include "platform/context.h"

namespace tessary {

inline constexpr const char* inferencePollSchema = "ZELK_INFERENCE_WORKER_POLL_V1";
inline constexpr const char* inferenceCompleteSchema = "ZELK_INFERENCE_WORKER_COMPLETE_V1";
inline constexpr auto inferenceTickPeriod = std::chrono::seconds(2);
inline constexpr auto inferenceProbeTimeout = std::chrono::seconds(5);
inline constexpr std::size_t inferenceAnswerLimit = 8u << 20;  // bytes of a backend answer that are read

// A chat-completion task leased from the control plane.
struct InferenceTask {
    std::string id;
    json::Value request;  // the chat-completions request body; null when absent
    std::string request_sha256;
    std::string requested_model;  // the node forwards with its own model instead
    std::string status;
    template <class V> void fields(V& v) {
        v("id", id);
        v("request", request);
        v("request_sha256", request_sha256);
        v("requested_model", requested_model, json::omitEmpty);
        v("status", status);
    }
};

struct InferenceWorkerPollBody {
    std::string schema = inferencePollSchema;
    std::string node_id;
    std::string timestamp;
    std::uint64_t sequence = 0;
    std::string backend_type = "OPENAI_COMPATIBLE";
    std::string backend_model;
    std::string checkpoint_id;
    std::string model_manifest_sha256;
    std::string adapter_id;
    bool ready = false;
    std::int64_t max_concurrent = 1;
    std::string last_error;
    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("schema", schema);
        v("node_id", node_id);
        v("timestamp", timestamp);
        v("sequence", sequence);
        v("backend_type", backend_type);
        v("backend_model", backend_model);
        v("checkpoint_id", checkpoint_id);
        v("model_manifest_sha256", model_manifest_sha256, omitEmpty);
        v("adapter_id", adapter_id, omitEmpty);
        v("ready", ready);
        v("max_concurrent", max_concurrent);
        v("last_error", last_error, omitEmpty);
    }
};
using InferenceWorkerPollRequest = Signed<InferenceWorkerPollBody>;

struct InferenceWorkerPollAnswer {
    bool ok = false;
    std::optional<InferenceTask> task;  // absent or null: no work
    std::string lease_token;
    template <class V> void fields(V& v) {
        v("ok", ok);
        v("task", task);
        v("lease_token", lease_token);
    }
};

struct InferenceWorkerCompleteBody {
    std::string schema = inferenceCompleteSchema;
    std::string node_id;
    std::string task_id;
    std::string lease_token;
    std::string timestamp;
    std::int64_t status_code = 0;  // 0: no answer from the backend
    std::optional<json::Value> response;  // the backend's answer, left out when it sent none (a null it sent stays)
    std::string error;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t latency_ms = 0;
    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("schema", schema);
        v("node_id", node_id);
        v("task_id", task_id);
        v("lease_token", lease_token);
        v("timestamp", timestamp);
        v("status_code", status_code);
        v("response", response, omitEmpty);
        v("error", error, omitEmpty);
        v("prompt_tokens", prompt_tokens, omitEmpty);
        v("completion_tokens", completion_tokens, omitEmpty);
        v("latency_ms", latency_ms, omitEmpty);
    }
};
using InferenceWorkerCompleteRequest = Signed<InferenceWorkerCompleteBody>;

// Runs until ctx is canceled: a pass of inferenceLoopStep at once, then one every
// inferenceTickPeriod; passes that fall due while one runs collapse into a single pass.
// Returns after the pass under way when ctx is canceled.
void inferenceLoop(App& app, const Context& ctx);

// One pass of the loop: worker ticks while inference_enabled is set, one after another as long
// as each completes a task, and nothing when it is not set. Returns whether a tick ran; the
// ticks' errors are already in the state.
bool inferenceLoopStep(App& app, const Context& ctx);

// When the loop's next pass falls due, given when it started and when the last pass that
// waited for the timer began: the first multiple of inferenceTickPeriod after lastPass. A time
// not after the present means a pass is already due.
Context::Clock::time_point nextInferencePass(Context::Clock::time_point loopStart,
                                             Context::Clock::time_point lastPass);

// One round: role application, backend probe (bounded by inferenceProbeTimeout), a signed poll
// numbered by the shared report sequence (reserved on disk before it is sent), the state update,
// and the task that came back, if any. NextPoll::now when that task was completed. Errors: a
// failed reservation of sequence numbers, signing, the poll call, or the completion call.
// Takes app.mu only for short reads and writes.
Result<NextPoll> inferenceWorkerTick(App& app, const Context& ctx);

// The request to forward: request must be a JSON object; its "model" becomes model and its
// "stream" false, and it is written compactly with members sorted by key at every level,
// number literals unchanged and "<", ">", "&", U+2028 and U+2029 escaped. Anything but an
// object (null, a list, a text, a number) is an error. The text form reads only the first
// JSON value of requestJSON; malformed or empty text is an error.
Result<std::string> rewriteInferenceRequest(json::Value request, const std::string& model);
Result<std::string> rewriteInferenceRequest(std::string_view requestJSON, const std::string& model);

// Forwards the task to the probe's backend, bound to ctx, and builds the signed completion
// for it without sending it. The configured API key goes along only when the backend is the
// configured server. The backend's status is kept whatever it is; its answer, when it is one
// JSON value, becomes the response and gives the token counts. Every failure (rewriting, no
// backend found, transport, cancellation, an answer that is not JSON or is cut at
// inferenceAnswerLimit) is the completion's error, with status 0 when no answer came; the
// answer's first bytes are quoted in the last case. Fails only when the completion cannot be
// signed.
Result<InferenceWorkerCompleteRequest> relayInferenceTask(App& app, const Context& ctx, const std::string& leaseToken,
                                                          const InferenceTask& task, const InferenceProbeResult& probe);

// relayInferenceTask, then posts the completion (without ctx, so a canceled agent still
// reports) and records the outcome: the posting error, else the completion's error, else a
// completed task and its tokens. Returns the error of signing or posting; NextPoll::now for a
// completed task, NextPoll::onTick for one that failed (a broken backend does not drain the
// queue with failures).
Result<NextPoll> executeInferenceTask(App& app, const Context& ctx, const std::string& leaseToken,
                                      const InferenceTask& task, const InferenceProbeResult& probe);

// signature_b64 for body: Base64 of the node's Ed25519 signature over the body's canonical JSON.
// Fails only when the body cannot be written as JSON.
template <class Body>
Result<std::string> signInferenceBody(const App& app, const Body& body) {
    return bodySignature(*app.signer, body);
}

}  // namespace tessary
