/*
 * Builds the service addresses by starting from the defaults in Endpoints and replacing those
 * whose environment variables hold a usable value.
 */
#include "core/endpoints.h"

#include "core/text.h"

namespace tessary {
namespace {

// Leaves base untouched when nothing remains after trimming: "host/api//" becomes "host/api", but
// "/" alone keeps the default.
void override(const Environment& env, const char* variable, std::string& base) {
    std::string v = trimSpace(env(variable));
    while (!v.empty() && v.back() == '/') v.pop_back();
    if (!v.empty()) base = v;
}

}  // namespace

Endpoints endpointsFrom(const Environment& env) {
    Endpoints e;
    override(env, "ZELK_TESSARY_ENDPOINT_BRAVE_WEB", e.braveWeb);
    override(env, "ZELK_TESSARY_ENDPOINT_GITHUB", e.github);
    override(env, "ZELK_TESSARY_ENDPOINT_CROSSREF", e.crossref);
    override(env, "ZELK_TESSARY_ENDPOINT_ARXIV", e.arxiv);
    override(env, "ZELK_TESSARY_ENDPOINT_OPENALEX", e.openalex);
    override(env, "ZELK_TESSARY_ENDPOINT_DOI", e.doi);
    override(env, "ZELK_TESSARY_ENDPOINT_COMPANION", e.companion);
    std::string probes = env("ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES");
    if (!trimSpace(probes).empty()) {
        // The given list replaces the default probes instead of adding to them.
        e.inferenceProbes.clear();
        std::size_t start = 0;
        // With "a,,b" start goes 0, 2, 3, 5: the blank entry is skipped, and the last one ends at
        // size 4, which puts start past the end.
        while (start <= probes.size()) {
            std::size_t comma = probes.find(',', start);
            if (comma == std::string::npos) comma = probes.size();
            std::string url = trimSpace(std::string_view(probes).substr(start, comma - start));
            if (!url.empty()) e.inferenceProbes.push_back(url);
            start = comma + 1;
        }
    }
    return e;
}

}  // namespace tessary
