/*
 * Searches the web through Brave's JSON API and maps each result to a candidate, in answer order.
 * The nested structs mirror the answer's shape, and searchHTTPJSON fills them; if it fails, Search
 * returns its error and no candidates.
 */
#include "discovery/provider.h"

namespace tessary {
namespace {

// Each string passed to v is the JSON key for the member beside it, so renaming a key here loses
// that value.
struct BraveResult {
    std::string title, url, description, age;
    template <class V> void fields(V& v) {
        v("title", title);
        v("url", url);
        v("description", description);
        v("age", age);
    }
};

struct BraveWeb {
    std::vector<BraveResult> results;
    template <class V> void fields(V& v) { v("results", results); }
};

struct BraveAnswer {
    BraveWeb web;
    template <class V> void fields(V& v) { v("web", web); }
};

}  // namespace

// A key of blanks alone counts as missing. Search does not repeat this check.
bool braveProvider::Available(const LocalConfig& config) const { return !trimSpace(config.brave_search_api_key).empty(); }

Result<std::vector<SourceCandidate>> braveProvider::Search(const Context& ctx, const App& app, const std::string& query,
                                                           int limit) const {
    std::string url = app.endpoints.braveWeb + "/res/v1/web/search?q=" + queryEscape(query) +
                      "&count=" + std::to_string(limit) + "&safesearch=moderate";
    HttpHeaders headers = {
        {"Accept", "application/json"},
        {"X-Subscription-Token", app.config.brave_search_api_key},
        {"User-Agent", app.config.user_agent},
    };
    BraveAnswer answer;
    // The path {"web", "results"} must agree with the nesting of BraveAnswer and BraveWeb.
    if (auto s = searchHTTPJSON(ctx, *app.client, "GET", url, headers, {"web", "results"}, limit, answer); !s.ok())
        return s.error();
    std::vector<SourceCandidate> out;
    for (const auto& r : answer.web.results) {
        SourceCandidate c;
        c.url = r.url;
        c.title = r.title;
        c.snippet = r.description;
        c.source_type = "WEB";
        c.published_at = r.age;
        // BraveResult carries no license, so both values are fixed, matching what normalizeLicense
        // gives for empty text.
        c.license = "UNKNOWN";
        c.license_status = "UNKNOWN";
        finishCandidate(c, Name(), query, static_cast<std::int64_t>(out.size() + 1));
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tessary
