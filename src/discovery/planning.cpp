/*
 * Plans the queries of a research project, runs them against the search providers and reduces the
 * results to a ranked list. discoverSources drives it: fixed and model-suggested queries are
 * merged and capped, searches fill a pool until the request budget is spent, and seed URLs join at
 * the end. dedupeAndRankCandidates then works on indices into that pool, first choosing a winner
 * per merge group, then ordering the winners, and moves out just the candidates it keeps. Provider
 * and model failures do not stop a discovery, but a context that ends during a pacing wait does.
 */
#include "discovery/planning.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/text.h"
#include "discovery/spatial_objective.h"
#include "discovery/unicode_text.h"
#include "json/canon.h"
#include "core/model_service.h"
#include "platform/log.h"

namespace tessary {
namespace {

struct QueryAnswer {
    std::vector<std::string> queries;
    template <class V> void fields(V& v) { v("queries", queries); }
};

using GroupIndex = std::unordered_map<std::string_view, std::size_t>;  // key → merge group

// Sets each candidate's canonical_url and returns, per merge group in order of first arrival,
// the index of the group's winner.
std::vector<std::size_t> mergeGroupWinners(std::vector<SourceCandidate>& candidates) {
    // The keys view the canonical URLs and title keys, which stay in place.
    std::vector<std::string> titleKeys(candidates.size());
    std::vector<std::size_t> winners;
    winners.reserve(candidates.size());
    GroupIndex groupOfURL, groupOfTitle;
    groupOfURL.reserve(candidates.size());
    groupOfTitle.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        SourceCandidate& c = candidates[i];
        c.canonical_url = canonicalCandidateURL(c.url);
        // A blank URL joins no group, so the candidate never reaches the result.
        if (c.canonical_url.empty()) continue;
        // The key is stored in titleKeys, not in a local, because the map holds a view of it that
        // must outlive this pass of the loop.
        const std::string& titleKey = titleKeys[i] = lowerWords(c.title);
        std::size_t group;
        if (auto byTitle = groupOfTitle.find(titleKey); byTitle != groupOfTitle.end()) {  // empty keys are never stored
            group = byTitle->second;
        } else {
            // winners.size() is the number the next group will get. With two groups present, a new
            // URL maps to 2 and the push below makes winners[2] this candidate; a known URL keeps
            // its old number.
            auto [byURL, added] = groupOfURL.try_emplace(c.canonical_url, winners.size());
            group = byURL->second;
            if (added) winners.push_back(i);
        }
        // A candidate that just opened its group is already the winner. Another must score
        // strictly higher, so on a tie the earlier one stays.
        if (winners[group] != i) {
            if (!(candidateScore(c) > candidateScore(candidates[winners[group]]))) continue;
            winners[group] = i;
        }
        // Reached just by a candidate that opened or won its group, so the title of a losing
        // candidate is not recorded.
        if (!titleKey.empty()) groupOfTitle[titleKey] = group;
    }
    return winners;
}

// The first count winners best first: by score, ties by canonical URL, then in group order.
std::vector<std::size_t> bestWinners(const std::vector<SourceCandidate>& candidates,
                                     const std::vector<std::size_t>& winners, std::size_t count) {
    // Keeps the score so that it is not recomputed at each comparison. The URL is a view, so the
    // candidates must stay unmoved until sorting is done.
    struct Entry {
        double score;
        std::string_view canonicalURL;
        std::size_t group;
    };
    std::vector<Entry> entries;
    entries.reserve(winners.size());
    for (std::size_t group = 0; group < winners.size(); ++group) {
        const SourceCandidate& c = candidates[winners[group]];
        entries.push_back({candidateScore(c), c.canonical_url, group});
    }
    // count must not exceed the number of winners, or the middle iterator would pass the end; the
    // caller takes the minimum of both. Entries after count stay in no particular order.
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end(),
                      [](const Entry& a, const Entry& b) {
                          if (a.score != b.score) return a.score > b.score;
                          if (a.canonicalURL != b.canonicalURL) return a.canonicalURL < b.canonicalURL;
                          // partial_sort is not stable, so the group number settles full ties and
                          // keeps the result repeatable.
                          return a.group < b.group;
                      });
    std::vector<std::size_t> best(count);
    for (std::size_t i = 0; i < count; ++i) best[i] = winners[entries[i].group];
    return best;
}

// Seeds bypass finishCandidate because they have no query to be matched against. Relevance is
// fixed at 1.0, so a seed on an ordinary host scores 0.65 × 0.55 + 0.45 = 0.8075, ahead of a
// search result with trust 0.9 and relevance 0.5, which scores 0.72.
SourceCandidate seedCandidate(const std::string& projectID, const std::string& seed) {
    SourceCandidate c;
    c.project_id = projectID;
    c.provider = "ADMIN_SEED";
    c.query = "admin seed";
    c.rank = 0;
    c.url = seed;
    c.title = seed;
    c.canonical_url = canonicalCandidateURL(seed);
    // A seed that does not parse is classified from an empty URL, which has no host to match and
    // so gives "WEB".
    c.source_type = sourceType(parseURL(seed).value_or(URL{}), "");
    c.license = "UNKNOWN";
    c.license_status = "UNKNOWN";
    c.trust_score = candidateTrust(seed, "ADMIN_SEED");
    c.relevance = 1.0;
    c.status = "DISCOVERED";
    return c;
}

}  // namespace

