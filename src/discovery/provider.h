// Search providers: each turns one query into source candidates from one public search
// service. Providers hold no state; Search may be called from any thread, but discovery calls
// them one at a time. Every answer is untrusted input: a malformed or oversized answer is that
// search's error, a missing or odd member leaves the matching candidate field empty.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app.h"
#include "core/text.h"
#include "discovery/candidate.h"
#include "json/parse.h"
#include "json/record.h"
#include "platform/context.h"
#include "platform/http_client.h"

namespace tessary {

// Answers are read through this allowance; anything beyond is cut off.
inline constexpr std::size_t searchAnswerLimit = 16u << 20;
// An answer outside 200 to 299 is read only this far: its error text keeps far less of it.
inline constexpr std::size_t searchErrorAnswerLimit = 64u << 10;

class searchProvider {
public:
    virtual ~searchProvider() = default;
    // Whether the provider can be used with this configuration.
    virtual bool Available(const LocalConfig& config) const = 0;
    virtual std::string Name() const = 0;
    // One request to the service at its endpoint in app.endpoints, bound to ctx, through
    // app.client; reads app.config without the lock. The candidates come in answer order with
    // provider, query, rank (1-based), url, canonical_url, title, snippet, source_type,
    // published_at, license, license_status, trust_score and relevance set; project_id empty.
    virtual Result<std::vector<SourceCandidate>> Search(const Context& ctx, const App& app, const std::string& query,
                                                        int limit) const = 0;
};

// BRAVE_WEB: web search; available when a Brave Search key is set.
class braveProvider final : public searchProvider {
public:
    bool Available(const LocalConfig& config) const override;
    std::string Name() const override { return "BRAVE_WEB"; }
    Result<std::vector<SourceCandidate>> Search(const Context& ctx, const App& app, const std::string& query,
                                                int limit) const override;
};

// GITHUB: repository search, sorted by stars; sends the token when one is set.
class githubProvider final : public searchProvider {
public:
    bool Available(const LocalConfig&) const override { return true; }
    std::string Name() const override { return "GITHUB"; }
    Result<std::vector<SourceCandidate>> Search(const Context& ctx, const App& app, const std::string& query,
                                                int limit) const override;
};

// CROSSREF: scholarly works.
class crossrefProvider final : public searchProvider {
public:
    bool Available(const LocalConfig&) const override { return true; }
    std::string Name() const override { return "CROSSREF"; }
    Result<std::vector<SourceCandidate>> Search(const Context& ctx, const App& app, const std::string& query,
                                                int limit) const override;
};

// ARXIV: preprints, answered as an Atom feed.
class arxivProvider final : public searchProvider {
public:
    bool Available(const LocalConfig&) const override { return true; }
    std::string Name() const override { return "ARXIV"; }
    Result<std::vector<SourceCandidate>> Search(const Context& ctx, const App& app, const std::string& query,
                                                int limit) const override;
};

// OPENALEX: scholarly works; adds the contact address when one is configured.
class openAlexProvider final : public searchProvider {
public:
    bool Available(const LocalConfig&) const override { return true; }
    std::string Name() const override { return "OPENALEX"; }
    Result<std::vector<SourceCandidate>> Search(const Context& ctx, const App& app, const std::string& query,
                                                int limit) const override;
};

// The five providers in the fixed discovery order: BRAVE_WEB, GITHUB, CROSSREF, ARXIV, OPENALEX.
std::vector<std::unique_ptr<searchProvider>> searchProviders();

// Sends one request bound to ctx with the headers whose value is not blank, reads at most
// searchAnswerLimit bytes and returns the answer's body for a 2xx status. Any other status is
// the error "search provider HTTP <status>: <body, trimmed>" (of its first searchErrorAnswerLimit
// bytes); transport errors pass through.
Result<std::string> searchHTTPBody(const Context& ctx, const HttpClient& client, const std::string& method,
                                   const std::string& url, const HttpHeaders& headers);

// searchHTTPBody, then the body's first JSON value read into destination by the lenient record
// rules; a syntax error or a member of the wrong type is the result. The result list (at
// resultsPath) keeps its first limit entries while it is read, so an answer of millions of
// entries costs no more memory than the results asked for.
template <class T>
Status searchHTTPJSON(const Context& ctx, const HttpClient& client, const std::string& method, const std::string& url,
                      const HttpHeaders& headers, std::initializer_list<std::string_view> resultsPath, int limit,
                      T& destination) {
    auto body = searchHTTPBody(ctx, client, method, url, headers);
    if (!body.ok()) return body.error();
    auto answer = json::parseKeepingFirst(*body, resultsPath, static_cast<std::size_t>(std::max(limit, 0)));
    if (!answer.ok()) return answer.error().wrap("decode search answer");
    if (auto s = json::bind(answer->value, destination); !s.ok()) return s.error().wrap("decode search answer");
    return {};
}

// Fills the fields every provider sets the same way: provider, query, rank, canonical_url,
// status, trust_score and relevance, from the candidate's url, title and snippet.
void finishCandidate(SourceCandidate& c, const std::string& provider, const std::string& query, std::int64_t rank);

}  // namespace tessary
