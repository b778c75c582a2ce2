// The compute worker: once a second it applies for the compute role if needed, probes the
// launcher and the hardware, announces them in a signed poll, brings the launcher's shards in
// line with the assignment that comes back and runs at most one leased task through the
// launcher, reporting its result in a signed completion; after a completed task it polls again
// at once. One loop per agent, strictly sequential, so one compute task runs at a time whatever
// compute_max_concurrent announces.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "compute/launcher.h"
#include "core/app.h"
#include "core/control_plane.h"
#include "json/value.h"
#include "platform/context.h"

namespace tessary {

inline constexpr const char* computePollSchema = "ZELK_COMPUTE_WORKER_POLL_V1";
inline constexpr const char* computeCompleteSchema = "ZELK_COMPUTE_WORKER_COMPLETE_V1";

// The loop's clock; tests shorten it.
struct ComputeWorkerTimes {
    std::chrono::milliseconds period{1000};         // between ticks
    std::chrono::milliseconds errorPause{1000};     // added after a tick that failed
    std::chrono::milliseconds probeDeadline{10000};  // probe and hardware query together
    std::chrono::milliseconds syncDeadline{600000};  // one shard-assignment sync
};

struct ComputeWorkerPollBody {
    std::string schema = computePollSchema;
    std::string node_id;
    std::string timestamp;
    std::uint64_t sequence = 0;
    std::string runtime_class;
    std::string runtime_version;
    std::string checkpoint_id;
    std::string model_manifest_sha256;
    std::string gpu_name;
    std::int64_t gpu_count = 0;
    std::int64_t vram_bytes = 0;
    std::int64_t ram_bytes = 0;
    std::int64_t max_loaded_shard_bytes = 0;
    std::int64_t max_concurrent = 1;
    std::optional<std::vector<std::string>> backends;  // null when the probe gave none
    std::optional<std::vector<std::string>> transports;
    std::vector<std::string> loaded_shard_ids;
    std::string region;
    std::string network_zone;
    std::string failure_domain;
    std::map<std::string, double> peer_latency_ms;
    bool ready = false;
    std::string last_error;
    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("schema", schema);
        v("node_id", node_id);
        v("timestamp", timestamp);
        v("sequence", sequence);
        v("runtime_class", runtime_class);
        v("runtime_version", runtime_version);
        v("checkpoint_id", checkpoint_id);
        v("model_manifest_sha256", model_manifest_sha256);
        v("gpu_name", gpu_name);
        v("gpu_count", gpu_count);
        v("vram_bytes", vram_bytes);
        v("ram_bytes", ram_bytes);
        v("max_loaded_shard_bytes", max_loaded_shard_bytes);
        v("max_concurrent", max_concurrent);
        v("backends", backends);
        v("transports", transports);
        v("loaded_shard_ids", loaded_shard_ids, omitEmpty);
        v("region", region, omitEmpty);
        v("network_zone", network_zone, omitEmpty);
        v("failure_domain", failure_domain, omitEmpty);
        v("peer_latency_ms", peer_latency_ms, omitEmpty);
        v("ready", ready);
        v("last_error", last_error, omitEmpty);
    }
};
using ComputeWorkerPollRequest = Signed<ComputeWorkerPollBody>;

struct ComputeWorkerPollAnswer {
    bool ok = false;
    std::optional<ComputeTask> task;  // absent or null: no work
    std::string lease_token;
    std::string compute_group_id;
    std::vector<std::string> assigned_shard_ids;  // empty: the assignment stays as it is
    template <class V> void fields(V& v) {
        v("ok", ok);
        v("task", task);
        v("lease_token", lease_token);
        v("compute_group_id", compute_group_id);
        v("assigned_shard_ids", assigned_shard_ids);
    }
};

struct ComputeWorkerCompleteBody {
    std::string schema = computeCompleteSchema;
    std::string node_id;
    std::string task_id;
    std::string lease_token;
    std::string timestamp;
    std::string output_object_id;
    std::vector<std::int64_t> selected_experts;
    std::vector<double> route_weights;
    json::Value response;  // null: left out
    std::string error;
    std::int64_t latency_ms = 0;
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t token_id = 0;
    std::string token_text;
    std::string finish_reason;
    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("schema", schema);
        v("node_id", node_id);
        v("task_id", task_id);
        v("lease_token", lease_token);
        v("timestamp", timestamp);
        v("output_object_id", output_object_id, omitEmpty);
        v("selected_experts", selected_experts, omitEmpty);
        v("route_weights", route_weights, omitEmpty);
        v("response", response, omitEmpty);
        v("error", error, omitEmpty);
        v("latency_ms", latency_ms, omitEmpty);
        v("prompt_tokens", prompt_tokens, omitEmpty);
        v("completion_tokens", completion_tokens, omitEmpty);
        v("token_id", token_id, omitEmpty);
        v("token_text", token_text, omitEmpty);
        v("finish_reason", finish_reason, omitEmpty);
    }
};
using ComputeWorkerCompleteRequest = Signed<ComputeWorkerCompleteBody>;

// Runs until ctx is canceled: a pass (computeWorkerPass) each period, the first one period after
// the start; passes that fall due while one runs collapse into one that runs at once. A pass
// that fails adds errorPause. Returns after the tick under way when ctx is canceled.
void computeWorkerLoop(App& app, const Context& ctx, const ComputeWorkerTimes& times = {});

// Worker ticks, one after another as long as each completes a task and ctx lasts. Returns the
// error of the last tick.
Status computeWorkerPass(App& app, const Context& ctx, const ComputeWorkerTimes& times = {});

// The loop's timer: tick number n falls due at start + n * period. The next tick after tick
// number taken is the next one due, at its time; when later ticks fell due meanwhile they
// collapse into the latest, which runs at once (now).
struct ComputeTickSlot {
    std::int64_t number = 0;
    Context::Clock::time_point at;
};
ComputeTickSlot nextComputeTick(Context::Clock::time_point start, std::int64_t taken, Context::Clock::time_point now,
                                Context::Clock::duration period);

// One round: role application, probe and hardware query (under probeDeadline), a signed poll
// numbered by the shared report sequence (reserved on disk before it is sent), the state update,
// at most one shard sync (under syncDeadline) and at most one task. NextPoll::now when that
// task was completed. Errors: a failed reservation of sequence numbers, signing, the poll call,
// the sync, or the completion call.
Result<NextPoll> computeWorkerTick(App& app, const Context& ctx, const ComputeWorkerTimes& times = {});

// Runs the task through the launcher (no time limit but ctx), posts the signed completion and
// records the outcome. Returns the error of signing or posting; NextPoll::now when the task
// was completed, NextPoll::onTick when the launcher reported an error.
Result<NextPoll> executeComputeTask(App& app, const Context& ctx, const std::string& leaseToken,
                                    const ComputeTask& task);

// The launcher's result for task, bound to ctx; every failure of the node's own is the result's
// error, in place of what the launcher wrote there.
ComputeResult runComputeTask(App& app, const Context& ctx, const ComputeTask& task);

// signature_b64 for body: Base64 of the node's Ed25519 signature over the body's canonical JSON.
template <class Body>
Result<std::string> signComputeBody(const App& app, const Body& body) {
    return bodySignature(*app.signer, body);
}

}  // namespace tessary
