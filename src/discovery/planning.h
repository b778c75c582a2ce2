// Source discovery: turns a research project into a ranked list of source candidates by
// planning search queries, asking the search providers under the project's budget, adding the
// project's seed URLs, merging duplicates and ranking what is left. A discovery keeps no state
// between calls and issues its searches one after another.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app.h"
#include "core/project.h"
#include "discovery/candidate.h"
#include "discovery/provider.h"
#include "platform/context.h"

namespace tessary {

// The record of one discovery.
struct SourceDiscoveryPlan {
    std::string project_id;
    std::vector<std::string> queries;     // after merging and capping, in planning order
    std::vector<std::string> providers;   // the available providers, in provider order
    std::int64_t candidate_count = 0;     // candidates returned after ranking and capping
    std::map<std::string, std::int64_t> provider_results;  // results of successful searches, per provider
    std::string created_at;

    template <class V> void fields(V& v) {
        v("project_id", project_id);
        v("queries", queries);
        v("providers", providers);
        v("candidate_count", candidate_count);
        v("provider_results", provider_results);
        v("created_at", created_at);
    }
};

struct SourceDiscovery {
    std::vector<SourceCandidate> candidates;  // ranked, best first
    SourceDiscoveryPlan plan;
};

// The most candidates one discovery gathers, search results and seeds together, before merging
// and ranking; later ones are dropped. Searches within the largest budget return at most 2000
// (20 queries, 5 providers, 20 results each), so the bound leaves room for seeds and only holds
// back a provider that ignores its limit or a project with a huge seed list.
inline constexpr std::size_t maxPooledCandidates = 4000;

// The project's budget with defaults and bounds applied.
struct DiscoveryBudget {
    int maxSearchQueries = 8;             // 1..20, 8 when unset
    int maxResultsPerQuery = 6;           // 1..20, 6 when unset
    std::int64_t maxCandidates = 80;      // 1..500, 80 when unset
    std::int64_t maxSearchRequests = 0;   // as set; when unset, queries × available providers
};
DiscoveryBudget discoveryBudget(const ResearchBudget& budget, std::size_t availableProviders);

// Runs one discovery for project with the five standard providers (searchProviders()). Reads
// app.config without the lock. ctx bounds every request and the pacing waits between
// successful searches (search_request_delay_ms); when it ends during a wait the result is the
// context's error. Fails with "no search providers are available" when none is available.
// Failing searches are logged (logSearchProviderError) and count against the request budget.
Result<SourceDiscovery> discoverSources(const Context& ctx, const App& app, const ResearchProject& project);
// The same with the given providers, asked in the order given.
Result<SourceDiscovery> discoverSources(const Context& ctx, const App& app, const ResearchProject& project,
                                        const std::vector<std::unique_ptr<searchProvider>>& providers);

// The fixed queries of a project: name with objective, documentation, paper, implementation,
// review and benchmark searches, three design searches for a spatial project, then its
// questions; merged by mergeQueries.
std::vector<std::string> deterministicQueries(const ResearchProject& project);

// Extra queries suggested by the research model service (research_model_url); empty when the
// service is off or on any failure, which is never reported. Bound to ctx.
std::vector<std::string> modelExpandedQueries(const Context& ctx, const App& app, const ResearchProject& project);

// Each entry trimmed; blank entries and entries equal to an earlier one ignoring letter case
// are dropped; the first form and position are kept.
std::vector<std::string> mergeQueries(const std::vector<std::string>& queries);

// trust_score × 0.55 + relevance × 0.45.
double candidateScore(const SourceCandidate& c);

// Sets each candidate's canonical_url (dropping those whose URL is blank), merges candidates
// with the same canonical URL or the same title (white space collapsed, letter case ignored),
// keeping the first of the best-scoring ones, sorts by score (ties by canonical_url in byte
// order), keeps the first limit entries when limit is above 0 and numbers rank from 1.
std::vector<SourceCandidate> dedupeAndRankCandidates(std::vector<SourceCandidate> candidates, std::int64_t limit);

// Writes "search provider <provider> query <query double-quoted, backslash escapes>: <error>"
// and a line feed to standard output.
void logSearchProviderError(std::string_view provider, std::string_view query, const Error& error);

// query double-quoted with backslash escapes for quotes, backslashes, control characters,
// invalid UTF-8 bytes and the invisible Unicode spaces and format characters.
std::string quoteForLog(std::string_view query);

}  // namespace tessary
