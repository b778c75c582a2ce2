// The addresses of the outside services the agent calls on its own, with their defaults. Each
// can be moved by an environment variable (for mirrors and tests): a base URL to which the
// request's path is appended, or for the inference probes a comma-separated list of URLs.
#pragma once

#include <string>
#include <vector>

#include "platform/environment.h"

namespace tessary {

struct Endpoints {
    std::string braveWeb = "https://api.search.brave.com";     // ZELK_TESSARY_ENDPOINT_BRAVE_WEB
    std::string github = "https://api.github.com";             // ZELK_TESSARY_ENDPOINT_GITHUB
    std::string crossref = "https://api.crossref.org";         // ZELK_TESSARY_ENDPOINT_CROSSREF
    std::string arxiv = "https://export.arxiv.org";            // ZELK_TESSARY_ENDPOINT_ARXIV
    std::string openalex = "https://api.openalex.org";         // ZELK_TESSARY_ENDPOINT_OPENALEX
    std::string doi = "https://doi.org";                       // ZELK_TESSARY_ENDPOINT_DOI
    std::string companion = "http://127.0.0.1:8791";           // ZELK_TESSARY_ENDPOINT_COMPANION
    // The local chat-completions servers tried when none is configured, in order.
    std::vector<std::string> inferenceProbes = {               // ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES
        "http://127.0.0.1:11434/v1/chat/completions",
        "http://127.0.0.1:1234/v1/chat/completions",
        "http://127.0.0.1:8000/v1/chat/completions",
    };
};

// The defaults, with every variable that is set to a non-blank value in their place (trailing
// slashes of base URLs removed; blank entries of the probe list dropped).
Endpoints endpointsFrom(const Environment& env);

}  // namespace tessary
