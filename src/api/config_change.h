// The partial configuration change accepted by the local API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app.h"

namespace tessary {

// Every member is optional: absent or null leaves the setting untouched.
struct ConfigChange {
    std::optional<std::string> mode;
    std::optional<bool> inference_enabled;
    std::optional<std::string> inference_backend_url;
    std::optional<std::string> inference_backend_api_key;
    std::optional<std::string> inference_model;
    std::optional<std::string> inference_checkpoint_id;
    std::optional<std::string> inference_model_manifest_sha256;
    std::optional<std::string> inference_adapter_id;
    std::optional<bool> compute_enabled;
    std::optional<std::string> compute_launcher;
    std::optional<std::string> compute_runtime_class;
    std::optional<std::string> compute_checkpoint_id;
    std::optional<std::string> compute_manifest_sha256;
    std::optional<std::int64_t> compute_max_concurrent;
    std::optional<bool> compute_bootstrap_auto;

    template <class V> void fields(V& v) {
        v("mode", mode);
        v("inference_enabled", inference_enabled);
        v("inference_backend_url", inference_backend_url);
        v("inference_backend_api_key", inference_backend_api_key);
        v("inference_model", inference_model);
        v("inference_checkpoint_id", inference_checkpoint_id);
        v("inference_model_manifest_sha256", inference_model_manifest_sha256);
        v("inference_adapter_id", inference_adapter_id);
        v("compute_enabled", compute_enabled);
        v("compute_launcher", compute_launcher);
        v("compute_runtime_class", compute_runtime_class);
        v("compute_checkpoint_id", compute_checkpoint_id);
        v("compute_manifest_sha256", compute_manifest_sha256);
        v("compute_max_concurrent", compute_max_concurrent);
        v("compute_bootstrap_auto", compute_bootstrap_auto);
    }
};

// Reads the change from a request body (at most 1 MiB of it is read).
Result<ConfigChange> decodeConfigChange(std::string_view body);

// Checks every present field, then applies them all under the write lock, sets updated_at and
// saves. A refused field refuses the whole change: nothing is applied.
Status applyConfigChange(App& app, const ConfigChange& change);

}  // namespace tessary