DiscoveryBudget discoveryBudget(const ResearchBudget& budget, std::size_t availableProviders) {
    DiscoveryBudget b;
    // Values below 1 leave the default in place: 0 gives 8 queries, while 50 gives 20. The cap is
    // applied in 64 bits, before the cast to int, so a huge setting cannot wrap.
    if (budget.max_search_queries >= 1) b.maxSearchQueries = static_cast<int>(std::min<std::int64_t>(budget.max_search_queries, 20));
    if (budget.max_results_per_query >= 1)
        b.maxResultsPerQuery = static_cast<int>(std::min<std::int64_t>(budget.max_results_per_query, 20));
    if (budget.max_discovered_candidates >= 1) b.maxCandidates = std::min<std::int64_t>(budget.max_discovered_candidates, 500);
    // This needs the final query cap, so it comes last. Unset with 8 queries and 5 providers gives
    // 40 requests; an explicit value is taken without an upper bound.
    b.maxSearchRequests = budget.max_search_requests >= 1
                              ? budget.max_search_requests
                              : static_cast<std::int64_t>(b.maxSearchQueries) * static_cast<std::int64_t>(availableProviders);
    return b;
}

Result<SourceDiscovery> discoverSources(const Context& ctx, const App& app, const ResearchProject& project) {
    return discoverSources(ctx, app, project, searchProviders());
}

Result<SourceDiscovery> discoverSources(const Context& ctx, const App& app, const ResearchProject& project,
                                        const std::vector<std::unique_ptr<searchProvider>>& providers) {
    std::vector<std::string> planned = deterministicQueries(project);
    for (auto& q : modelExpandedQueries(ctx, app, project)) planned.push_back(std::move(q));
    // Merged again because the model may repeat a fixed query. Fixed queries come first, so the
    // first form kept is theirs.
    std::vector<std::string> queries = mergeQueries(planned);

    std::vector<const searchProvider*> available;
    for (const auto& p : providers)
        if (p->Available(app.config)) available.push_back(p.get());
    if (available.empty()) return Error("no search providers are available");

    DiscoveryBudget budget = discoveryBudget(project.budget, available.size());
    // The cut falls on the end of the list. Six fixed searches and three distinct questions
    // already make nine, so with a cap of 8 the last question and the model's suggestions are
    // dropped.
    if (queries.size() > static_cast<std::size_t>(budget.maxSearchQueries)) queries.resize(budget.maxSearchQueries);

    SourceDiscoveryPlan plan;
    plan.project_id = project.id;
    plan.queries = queries;
    for (const auto* p : available) plan.providers.push_back(p->Name());

    std::vector<SourceCandidate> pool;
    std::int64_t issued = 0;
    const auto delay = std::chrono::milliseconds(app.config.search_request_delay_ms);
    for (const auto& query : queries) {
        // The limit is tested here and again per provider, since it can run out in the middle of a
        // query. With 7 requests and 5 providers, the second query reaches two providers and this
        // test then ends the loop.
        if (issued >= budget.maxSearchRequests) break;
        for (const auto* provider : available) {
            if (issued >= budget.maxSearchRequests) break;
            ++issued;
            std::string name = provider->Name();
            auto results = provider->Search(ctx, app, query, budget.maxResultsPerQuery);
            if (!results.ok()) {
                logSearchProviderError(name, query, results.error());
                continue;
            }
            // Counted before the pool bound applies, so results dropped below are included. A
            // provider without a successful search gets no entry.
            plan.provider_results[name] += static_cast<std::int64_t>(results->size());
            for (auto& c : *results) {
                if (pool.size() == maxPooledCandidates) break;
                // finishCandidate does not know the project, so its id is filled in here.
                c.project_id = project.id;
                pool.push_back(std::move(c));
            }
            if (delay.count() > 0 && !ctx.sleepFor(delay)) return *ctx.err();
        }
    }

    // Seeds come after the search results, so a seed for a page already found replaces it just
    // when its score is strictly higher.
    for (const auto& entry : project.seed_urls) {
        std::string seed = trimSpace(entry);
        if (!seed.empty() && pool.size() < maxPooledCandidates) pool.push_back(seedCandidate(project.id, seed));
    }

    SourceDiscovery out;
    out.candidates = dedupeAndRankCandidates(std::move(pool), budget.maxCandidates);
    plan.candidate_count = static_cast<std::int64_t>(out.candidates.size());
    plan.created_at = now();
    out.plan = std::move(plan);
    return out;
}

