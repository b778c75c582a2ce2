// The compute launcher protocol: the node does no model arithmetic itself; an external launcher
// (normally a Python script in the companion's compute directory) is started once per request
// with a switch, reads one JSON document on standard input and answers one on standard output.
// Also the companion status service's hardware metrics.
//
// Every function here takes app.mu only to copy configuration and state fields and to store a
// sync result, never while a launcher runs or a request is under way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/context.h"
#include "platform/process.h"

namespace tessary {

// The launcher used when none is configured, in the companion home's "compute" directory.
inline constexpr const char* defaultComputeLauncherName = "zelk-grok1-compute-worker.py";
// A launcher's standard output is cut here (a larger answer is an error) and its standard error
// keeps its last computeErrorLimit bytes, so an endless launcher cannot exhaust memory.
inline constexpr std::size_t computeOutputLimit = 64u << 20;
inline constexpr std::size_t computeErrorLimit = 1u << 20;
// Bytes of the companion status answer that are read.
inline constexpr std::size_t companionStatusLimit = 2u << 20;

// The launcher's answer to "--probe".
struct ComputeProbe {
    bool ready = false;
    std::string runtime_class;
    std::string runtime_version;
    std::string checkpoint_id;
    std::string model_manifest_sha256;
    std::int64_t max_loaded_shard_bytes = 0;
    std::optional<std::vector<std::string>> backends;  // absent: the launcher named none
    std::optional<std::vector<std::string>> transports;
    std::vector<std::string> loaded_shard_ids;
    std::string region;
    std::string network_zone;
    std::string failure_domain;
    std::map<std::string, double> peer_latency_ms;
    std::string error;
    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("ready", ready);
        v("runtime_class", runtime_class);
        v("runtime_version", runtime_version);
        v("checkpoint_id", checkpoint_id);
        v("model_manifest_sha256", model_manifest_sha256);
        v("max_loaded_shard_bytes", max_loaded_shard_bytes);
        v("backends", backends);
        v("transports", transports);
        v("loaded_shard_ids", loaded_shard_ids);
        v("region", region, omitEmpty);
        v("network_zone", network_zone, omitEmpty);
        v("failure_domain", failure_domain, omitEmpty);
        v("peer_latency_ms", peer_latency_ms, omitEmpty);
        v("error", error, omitEmpty);
    }
};

// One unit of compute work, leased from the control plane and handed to the launcher with
// exactly these members.
struct ComputeTask {
    std::string id;
    std::string session_id;
    std::string logical_step_id;
    std::string operation;
    std::string shard_id;
    std::int64_t layer = 0;
    std::int64_t expert = 0;
    std::int64_t attempt = 0;
    bool speculative = false;
    std::vector<std::string> input_object_ids;
    std::vector<double> route_weights;
    std::string kv_cache_id;
    json::Value request;  // null when absent
    std::vector<std::string> tensor_names;
    std::vector<std::int64_t> token_ids;
    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("id", id);
        v("session_id", session_id);
        v("logical_step_id", logical_step_id);
        v("operation", operation);
        v("shard_id", shard_id);
        v("layer", layer, omitEmpty);
        v("expert", expert, omitEmpty);
        v("attempt", attempt);
        v("speculative", speculative);
        v("input_object_ids", input_object_ids, omitEmpty);
        v("route_weights", route_weights, omitEmpty);
        v("kv_cache_id", kv_cache_id, omitEmpty);
        v("request", request, omitEmpty);
        v("tensor_names", tensor_names, omitEmpty);
        v("token_ids", token_ids, omitEmpty);
    }
};

// The launcher's answer to a task.
struct ComputeResult {
    std::string output_object_id;
    std::vector<std::int64_t> selected_experts;
    std::vector<double> route_weights;
    json::Value response;  // null when absent
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t token_id = 0;
    std::string token_text;
    std::string finish_reason;
    std::string error;
    template <class V> void fields(V& v) {
        v("output_object_id", output_object_id);
        v("selected_experts", selected_experts);
        v("route_weights", route_weights);
        v("response", response);
        v("prompt_tokens", prompt_tokens);
        v("completion_tokens", completion_tokens);
        v("token_id", token_id);
        v("token_text", token_text);
        v("finish_reason", finish_reason);
        v("error", error);
    }
};

// The companion status service's hardware metrics; empty and zero when unknown.
struct ComputeHardware {
    std::string gpu_name;
    std::int64_t gpu_count = 0;
    std::int64_t vram_bytes = 0;
    std::int64_t ram_bytes = 0;
    template <class V> void fields(V& v) {
        v("gpu_name", gpu_name);
        v("gpu_count", gpu_count);
        v("vram_bytes", vram_bytes);
        v("ram_bytes", ram_bytes);
    }
};

// The launcher used when compute_launcher is empty.
std::string defaultComputeLauncher(const App& app);
// compute_launcher trimmed, or the default when it is empty (whether or not that exists).
std::string computeLauncherPath(const App& app);

// The command that runs the launcher at path (trimmed) with args: a path ending in ".py" (any
// letter case) runs under "python" from the search path ("python3" when there is no "python"),
// anything else runs itself. Errors: an empty path ("Grok-1 compute launcher is not
// configured"), a path that names nothing ("stat PATH: ..."), no Python interpreter.
Result<Command> launcherCommand(const std::string& path, std::vector<std::string> args);

// Runs the launcher at path with args and input, bound to ctx, and returns its standard output
// (at most computeOutputLimit bytes). Errors: launcherCommand's, a start failure, a non-zero exit
// ("exit status N"), the end of ctx (its error), output over the limit. With stderrInError, a
// failed run that wrote to standard error gives "<failure>: <trimmed standard error>"; a
// launcherCommand failure is always returned unchanged.
Result<std::string> runLauncher(const Context& ctx, const std::string& path, std::vector<std::string> args,
                                std::string input, bool stderrInError);

// Reads text that must be exactly one JSON value (white space around it allowed) into target by
// the lenient reading rules.
template <class T>
Status decodeSingleJSON(std::string_view text, T& target) {
    auto value = json::parseWhole(text);
    if (!value.ok()) return value.error();
    return json::bind(*value, target);
}

// Probes the launcher with "--probe", bound to ctx. Every failure is the probe's error with all
// else empty; the configured runtime class, checkpoint and manifest digest replace the
// launcher's, and an empty runtime class and version become "REFERENCE" and "unknown".
ComputeProbe probeComputeLauncher(App& app, const Context& ctx);

// GET /api/status of the companion's service, bound to ctx; every failure leaves the rest empty.
ComputeHardware computeHardware(App& app, const Context& ctx);

// Brings the launcher's loaded shards in line with the assignment: an assignment equal to the
// stored one (as a multiset) only records the group; otherwise the launcher runs with
// "--sync-shards-json -" and the group, assignment and loaded shards are stored and saved. On
// failure the stored assignment is unchanged.
Status syncComputeAssignments(App& app, const Context& ctx, const std::string& groupId,
                              const std::vector<std::string>& assigned);

// Whether a and b hold the same texts the same number of times, in any order.
bool sameStringSet(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace tessary
