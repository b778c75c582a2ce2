/*
 * Runs the node's side of relayed inference: it polls the control plane, sends a leased task to
 * the local model server and posts the signed outcome. The loop starts passes on a fixed time
 * grid, and a pass repeats its tick while the answer is NextPoll::now, so waiting tasks follow
 * each other without a pause. A tick probes the backend before polling, because the poll reports
 * its readiness, and the task then uses that same probe result. Shared configuration and state are
 * accessed under app.mu, and no lock taken here is held across a request.
 */
#include "inference/worker.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/text.h"
#include "core/role_application.h"
#include "json/record.h"
#include "json/write.h"
#include "platform/log.h"

namespace tessary {
namespace {

constexpr const char* pollPath = "/api/v1/inference/worker/poll";
constexpr const char* completePath = "/api/v1/inference/worker/complete";
constexpr std::size_t quotedAnswerBytes = 64;

struct TokenUsage {
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    template <class V> void fields(V& v) {
        v("prompt_tokens", prompt_tokens);
        v("completion_tokens", completion_tokens);
    }
};

// Picks the token counts out of a chat answer; they stay 0 when the answer has no usage member.
struct UsageAnswer {
    TokenUsage usage;
    template <class V> void fields(V& v) { v("usage", usage); }
};

// The answer as one JSON value, white space around it allowed; nothing when it is anything else.
std::optional<json::Value> wholeJSON(std::string_view answer) {
    auto parsed = json::parseWhole(answer);
    if (!parsed.ok()) return std::nullopt;
    return std::move(*parsed);
}

// The first bytes of an answer in double quotes with backslash escapes, for an error text.
std::string quotedStart(std::string_view answer) {
    std::string_view head = utf8Prefix(answer, quotedAnswerBytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : head) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control bytes become two hex digits: 0x1b gives 1 and 11, written "\x1b". Bytes
                // from 0x80 up pass unchanged, so UTF-8 text stays readable.
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    if (head.size() < answer.size()) out += "...";
    return out;
}

// Adds without wrapping. A sum can only overflow when both numbers have the same sign, so the sign
// of more tells which limit to return: INT64_MAX plus 1 stays INT64_MAX.
std::int64_t addTokens(std::int64_t total, std::int64_t more) {
    std::int64_t sum;
    if (__builtin_add_overflow(total, more, &sum)) return more > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

}  // namespace

Context::Clock::time_point nextInferencePass(Context::Clock::time_point loopStart,
                                             Context::Clock::time_point lastPass) {
    // Counts the whole periods up to the last pass and returns the grid point after them. With a
    // period of 10 and a start at 0, a pass at 25 gives 2 periods and the next pass at 30; one at
    // exactly 30 gives 40. A lastPass before loopStart counts as no periods, so the result is
    // later than loopStart.
    auto periods = lastPass < loopStart ? 0 : (lastPass - loopStart) / inferenceTickPeriod;
    return loopStart + (periods + 1) * inferenceTickPeriod;
}

void inferenceLoop(App& app, const Context& ctx) {
    using Clock = Context::Clock;
    const auto loopStart = Clock::now();
    auto lastPass = loopStart;
    for (;;) {
        if (ctx.done()) return;
        (void)inferenceLoopStep(app, ctx);
        // The due time follows from when the pass began, not from when it ended. With a period of
        // 10, a pass that begins at 0 and ends at 25 was due again at 10, so the next one starts
        // at once; that one counts from 25 and is followed at 30. Missed grid points are not made
        // up one by one.
        auto due = nextInferencePass(loopStart, lastPass);
        auto current = Clock::now();
        if (due > current) {
            if (!ctx.sleepFor(due - current)) return;
        } else if (ctx.done()) {
            return;
        }
        lastPass = Clock::now();
    }
}

// Makes one pass and tells whether at least one tick ran. The setting is read again before each
// tick, so switching inference off ends a run of tasks between two of them.
bool inferenceLoopStep(App& app, const Context& ctx) {
    auto enabled = [&app] {
        std::shared_lock lock(app.mu);
        return app.config.inference_enabled;
    };
    bool ticked = false;
    while (enabled()) {
        ticked = true;
        auto next = inferenceWorkerTick(app, ctx);
        // An error ends the pass as well, so a control plane that fails is tried again on the next
        // pass and not in a tight loop.
        if (!next.ok() || *next == NextPoll::onTick || ctx.done()) break;
    }
    return ticked;
}

Result<NextPoll> inferenceWorkerTick(App& app, const Context& ctx) {
    ensureInferenceRoleApplication(app);
    InferenceProbeResult probe;
    {
        // The probe gets its own deadline within ctx. The check after it looks at the outer ctx,
        // so a probe that merely ran out of time still leads to a poll, which reports the backend
        // as not ready.
        auto [probeCtx, release] = Context::withTimeout(ctx, inferenceProbeTimeout);
        probe = probeInferenceBackend(app, probeCtx);
        release();
    }
    // A tick cut short by a pause publishes nothing: what it found is the cut, not the backend.
    if (auto e = ctx.err()) return *e;
    LocalConfig config;
    {
        std::shared_lock lock(app.mu);
        config = app.config;
    }

    auto sequence = app.nextSequence();
    if (!sequence.ok()) {
        // Nothing is polled until the home can be written again: the state says why.
        std::unique_lock lock(app.mu);
        app.state.inference_last_error = sequence.error().message();
        return sequence.error();
    }
    InferenceWorkerPollBody body;
    body.sequence = *sequence;
    body.node_id = app.companion.node_id;
    body.timestamp = now();
    body.backend_model = probe.backendModel;
    body.checkpoint_id = trimSpace(config.inference_checkpoint_id);
    // Without a configured checkpoint the model's name stands in: model "m1" is reported as
    // "LOCAL_MODEL:m1". With neither, the field stays empty.
    if (body.checkpoint_id.empty() && !probe.backendModel.empty()) body.checkpoint_id = "LOCAL_MODEL:" + probe.backendModel;
    body.model_manifest_sha256 = toLowerASCII(trimSpace(config.inference_model_manifest_sha256));
    body.adapter_id = trimSpace(config.inference_adapter_id);
    body.ready = probe.ready;
    body.last_error = probe.error;
    // Signing comes after the last field is set; a change to the body after this point would no
    // longer match the signature.
    auto signature = signInferenceBody(app, body);
    if (!signature.ok()) return signature.error();
    InferenceWorkerPollRequest request{std::move(body), std::move(*signature)};

    InferenceWorkerPollAnswer answer;
    // Bound to the loop: a pause hangs up, so the control plane leases nothing more to this node.
    Status polled = apiJSON(*app.client, "POST", apiURL(app.companion, pollPath), app.companion.auth_token, request,
                            &answer, &ctx);
    // A poll cut off by a pause leaves the recorded state as it was. One that succeeded goes on
    // even if ctx has ended since, because its answer may carry a leased task.
    if (!polled.ok() && ctx.done()) return polled.error();
    {
        std::unique_lock lock(app.mu);
        app.state.inference_last_poll_at = now();
        app.state.inference_ready = probe.ready;
        app.state.inference_backend_url = probe.backendURL;
        app.state.inference_backend_model = probe.backendModel;
        // A successful poll still records the probe's error, so the state shows why the backend is
        // not ready; with a ready backend this clears the error.
        app.state.inference_last_error = polled.ok() ? probe.error : polled.error().message();
    }
    app.saveSoon();
    if (!polled.ok()) return polled.error();
    if (!answer.task) return NextPoll::onTick;
    return executeInferenceTask(app, ctx, answer.lease_token, *answer.task, probe);
}

// Names the model the probe chose and turns streaming off, because the relay reads the backend's
// answer as one JSON value. The request is taken by value, so the caller's task keeps its own.
Result<std::string> rewriteInferenceRequest(json::Value request, const std::string& model) {
    if (!request.isObject())
        return Error(std::string("inference request is not a JSON object: ") + json::Value::typeName(request.type()));
    request.set("model", model);
    request.set("stream", false);
    std::string out;
    canon::writeGeneric(out, request);
    return out;
}

Result<std::string> rewriteInferenceRequest(std::string_view requestJSON, const std::string& model) {
    auto request = json::parse(requestJSON);
    if (!request.ok()) return request.error().wrap("decode inference request");
    return rewriteInferenceRequest(std::move(*request), model);
}

// Puts a failed rewrite, a missing backend or a failed request into body.error instead of
// returning it, so the control plane still receives a completion for the lease. Only a failure to
// sign is returned as an error.
Result<InferenceWorkerCompleteRequest> relayInferenceTask(App& app, const Context& ctx, const std::string& leaseToken,
                                                          const InferenceTask& task, const InferenceProbeResult& probe) {
    const auto started = Context::Clock::now();
    InferenceWorkerCompleteBody body;
    body.node_id = app.companion.node_id;
    body.task_id = task.id;
    body.lease_token = leaseToken;

    auto rewritten = rewriteInferenceRequest(task.request, probe.backendModel);
    if (!rewritten.ok()) {
        body.error = rewritten.error().message();
    } else if (probe.backendURL.empty()) {
        body.error = "no inference backend found";
    } else {
        std::string apiKey, configuredURL;
        {
            std::shared_lock lock(app.mu);
            apiKey = trimSpace(app.config.inference_backend_api_key);
            configuredURL = trimSpace(app.config.inference_backend_url);
        }
        HttpRequest request;
        request.method = "POST";
        request.url = probe.backendURL;
        request.headers.emplace_back("Content-Type", "application/json");
        if (!apiKey.empty() && probe.backendURL == configuredURL)
            request.headers.emplace_back("Authorization", "Bearer " + apiKey);
        request.body = std::move(*rewritten);
        request.maxBodyBytes = inferenceAnswerLimit;
        request.context = &ctx;
        request.keepStatusOnReadError = true;
        auto answer = app.client->send(request);
        if (!answer.ok()) {
            body.error = answer.error().message();
        } else if (!answer->readError.empty()) {
            body.status_code = answer->status;
            body.error = answer->readError;
        } else {
            // An HTTP error status is not a relay failure: it is passed on with its JSON body, and
            // error stays empty. An empty body is accepted too and leaves the response unset.
            body.status_code = answer->status;
            if (!answer->body.empty()) {
                // A cut answer is refused without parsing, because the part that was kept could be
                // valid JSON by chance: 12345 cut after three bytes reads as 123.
                auto value = answer->truncated ? std::nullopt : wholeJSON(answer->body);
                if (!value) {
                    body.error = "backend answer is not JSON: ";
                    if (answer->truncated) body.error += "cut at " + std::to_string(inferenceAnswerLimit) + " bytes: ";
                    body.error += quotedStart(answer->body);
                } else {
                    UsageAnswer usage;
                    // Usage of the wrong type only costs the token counts, not the answer. The
                    // counts are read before the value is moved into the response.
                    if (json::bind(*value, usage).ok()) {
                        body.prompt_tokens = usage.usage.prompt_tokens;
                        body.completion_tokens = usage.usage.completion_tokens;
                    }
                    body.response = std::move(*value);
                }
            }
        }
    }

    body.timestamp = now();
    // Covers the rewrite and the backend's answer, but not the signing or the delivery that
    // follow.
    body.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Context::Clock::now() - started).count();
    auto signature = signInferenceBody(app, body);
    if (!signature.ok()) return signature.error();
    return InferenceWorkerCompleteRequest{std::move(body), std::move(*signature)};
}

Result<NextPoll> executeInferenceTask(App& app, const Context& ctx, const std::string& leaseToken,
                                      const InferenceTask& task, const InferenceProbeResult& probe) {
    auto completion = relayInferenceTask(app, ctx, leaseToken, task, probe);
    if (!completion.ok()) return completion.error();
    // Unlike the poll, this post is given no ctx, so a pause does not cut off the delivery of
    // finished work.
    Status posted =
        apiJSON(*app.client, "POST", apiURL(app.companion, completePath), app.companion.auth_token, *completion);
    const auto& body = completion->body;
    {
        std::unique_lock lock(app.mu);
        auto& state = app.state;
        // Tasks and tokens are counted only when the completion was delivered and carries no
        // error. A delivery failure takes precedence over the task's own error in the state; the
        // log line below shows both.
        if (!posted.ok()) {
            state.inference_last_error = posted.error().message();
        } else if (!body.error.empty()) {
            state.inference_last_error = body.error;
        } else {
            state.inference_last_error.clear();
            state.inference_completed_tasks += 1;
            state.inference_tokens =
                addTokens(state.inference_tokens, addTokens(body.prompt_tokens, body.completion_tokens));
        }
    }
    app.saveSoon();
    logLine("inference task " + boundedPeerText(task.id) + " relayed: " +
            (body.error.empty() ? "status " + std::to_string(body.status_code) : "failed (" + body.error + ")") + ", " +
            std::to_string(body.latency_ms) + " ms" +
            (posted.ok() ? "" : "; completion not delivered: " + posted.error().message()));
    if (!posted.ok()) return posted.error();
    // After a failed task the next poll waits for the next pass, so a broken backend is not handed
    // one task after another.
    return body.error.empty() ? NextPoll::now : NextPoll::onTick;
}

}  // namespace tessary
