/*
 * Drives compute work from a timer: each slot starts a pass, and a pass repeats ticks while they
 * return NextPoll::now. A tick turns the launcher's probe into a signed poll and follows the
 * answer in order, first the shard assignment, then the leased task, whose result goes back in a
 * signed completion. The outcome is kept in app.state, which is written under app.mu; that lock is
 * released before a save, a launcher run or a network call. A body has to be filled in completely
 * before it is signed, because the signature covers its fields.
 */
#include "compute/worker.h"

#include <shared_mutex>
#include <utility>

#include "core/role_application.h"
#include "core/text.h"
#include "platform/log.h"

namespace tessary {
namespace {

constexpr const char* pollPath = "/api/v1/compute/worker/poll";
constexpr const char* completePath = "/api/v1/compute/worker/complete";

// Leaves sequence and max_concurrent at their defaults; the tick sets both before it signs. Letter
// case is evened out for the poll alone: app.state keeps the runtime class as the probe gave it.
ComputeWorkerPollBody pollBody(const App& app, const ComputeProbe& probe, const ComputeHardware& hardware) {
    ComputeWorkerPollBody body;
    body.node_id = app.companion.node_id;
    body.timestamp = now();
    body.runtime_class = toUpperASCII(probe.runtime_class);
    body.runtime_version = probe.runtime_version;
    body.checkpoint_id = probe.checkpoint_id;
    body.model_manifest_sha256 = toLowerASCII(probe.model_manifest_sha256);
    body.gpu_name = hardware.gpu_name;
    body.gpu_count = hardware.gpu_count;
    body.vram_bytes = hardware.vram_bytes;
    body.ram_bytes = hardware.ram_bytes;
    body.max_loaded_shard_bytes = probe.max_loaded_shard_bytes;
    body.backends = probe.backends;
    body.transports = probe.transports;
    body.loaded_shard_ids = probe.loaded_shard_ids;
    body.region = probe.region;
    body.network_zone = probe.network_zone;
    body.failure_domain = probe.failure_domain;
    body.peer_latency_ms = probe.peer_latency_ms;
    body.ready = probe.ready;
    body.last_error = probe.error;
    return body;
}

// Leaves latency_ms at zero for the caller, which measures the run and sets it before signing.
ComputeWorkerCompleteBody completeBody(const App& app, const std::string& leaseToken, const ComputeTask& task,
                                       ComputeResult result) {
    ComputeWorkerCompleteBody body;
    body.node_id = app.companion.node_id;
    body.task_id = task.id;
    body.lease_token = leaseToken;
    body.timestamp = now();
    body.output_object_id = std::move(result.output_object_id);
    body.selected_experts = std::move(result.selected_experts);
    body.route_weights = std::move(result.route_weights);
    body.response = std::move(result.response);
    body.error = std::move(result.error);
    body.prompt_tokens = result.prompt_tokens;
    body.completion_tokens = result.completion_tokens;
    body.token_id = result.token_id;
    body.token_text = std::move(result.token_text);
    body.finish_reason = std::move(result.finish_reason);
    return body;
}

void recordComputeError(App& app, std::string error) {
    {
        std::unique_lock lock(app.mu);
        app.state.compute_last_error = std::move(error);
    }
    app.saveSoon();
}

}  // namespace

ComputeTickSlot nextComputeTick(Context::Clock::time_point start, std::int64_t taken, Context::Clock::time_point now,
                                Context::Clock::duration period) {
    // Whole periods since start, rounded down, so period must be above zero. With a period of 1000
    // ms and taken 2, a call at 5300 ms finds tick 5 due and returns it for now, dropping 3 and 4;
    // a call at 2400 ms finds only tick 2, already taken, and returns tick 3 at 3000 ms.
    const std::int64_t due = now < start ? 0 : (now - start) / period;
    if (due > taken) return {due, now};
    return {taken + 1, start + (taken + 1) * period};
}

void computeWorkerLoop(App& app, const Context& ctx, const ComputeWorkerTimes& times) {
    using Clock = Context::Clock;
    const auto start = Clock::now();
    std::int64_t taken = 0;
    for (;;) {
        const auto current = Clock::now();
        const ComputeTickSlot next = nextComputeTick(start, taken, current, times.period);
        taken = next.number;
        if (next.at > current && !ctx.sleepFor(next.at - current)) return;
        // A slot that is already due skips the sleep above, so cancellation has to be checked here
        // as well.
        if (ctx.done()) return;
        // The pause does not move the timer, whose slots still count from start. With the default
        // times, tick 1 starts at 1000 ms; if it fails at 1200 ms, the pause lasts until 2200 ms,
        // and tick 2, due at 2000 ms, then runs at once.
        if (!computeWorkerPass(app, ctx, times).ok() && !ctx.sleepFor(times.errorPause)) return;
    }
}

Status computeWorkerPass(App& app, const Context& ctx, const ComputeWorkerTimes& times) {
    for (;;) {
        auto next = computeWorkerTick(app, ctx, times);
        if (!next.ok()) return next.error();
        // Cancellation after a successful tick is not an error: the pass returns success and the
        // loop sees ctx for itself.
        if (*next == NextPoll::onTick || ctx.done()) return {};
    }
}

Result<NextPoll> computeWorkerTick(App& app, const Context& ctx, const ComputeWorkerTimes& times) {
    ensureComputeRoleApplication(app);
    ComputeProbe probe;
    ComputeHardware hardware;
    {
        // Both queries share one deadline: a probe that takes 8 of the 10 seconds leaves 2 for the
        // hardware. Running out of time here does not end the tick, since the check below looks at
        // the outer ctx; the poll then announces the probe's error.
        auto [probeCtx, release] = Context::withTimeout(ctx, times.probeDeadline);
        probe = probeComputeLauncher(app, probeCtx);
        hardware = computeHardware(app, probeCtx);
        release();
    }
    // A tick cut short by a pause publishes nothing: what it found is the cut, not the launcher.
    if (auto e = ctx.err()) return *e;

    // Taken only after the probe, so a tick cut short by a pause uses up no number. app.mu must
    // not be held here, as nextSequence locks it.
    auto sequence = app.nextSequence();
    if (!sequence.ok()) {
        // Nothing is polled until the home can be written again: the state says why.
        recordComputeError(app, sequence.error().message());
        return sequence.error();
    }
    std::int64_t maxConcurrent;
    {
        std::shared_lock lock(app.mu);
        maxConcurrent = app.config.compute_max_concurrent;
    }
    ComputeWorkerPollBody body = pollBody(app, probe, hardware);
    body.sequence = *sequence;
    // A configured value of zero or less is announced as 1.
    body.max_concurrent = std::max<std::int64_t>(maxConcurrent, 1);
    auto signature = signComputeBody(app, body);
    if (!signature.ok()) return signature.error();
    ComputeWorkerPollRequest request{std::move(body), std::move(*signature)};

    ComputeWorkerPollAnswer answer;
    // Bound to the loop: a pause hangs up, so the control plane leases nothing more to this node.
    Status polled = apiJSON(*app.client, "POST", apiURL(app.companion, pollPath), app.companion.auth_token, request,
                            &answer, &ctx);
    // A poll broken off by a pause leaves the recorded state alone, so the cancellation does not
    // show up as the worker's last error.
    if (!polled.ok() && ctx.done()) return polled.error();
    {
        std::unique_lock lock(app.mu);
        app.state.compute_last_poll_at = now();
        app.state.compute_ready = probe.ready;
        app.state.compute_runtime_class = probe.runtime_class;
        // A successful poll after a clean probe stores an empty text here, which clears an error
        // left by an earlier tick.
        app.state.compute_last_error = polled.ok() ? probe.error : polled.error().message();
    }
    app.saveSoon();

    if (polled.ok() && !answer.assigned_shard_ids.empty()) {
        auto [syncCtx, release] = Context::withTimeout(ctx, times.syncDeadline);
        Status synced = syncComputeAssignments(app, syncCtx, answer.compute_group_id, answer.assigned_shard_ids);
        release();
        if (!synced.ok()) {
            recordComputeError(app, "compute shard sync: " + synced.error().message());
            return synced.error();  // a task in the same answer waits for a launcher in line with it
        }
    }
    // Returned only now, so that the state above has already recorded the failed poll.
    if (!polled.ok()) return polled.error();
    if (!answer.task) return NextPoll::onTick;
    return executeComputeTask(app, ctx, answer.lease_token, *answer.task);
}

ComputeResult runComputeTask(App& app, const Context& ctx, const ComputeTask& task) {
    ComputeResult result;
    auto input = json::encode(task);
    if (!input.ok()) {
        result.error = input.error().message();
        return result;
    }
    auto output = runLauncher(ctx, computeLauncherPath(app), {"--task-json", "-"}, std::move(*input), true);
    if (!output.ok()) {
        result.error = output.error().message();
        return result;
    }
    // The answer is read straight into result, so an error the launcher itself reported stays
    // there when the reading succeeds and fails the task just like an error of the node's own.
    if (auto decoded = decodeSingleJSON(*output, result); !decoded.ok()) result.error = decoded.error().message();
    return result;
}

Result<NextPoll> executeComputeTask(App& app, const Context& ctx, const std::string& leaseToken,
                                    const ComputeTask& task) {
    const auto started = Context::Clock::now();
    // The task runs while the arguments are evaluated, before completeBody reads the clock, so the
    // completion's timestamp is the time the task ended, not when it began.
    ComputeWorkerCompleteBody body = completeBody(app, leaseToken, task, runComputeTask(app, ctx, task));
    body.latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Context::Clock::now() - started).count();
    auto signature = signComputeBody(app, body);
    if (!signature.ok()) return signature.error();
    ComputeWorkerCompleteRequest request{std::move(body), std::move(*signature)};

