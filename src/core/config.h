// The agent's persistent records: the companion's configuration (read only), the local
// configuration (config.json) and the run state (state.json). Members are written in the
// order declared here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"

namespace tessary {

// Plain records with default values, each with a fields() method that hands a visitor every member
// together with its JSON name. The one list serves both directions: a decoder assigns through the
// references, an encoder reads them. The records hold no lock of their own; App owns one of each,
// guards the local two with its mutex and saves them to separate files, while the companion's
// record stays as loaded. A member missing from fields() would be neither read nor written, so a
// new one has to be added in both places.
inline constexpr const char* versionText = "0.3.0D-unified-node-shell-role-orchestrator";
inline constexpr const char* configFormat = "ZELK_TESSARY_CONFIG_V7";
// Compare these with LocalConfig::mode, which is a std::string, so that == looks at the text;
// between two of these pointers it would compare addresses.
inline constexpr const char* modeResearch = "RESEARCH";
inline constexpr const char* modeAutonomousEvolution = "AUTONOMOUS_EVOLUTION";

// Written by the companion application when it enrolls the node.
struct CompanionConfig {
    // May end in slashes: apiURL strips them, so "host/" and "host" with the path "/api" both give
    // "host/api".
    std::string server_url;
    // Sent by report() as the bearer token; when it is empty, apiRequest leaves the Authorization
    // header out.
    std::string auth_token;
    std::string node_id;
    std::string node_private_path;
    std::string display_name;
    std::string region;
    std::string data_dir;

    template <class V> void fields(V& v) {
        v("server_url", server_url);
        v("auth_token", auth_token);
        v("node_id", node_id);
        v("node_private_path", node_private_path);
        v("display_name", display_name);
        v("region", region);
        v("data_dir", data_dir);
    }
};

// Shared by all tasks through App::config: read it under a hold of App::mu and change it under an
// exclusive one, or the generation stays put and a cached status document goes on showing the old
// values.
struct LocalConfig {
    std::string format = configFormat;
    bool enabled = true;
    std::string mode = modeAutonomousEvolution;
    std::int64_t poll_seconds = 30;
    // 16 * 1,048,576 = 16,777,216 bytes. The shift is done in int before it is widened, so a
    // default of 2048 << 20 or more would need a 64-bit left operand.
    std::int64_t max_source_bytes = 16 << 20;
    std::string user_agent;
    std::string research_model_url;
    // Written like the other members, so any JSON made from the whole record carries this key
    // along; the same holds for the other keys and tokens below.
    std::string research_model_api_key;
    std::string experiment_launcher;
    std::vector<std::string> additional_allowed_domains;
    std::string brave_search_api_key;
    std::string github_token;
    std::string openalex_mailto;
    std::int64_t search_request_delay_ms = 250;
    bool spatial_design_enabled = true;
    std::string openscad_path;
    bool inference_enabled = true;
    std::string inference_backend_url;
    std::string inference_backend_api_key;
    std::string inference_model;
    std::string inference_checkpoint_id;
    std::string inference_model_manifest_sha256;
    std::string inference_adapter_id;
    bool compute_enabled = true;
    std::string compute_launcher;
    std::string compute_runtime_class;
    std::string compute_checkpoint_id;
    std::string compute_manifest_sha256;
    std::int64_t compute_max_concurrent = 1;
    bool compute_bootstrap_auto = true;
    std::string created_at;
    std::string updated_at;

    // omitEmpty goes only to strings and lists whose default is empty, so leaving one out of the
    // file loses nothing. Switches and numbers are written without it: compute_enabled defaults to
    // true, and a false that was left out could not be told from a setting never made.
    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("format", format);
        v("enabled", enabled);
        v("mode", mode);
        v("poll_seconds", poll_seconds);
        v("max_source_bytes", max_source_bytes);
        v("user_agent", user_agent);
        v("research_model_url", research_model_url, omitEmpty);
        v("research_model_api_key", research_model_api_key, omitEmpty);
        v("experiment_launcher", experiment_launcher, omitEmpty);
        v("additional_allowed_domains", additional_allowed_domains, omitEmpty);
        v("brave_search_api_key", brave_search_api_key, omitEmpty);
        v("github_token", github_token, omitEmpty);
        v("openalex_mailto", openalex_mailto, omitEmpty);
        v("search_request_delay_ms", search_request_delay_ms);
        v("spatial_design_enabled", spatial_design_enabled);
        v("openscad_path", openscad_path, omitEmpty);
        v("inference_enabled", inference_enabled);
        v("inference_backend_url", inference_backend_url, omitEmpty);
        v("inference_backend_api_key", inference_backend_api_key, omitEmpty);
        v("inference_model", inference_model, omitEmpty);
        v("inference_checkpoint_id", inference_checkpoint_id, omitEmpty);
        v("inference_model_manifest_sha256", inference_model_manifest_sha256, omitEmpty);
        v("inference_adapter_id", inference_adapter_id, omitEmpty);
        v("compute_enabled", compute_enabled);
        v("compute_launcher", compute_launcher, omitEmpty);
        v("compute_runtime_class", compute_runtime_class, omitEmpty);
        v("compute_checkpoint_id", compute_checkpoint_id, omitEmpty);
        v("compute_manifest_sha256", compute_manifest_sha256, omitEmpty);
        v("compute_max_concurrent", compute_max_concurrent);
        v("compute_bootstrap_auto", compute_bootstrap_auto);
        v("created_at", created_at);
        v("updated_at", updated_at);
    }
};

