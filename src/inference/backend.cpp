/*
 * Finds the chat server for inference tasks by asking candidates for their model lists. The probe
 * copies its settings from app.config under a shared lock, sends its requests with that lock
 * released, and takes the exclusive lock only to store what it found. Each chat URL it tries is
 * first turned into a model-list URL; one that cannot be turned is recorded as a failure and not
 * contacted. The first success ends the probe, so the collected failure texts are returned only
 * when no candidate succeeds.
 */
#include "inference/backend.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/text.h"
#include "core/url.h"
#include "json/record.h"

namespace tessary {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void removeSuffix(std::string& s, std::string_view suffix) {
    if (endsWith(s, suffix)) s.resize(s.size() - suffix.size());
}

// ---- model lists ----

struct ModelEntry {
    std::string id;
    template <class V> void fields(V& v) { v("id", id); }
};

struct ModelList {
    std::vector<ModelEntry> data;
    template <class V> void fields(V& v) { v("data", data); }
};

// The first advertised model, trimmed; empty when the answer names none.
std::string firstModel(const std::string& body) {
    ModelList list;
    (void)json::decode(body, list);  // members of the wrong type only leave their fields empty
    // Only the first entry counts: if its id is blank the result is empty, even when later entries
    // carry one.
    return list.data.empty() ? std::string() : trimSpace(list.data.front().id);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Whether the model list beside a chat path is the list of the server the path names: no "/"
// written as an escape, no "\" in any spelling, and, past one trailing "/", no empty, "." or
// ".." segment that a server or a proxy might fold into another path.
bool isPlainChatPath(const URL& url) {
    // An escaped "/" has to be sought in rawPath, because once decoded it looks like a separator;
    // lower-casing lets one search find both "%2F" and "%2f". The backslash is sought in the
    // decoded path, where "\" and "%5C" look the same.
    if (toLowerASCII(url.rawPath).find("%2f") != std::string::npos || url.path.find('\\') != std::string::npos)
        return false;
    std::string_view path = url.path;
    // Just one "/" is forgiven: "/v1/" is checked as "/v1", while "/v1//" becomes "/v1/" and fails
    // on the empty segment after its last "/".
    if (path.ends_with('/')) path.remove_suffix(1);
    while (!path.empty()) {
        path.remove_prefix(1);  // the "/" before the segment
        std::string_view segment = path.substr(0, path.find('/'));
        if (segment.empty() || segment == "." || segment == "..") return false;
        path.remove_prefix(segment.size());
    }
    return true;
}

}  // namespace

Result<std::string> modelsURL(std::string_view url) {
    auto parsed = parseURL(trimSpace(url));
    if (!parsed) return Error("invalid URL");
    if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->hostname().empty())
        return Error("not an absolute http or https URL with a host");
    if (!isPlainChatPath(*parsed))
        return Error("path is not plain: an escaped \"/\", a \"\\\", or an empty, \".\" or \"..\" segment");
    std::string path = parsed->path;
    removeSuffix(path, "/");
    // The longer suffix must go first. "/v1/chat/completions" becomes "/v1" and then "/v1/models";
    // removing "/completions" first would leave "/v1/chat" and ask for "/v1/chat/models".
    removeSuffix(path, "/chat/completions");
    removeSuffix(path, "/completions");
    removeSuffix(path, "/");
    parsed->path = path + "/models";
    parsed->hasQuery = false;  // the model list takes no query
    return parsed->text();
}

InferenceProbeResult probeInferenceBackend(App& app, const Context& ctx) {
    bool enabled;
    std::string configuredURL, configuredModel, apiKey;
    {
        std::shared_lock lock(app.mu);
        enabled = app.config.inference_enabled;
        configuredURL = trimSpace(app.config.inference_backend_url);
        configuredModel = trimSpace(app.config.inference_model);
        apiKey = trimSpace(app.config.inference_backend_api_key);
    }
    InferenceProbeResult result;
    if (!enabled) {
        result.error = "inference worker disabled";
        return result;
    }

    std::vector<std::string> candidates;
    auto addCandidate = [&](const std::string& url) {
        if (!url.empty() && std::find(candidates.begin(), candidates.end(), url) == candidates.end())
            candidates.push_back(url);
    };
    addCandidate(configuredURL);
    for (const auto& url : app.endpoints.inferenceProbes) addCandidate(url);

    std::vector<std::string> failures;
    for (const auto& candidate : candidates) {
        auto listURL = modelsURL(candidate);
        if (!listURL.ok()) {
            failures.push_back(candidate + ": " + listURL.error().message());
            continue;
        }
        HttpRequest request;
        request.url = *listURL;
        request.maxBodyBytes = modelListLimit;
        request.context = &ctx;
        // Lets a read that breaks off after the status line come back as a response with readError
        // set, so the failure text below can still name the status.
        request.keepStatusOnReadError = true;
        if (!apiKey.empty() && candidate == configuredURL)
            request.headers.emplace_back("Authorization", "Bearer " + apiKey);
        auto response = app.client->send(request);
        if (!response.ok()) {
            failures.push_back(candidate + ": " + response.error().message());
            continue;
        }
        if (!response->readError.empty() || response->status < 200 || response->status > 299) {
            failures.push_back(candidate + ": HTTP " + std::to_string(response->status));
            continue;
        }
        std::string model = configuredModel.empty() ? firstModel(response->body) : configuredModel;
        if (model.empty()) {
            failures.push_back(candidate + ": no model advertised");
            continue;
        }
        if (configuredURL.empty() || configuredModel.empty()) {
            {
                std::unique_lock lock(app.mu);
                // Both fields are tested again under the exclusive lock, because the configuration
                // may have changed while the request was under way. A value set in the meantime is
                // kept, though this probe still returns the server and model it found itself.
                if (trimSpace(app.config.inference_backend_url).empty()) app.config.inference_backend_url = candidate;
                if (trimSpace(app.config.inference_model).empty()) app.config.inference_model = model;
                app.config.updated_at = now();
            }
            (void)app.save();  // the server found still serves this tick
        }
        result.ready = true;
        result.backendURL = candidate;
        result.backendModel = model;
        return result;
    }
    result.error = join(failures, "; ");
    return result;
}

}  // namespace tessary