    // Without ctx: a task that ran while the agent paused is still reported.
    Status posted =
        apiJSON(*app.client, "POST", apiURL(app.companion, completePath), app.companion.auth_token, request);
    {
        std::unique_lock lock(app.mu);
        auto& state = app.state;
        // A failed delivery takes precedence over the task's own error in the state; the log line
        // below gives both. Only a task that succeeded and whose completion was accepted is
        // counted.
        if (!posted.ok()) {
            state.compute_last_error = posted.error().message();
        } else if (!request.body.error.empty()) {
            state.compute_last_error = request.body.error;
        } else {
            state.compute_last_error.clear();
            state.compute_completed_tasks += 1;
        }
    }
    app.saveSoon();
    const auto& sent = request.body;
    logLine("compute task " + boundedPeerText(task.id) + " completed: " +
            (sent.error.empty() ? std::string("ok") : "failed (" + sent.error + ")") + ", " +
            std::to_string(sent.latency_ms) + " ms" +
            (posted.ok() ? "" : "; completion not delivered: " + posted.error().message()));
    if (!posted.ok()) return posted.error();
    // A failed task waits for the next tick, so a launcher that keeps failing is not handed one
    // task after another without a break.
    return sent.error.empty() ? NextPoll::now : NextPoll::onTick;
}

}  // namespace tessary