// Poll times and counters change on every tick and are meant for App::saveSoon, so state.json may
// trail memory by stateWriteInterval or more, and a crash can set them back a little.
struct LocalState {
    // Advanced by App::nextSequence, which reserves 64 numbers per flushed write: 1000 reports
    // cost about 16 such writes. Assigning a lower value elsewhere could hand out a number twice.
    std::uint64_t sequence = 0;
    // Saved with the rest, so a file left behind by a killed process can still say true.
    bool running = false;
    bool paused = false;
    std::string current_project_id;
    std::string current_phase;
    // Empty, and so absent from the file, until first set. Times made by now() have a varying
    // number of fractional digits and must not be ordered as text: "54.1Z" sorts after "54.12Z",
    // because Z ranks above 2.
    std::string last_poll_at;
    std::string last_run_at;
    std::string last_success_at;
    std::string last_error;
    std::int64_t sources_captured = 0;
    std::int64_t evidence_created = 0;
    std::int64_t experiments_run = 0;
    std::int64_t datasets_created = 0;
    bool inference_ready = false;
    // Shares its JSON name with a member of LocalConfig but is a separate value in a separate
    // file; setting one leaves the other as it was. The same goes for compute_runtime_class.
    std::string inference_backend_url;
    std::string inference_backend_model;
    std::string inference_last_poll_at;
    std::string inference_last_error;
    std::int64_t inference_completed_tasks = 0;
    std::int64_t inference_tokens = 0;
    bool compute_ready = false;
    std::string compute_runtime_class;
    std::string compute_last_poll_at;
    std::string compute_last_error;
    std::int64_t compute_completed_tasks = 0;
    std::string compute_group_id;
    std::vector<std::string> compute_assigned_shards;
    std::vector<std::string> compute_loaded_shards;
    bool compute_bootstrap_running = false;
    std::string compute_bootstrap_phase;
    std::string compute_bootstrap_message;
    std::string compute_bootstrap_error;
    std::string compute_bootstrap_updated_at;
    std::string compute_inventory_path;
    std::string compute_tensor_index_path;
    std::string compute_tensor_index_id;
    std::string compute_group_bootstrap_id;

    // The order is fixed because App compares the encoded bytes with those it wrote last: equal
    // state must give equal text, or unchanged files would be rewritten.
    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("sequence", sequence);
        v("running", running);
        v("paused", paused);
        v("current_project_id", current_project_id, omitEmpty);
        v("current_phase", current_phase, omitEmpty);
        v("last_poll_at", last_poll_at, omitEmpty);
        v("last_run_at", last_run_at, omitEmpty);
        v("last_success_at", last_success_at, omitEmpty);
        v("last_error", last_error, omitEmpty);
        v("sources_captured", sources_captured);
        v("evidence_created", evidence_created);
        v("experiments_run", experiments_run);
        v("datasets_created", datasets_created);
        v("inference_ready", inference_ready);
        v("inference_backend_url", inference_backend_url, omitEmpty);
        v("inference_backend_model", inference_backend_model, omitEmpty);
        v("inference_last_poll_at", inference_last_poll_at, omitEmpty);
        v("inference_last_error", inference_last_error, omitEmpty);
        v("inference_completed_tasks", inference_completed_tasks);
        v("inference_tokens", inference_tokens);
        v("compute_ready", compute_ready);
        v("compute_runtime_class", compute_runtime_class, omitEmpty);
        v("compute_last_poll_at", compute_last_poll_at, omitEmpty);
        v("compute_last_error", compute_last_error, omitEmpty);
        v("compute_completed_tasks", compute_completed_tasks);
        v("compute_group_id", compute_group_id, omitEmpty);
        v("compute_assigned_shards", compute_assigned_shards, omitEmpty);
        v("compute_loaded_shards", compute_loaded_shards, omitEmpty);
        v("compute_bootstrap_running", compute_bootstrap_running);
        v("compute_bootstrap_phase", compute_bootstrap_phase, omitEmpty);
        v("compute_bootstrap_message", compute_bootstrap_message, omitEmpty);
        v("compute_bootstrap_error", compute_bootstrap_error, omitEmpty);
        v("compute_bootstrap_updated_at", compute_bootstrap_updated_at, omitEmpty);
        v("compute_inventory_path", compute_inventory_path, omitEmpty);
        v("compute_tensor_index_path", compute_tensor_index_path, omitEmpty);
        v("compute_tensor_index_id", compute_tensor_index_id, omitEmpty);
        v("compute_group_bootstrap_id", compute_group_bootstrap_id, omitEmpty);
    }
};

}  // namespace tessary