std::vector<std::string> deterministicQueries(const ResearchProject& project) {
    const std::string& name = project.name;
    const std::string& objective = project.objective;
    std::vector<std::string> queries = {
        trimSpace(name + " " + objective),
        name + " official documentation",
        name + " research paper",
        name + " GitHub implementation",
        objective + " systematic review",
        objective + " benchmark experiment",
    };
    if (isSpatialObjective(project)) {
        queries.push_back(name + " parametric CAD design");
        queries.push_back(objective + " mechanism design manufacturability");
        queries.push_back(objective + " OpenSCAD FreeCAD Blender prototype");
    }
    // Questions go last, which makes them the first of these queries to fall to the query cap.
    for (const auto& q : project.questions) queries.push_back(q);
    return mergeQueries(queries);
}

std::vector<std::string> modelExpandedQueries(const Context& ctx, const App& app, const ResearchProject& project) {
    if (trimSpace(app.config.research_model_url).empty()) return {};
    json::Value questions;  // null when the project has none
    if (!project.questions.empty()) {
        json::Array list;
        for (const auto& q : project.questions) list.emplace_back(q);
        questions = json::Value(std::move(list));
    }
    // The limit of 12 is merely a request to the model. A longer list is not cut here;
    // discoverSources applies the real cap after merging.
    json::Value request = json::Value::fromMap({
        {"project", json::Value::fromMap({
                        {"name", project.name},
                        {"objective", project.objective},
                        {"project_kind", project.project_kind},
                        {"questions", questions},
                    })},
        {"required_output", json::Value::fromMap({
                                {"max_queries", json::Value::number("12")},
                                {"queries", "array of concise web, paper, code and official-source searches"},
                            })},
        {"schema", "ZELK_SOURCE_DISCOVERY_QUERY_REQUEST_V1"},
    });
    std::string body;
    canon::writeGeneric(body, request);

    auto answer = askResearchModel(*app.client, app.config, body, ctx, queryExpansionAnswer);
    // Two cases end here: the call failed, or it succeeded without an answer.
    if (!answer.ok() || !*answer) return {};
    QueryAnswer decoded;
    auto value = json::parse(**answer);
    if (!value.ok() || !value->isObject()) return {};
    // A binding error discards the whole answer, including queries already decoded.
    if (!json::bind(*value, decoded).ok()) return {};
    return decoded.queries;
}

std::vector<std::string> mergeQueries(const std::vector<std::string>& queries) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& q : queries) {
        std::string trimmed = trimSpace(q);
        if (trimmed.empty()) continue;
        // The lower-cased form serves as the key alone: " LLM " followed by "llm" yields the
        // single entry "LLM".
        if (!seen.insert(lowerUnicode(trimmed)).second) continue;
        out.push_back(std::move(trimmed));
    }
    return out;
}

// The weights add up to 1, so trust and relevance within 0..1 give a score within 0..1.
double candidateScore(const SourceCandidate& c) { return c.trust_score * 0.55 + c.relevance * 0.45; }

std::vector<SourceCandidate> dedupeAndRankCandidates(std::vector<SourceCandidate> candidates, std::int64_t limit) {
    std::vector<std::size_t> winners = mergeGroupWinners(candidates);
    // A limit of 0 or less keeps every winner.
    std::size_t kept = limit > 0 ? std::min(winners.size(), static_cast<std::size_t>(limit)) : winners.size();
    std::vector<std::size_t> best = bestWinners(candidates, winners, kept);
    std::vector<SourceCandidate> ranked;
    ranked.reserve(kept);
    for (std::size_t i : best) {
        // Moving is possible because a candidate belongs to at most one group, so no index occurs
        // twice in best.
        ranked.push_back(std::move(candidates[i]));
        ranked.back().rank = static_cast<std::int64_t>(ranked.size());
    }
    return ranked;
}

std::string quoteForLog(std::string_view query) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < query.size();) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would break
        // the comparisons and the hex table index.
        auto b = static_cast<unsigned char>(query[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    // The remaining control bytes become two hex digits: 0x1b is written \x1b.
                    if (b < 0x20 || b == 0x7f) {
                        out += "\\x";
                        out += hex[b >> 4];
                        out += hex[b & 15];
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        std::size_t start = i;
        // This call moves i past what it read; nothing else advances the loop for non-ASCII input.
        char32_t cp = decodeUTF8(query, i);
        if (cp == invalidCodePoint) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            continue;
        }
        bool invisible = (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) ||
                         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
                         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
        if (invisible) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(query.substr(start, i - start));
        }
    }
    out += '"';
    return out;
}

void logSearchProviderError(std::string_view provider, std::string_view query, const Error& error) {
    consoleLine("search provider " + std::string(provider) + " query " + quoteForLog(query) + ": " + error.message());
}

}  // namespace tessary
