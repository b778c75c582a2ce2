// The one-click compute bootstrap: asks the companion whether this node holds the verified
// Grok-1 weight archive, runs the ignition script that builds the Inventory and the Tensor
// Index, submits the Tensor Index signed to the control plane and points the compute worker at
// the Grok-1 launcher. Every step is published in the state for the status page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app.h"
#include "json/value.h"
#include "platform/context.h"

namespace tessary {

// The companion's answer about this node's weight archive.
struct CompanionComputeBootstrap {
    std::string format;
    std::string server_url;
    std::string auth_token;
    std::string node_id;
    std::string node_private_path;
    std::string data_dir;
    std::string checkpoint_id;
    std::string ondrel_source_dir;
    std::string archive_manifest_path;
    std::string archive_manifest_sha256;
    bool archive_full_verified = false;
    bool archive_attestation_accepted = false;
    bool full_weight = false;
    std::string gpu_name;
    std::int64_t vram_bytes = 0;

    template <class V> void fields(V& v) {
        v("format", format);
        v("server_url", server_url);
        v("auth_token", auth_token);
        v("node_id", node_id);
        v("node_private_path", node_private_path);
        v("data_dir", data_dir);
        v("checkpoint_id", checkpoint_id);
        v("ondrel_source_dir", ondrel_source_dir);
        v("archive_manifest_path", archive_manifest_path);
        v("archive_manifest_sha256", archive_manifest_sha256);
        v("archive_full_verified", archive_full_verified);
        v("archive_attestation_accepted", archive_attestation_accepted);
        v("full_weight", full_weight);
        v("gpu_name", gpu_name);
        v("vram_bytes", vram_bytes);
    }
};

// One progress or result line of the ignition script's standard output.
struct IgnitionScriptResult {
    bool ok = false;
    std::string phase;
    std::string message;
    std::string inventory_path;
    std::string tensor_index_path;
    std::string tensor_index_id;
    std::string tensor_index_sha256;
    std::string checkpoint_inventory_sha256;
    std::string official_source_tree_sha256;

    template <class V> void fields(V& v) {
        v("ok", ok);
        v("phase", phase);
        v("message", message);
        v("inventory_path", inventory_path);
        v("tensor_index_path", tensor_index_path);
        v("tensor_index_id", tensor_index_id);
        v("tensor_index_sha256", tensor_index_sha256);
        v("checkpoint_inventory_sha256", checkpoint_inventory_sha256);
        v("official_source_tree_sha256", official_source_tree_sha256);
    }
};

struct ComputeBootstrapSubmitBody {
    std::string schema = "ZELK_COMPUTE_BOOTSTRAP_TENSOR_INDEX_V1";
    std::string node_id;
    std::string timestamp;
    bool auto_build = true;
    bool activation_requested = true;
    json::Value tensor_index;  // the Tensor Index file's value, numbers as written

    template <class V> void fields(V& v) {
        v("schema", schema);
        v("node_id", node_id);
        v("timestamp", timestamp);
        v("auto_build", auto_build);
        v("activation_requested", activation_requested);
        v("tensor_index", tensor_index);
    }
};

inline constexpr const char* ignitionScriptName = "Auto-ZELK-Grok1-Ignition.ps1";
inline constexpr const char* grok1LauncherName = "zelk-grok1-compute-worker.py";
inline constexpr const char* alreadyRunningMessage = "compute bootstrap is already running";

// Where a run finds its tools and how long it waits; tests shorten the times and put their own
// programs first on the script's search path.
struct ComputeBootstrapSettings {
    std::string toolsRoot;  // "compute" under the companion home
    std::vector<std::string> scriptEnv;  // "NAME=value" added to the node's environment for the script
    std::chrono::milliseconds autoStartDelay = std::chrono::seconds(3);
    std::chrono::milliseconds runLimit = std::chrono::hours(48);
};

// The settings of the running node: the tools under the App's companion home, the usual times.
ComputeBootstrapSettings computeBootstrapSettings(const App& app);

// Starts a run on a task of its own, bound to the App's lifetime and the run limit but not to
// the agent's context, and returns without waiting. Refuses with alreadyRunningMessage while the
// state marks a run as going on; a mark left by a process that ended during a run is cleared
// first (see recoverInterruptedComputeBootstrap).
Status startComputeBootstrap(App& app, bool force, const ComputeBootstrapSettings& settings);

// Once the agent has started: unless automatic start is off, a Tensor Index is stored or a run is
// marked, waits autoStartDelay (cut short when the process ends) and starts a run without force.
void maybeAutoComputeBootstrap(App& app, const ComputeBootstrapSettings& settings);

// One run under the App's bootstrap lock; publishes each phase and returns the run's error.
Status runComputeBootstrap(App& app, const Context& ctx, bool force, const ComputeBootstrapSettings& settings);

// The companion's answer for this node (GET on its local bootstrap service).
Result<CompanionComputeBootstrap> companionBootstrap(const App& app, const Context& ctx);

// Sets the four published fields and their time under the App lock, then saves both files (a
// failed save is ignored).
void setComputeBootstrapState(App& app, const std::string& phase, const std::string& message,
                              const std::string& error, bool running);

// The state marks a run as going on but none runs in this process (the bootstrap lock is free):
// the process that ran it ended during the run. Publishes FAILED saying so; true when it did.
bool recoverInterruptedComputeBootstrap(App& app);

}  // namespace tessary
