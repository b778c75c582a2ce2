/*
 * Supplies what the search providers share: the standard provider list, a size-limited HTTP
 * exchange and the step that completes a candidate. Providers fill in the result's own data first
 * and call finishCandidate afterwards.
 */
#include "discovery/provider.h"

namespace tessary {

// The order matters: a tight request budget reaches the first providers alone, and equal scores in
// a merge keep the earlier result.
std::vector<std::unique_ptr<searchProvider>> searchProviders() {
    std::vector<std::unique_ptr<searchProvider>> providers;
    providers.push_back(std::make_unique<braveProvider>());
    providers.push_back(std::make_unique<githubProvider>());
    providers.push_back(std::make_unique<crossrefProvider>());
    providers.push_back(std::make_unique<arxivProvider>());
    providers.push_back(std::make_unique<openAlexProvider>());
    return providers;
}

Result<std::string> searchHTTPBody(const Context& ctx, const HttpClient& client, const std::string& method,
                                   const std::string& url, const HttpHeaders& headers) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.context = &ctx;
    request.maxBodyBytes = searchAnswerLimit;
    request.maxErrorBodyBytes = searchErrorAnswerLimit;
    // Blank values are left out, so an unset setting sends no empty header.
    for (const auto& [name, value] : headers)
        if (!trimSpace(value).empty()) request.headers.emplace_back(name, value);
    auto response = client.send(request);
    if (!response.ok()) return response.error();
    // The error carries the status and a bounded, trimmed piece of the body.
    if (response->status < 200 || response->status > 299)
        return Error("search provider HTTP " + std::to_string(response->status) + ": " +
                     boundedPeerText(trimSpaceView(response->body)));
    return std::move(response->body);
}

void finishCandidate(SourceCandidate& c, const std::string& provider, const std::string& query, std::int64_t rank) {
    c.provider = provider;
    c.query = query;
    c.rank = rank;
    // Reads url, title and snippet, so those must be set before the call; source type and licence
    // stay the provider's task.
    c.canonical_url = canonicalCandidateURL(c.url);
    c.status = "DISCOVERED";
    c.trust_score = candidateTrust(c.url, provider);
    c.relevance = lexicalRelevance(query, c.title, c.snippet);
}

}  // namespace tessary
