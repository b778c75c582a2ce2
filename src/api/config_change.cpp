/*
 * Turns the body of a configuration request into a partial change and applies it to the running
 * agent. The caller decodes first, then applies, and either step can refuse with an error. All
 * checks end before the write lock is taken, so the locked part has no way to stop halfway, and a
 * reader holding the lock finds the old settings or the new ones, not a mix.
 */
#include "api/config_change.h"

#include <type_traits>

#include "core/text.h"

namespace tessary {
namespace {

constexpr std::size_t changeBodyLimit = 1u << 20;
// No text setting is longer than this: identifiers, URLs, keys and hashes all fit with room.
constexpr std::size_t settingTextLimit = 4096;

// Collects the name of the first text setting of a change that is over settingTextLimit.
struct OversizedText {
    // Stays empty while no oversized setting was met, which is how applyConfigChange knows it may
    // go on.
    std::string name;
    template <class T>
    void operator()(const char* key, const T& value) {
        // Booleans and integers drop out at compile time, as they have no size(). The length
        // counts before trimming: 4096 bytes pass, 4097 do not.
        if constexpr (std::is_same_v<T, std::optional<std::string>>)
            if (name.empty() && value && value->size() > settingTextLimit) name = key;
    }
};

// Case and outer spaces do not matter, and RESEARCH_ONLY is another spelling of modeResearch, so "
// research_only " gives modeResearch. An unknown mode gives nullopt, which the caller turns into
// an error.
std::optional<std::string> normalisedMode(const std::string& requested) {
    std::string mode = toUpperASCII(trimSpace(requested));
    if (mode == "RESEARCH_ONLY") mode = modeResearch;
    if (mode != modeResearch && mode != modeAutonomousEvolution) return std::nullopt;
    return mode;
}

// A present but blank value clears the setting; only an absent one keeps it.
void setTrimmed(const std::optional<std::string>& from, std::string& to) {
    if (from) to = trimSpace(*from);
}

}  // namespace

Result<ConfigChange> decodeConfigChange(std::string_view body) {
    body = body.substr(0, changeBodyLimit);
    if (trimSpace(body).empty()) return Error("EOF");
    ConfigChange change;
    if (auto s = json::decode(body, change); !s.ok()) return s.error();
    return change;
}

Status applyConfigChange(App& app, const ConfigChange& c) {
    OversizedText oversized;
    const_cast<ConfigChange&>(c).fields(oversized);  // the visitor only reads
    if (!oversized.name.empty())
        return Error(oversized.name + " is longer than " + std::to_string(settingTextLimit) + " bytes");
    std::optional<std::string> mode;
    if (c.mode) {
        mode = normalisedMode(*c.mode);
        if (!mode) return Error("invalid mode");
    }
    if (c.compute_max_concurrent && (*c.compute_max_concurrent < 1 || *c.compute_max_concurrent > 8))
        return Error("compute_max_concurrent must be 1..8");
    {
        std::unique_lock lock(app.mu);
        LocalConfig& config = app.config;
        if (mode) config.mode = *mode;
        if (c.inference_enabled) config.inference_enabled = *c.inference_enabled;
        setTrimmed(c.inference_backend_url, config.inference_backend_url);
        // The status document shows a stored key as CONFIGURED, so a client that sends back what
        // it read keeps the real key. An empty value still clears it.
        if (c.inference_backend_api_key && *c.inference_backend_api_key != "CONFIGURED")
            config.inference_backend_api_key = trimSpace(*c.inference_backend_api_key);
        setTrimmed(c.inference_model, config.inference_model);
        setTrimmed(c.inference_checkpoint_id, config.inference_checkpoint_id);
        if (c.inference_model_manifest_sha256)
            config.inference_model_manifest_sha256 = toLowerASCII(trimSpace(*c.inference_model_manifest_sha256));
        setTrimmed(c.inference_adapter_id, config.inference_adapter_id);
        if (c.compute_enabled) config.compute_enabled = *c.compute_enabled;
        setTrimmed(c.compute_launcher, config.compute_launcher);
        if (c.compute_runtime_class) config.compute_runtime_class = toUpperASCII(trimSpace(*c.compute_runtime_class));
        setTrimmed(c.compute_checkpoint_id, config.compute_checkpoint_id);
        if (c.compute_manifest_sha256) config.compute_manifest_sha256 = toLowerASCII(trimSpace(*c.compute_manifest_sha256));
        if (c.compute_max_concurrent) config.compute_max_concurrent = *c.compute_max_concurrent;
        if (c.compute_bootstrap_auto) config.compute_bootstrap_auto = *c.compute_bootstrap_auto;
        config.updated_at = now();
    }
    (void)app.save();
    return {};
}

}  // namespace tessary
