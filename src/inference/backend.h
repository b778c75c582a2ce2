// Finding the local OpenAI-compatible chat-completions server that inference tasks go to.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app.h"
#include "platform/context.h"

namespace tessary {

inline constexpr std::size_t modelListLimit = 2u << 20;  // bytes of a model list that are read

// The outcome of one probe. Not ready: backendURL and backendModel are empty and error says
// why; ready: error is empty.
struct InferenceProbeResult {
    bool ready = false;
    std::string backendURL;    // the chat-completions URL of the chosen server
    std::string backendModel;  // the model every forwarded request names
    std::string error;
};

// The model-list URL of a server given by its chat-completions URL: the path loses a trailing
// "/", then "/chat/completions", then "/completions", then a trailing "/", and gains "/models";
// the query is dropped, everything else kept. An error when url is not an absolute http or https
// URL with a host, or when its path is not plain: a "/" written "%2F", a "\" written as it is or
// as "%5C", or, past one trailing "/", an empty, "." or ".." segment ("/a//b", "/a/../b",
// "/a/%2E%2E/b"), any of which could make the model list another path than the one beside
// the chat URL.
Result<std::string> modelsURL(std::string_view url);

// Tries the configured inference_backend_url, then app.endpoints.inferenceProbes (a URL given
// twice is tried once, at its first place), and picks the first server whose model list answers
// with a success status: with the configured inference_model when there is one (the list is
// then not read), otherwise with the first model the list names. The configured API key goes
// only to the configured URL. When the configuration lacked a server or a model, the ones found
// are stored in it and saved. Every candidate shares ctx, so its deadline bounds the whole
// probe. Failures come back in the result's error, one entry per candidate joined by "; ".
// Takes app.mu only for short reads and the write-back; safe beside the agent's other tasks.
InferenceProbeResult probeInferenceBackend(App& app, const Context& ctx);

}  // namespace tessary
