/*
 * Searches OpenAlex works and turns them into paper candidates. A work can offer several addresses
 * or lack a location, so both locations are optional; Search picks the first usable address and
 * derives the licence from the open-access location alone. finishCandidate runs last and scores
 * what was gathered.
 */
#include "discovery/provider.h"

#include <optional>

namespace tessary {
namespace {

struct OpenAlexOALocation {
    std::string landing_page_url, license;
    bool is_oa = false;
    template <class V> void fields(V& v) {
        v("landing_page_url", landing_page_url);
        v("license", license);
        v("is_oa", is_oa);
    }
};

struct OpenAlexLocation {
    std::string landing_page_url;
    template <class V> void fields(V& v) { v("landing_page_url", landing_page_url); }
};

struct OpenAlexWork {
    std::string id, doi, display_name, publication_date;
    std::optional<OpenAlexOALocation> best_oa_location;
    std::optional<OpenAlexLocation> primary_location;
    template <class V> void fields(V& v) {
        v("id", id);
        v("doi", doi);
        v("display_name", display_name);
        v("publication_date", publication_date);
        v("best_oa_location", best_oa_location);
        v("primary_location", primary_location);
    }
};

struct OpenAlexAnswer {
    std::vector<OpenAlexWork> results;
    template <class V> void fields(V& v) { v("results", results); }
};

}  // namespace

Result<std::vector<SourceCandidate>> openAlexProvider::Search(const Context& ctx, const App& app,
                                                              const std::string& query, int limit) const {
    std::string url = app.endpoints.openalex + "/works?search=" + queryEscape(query) + "&per-page=" + std::to_string(limit);
    // Escaped because a "+" in a mail address would otherwise be read as a blank.
    if (!app.config.openalex_mailto.empty()) url += "&mailto=" + queryEscape(app.config.openalex_mailto);
    HttpHeaders headers = {
        {"Accept", "application/json"},
        {"User-Agent", app.config.user_agent},
    };
    OpenAlexAnswer answer;
    if (auto s = searchHTTPJSON(ctx, *app.client, "GET", url, headers, {"results"}, limit, answer); !s.ok())
        return s.error();
    std::vector<SourceCandidate> out;
    for (const auto& w : answer.results) {
        SourceCandidate c;
        // The order is the preference. With an empty page in the best location, no primary
        // location and a DOI, the DOI is used. A missing location gives a null pointer, which the
        // test below skips.
        for (const std::string* option : {w.best_oa_location ? &w.best_oa_location->landing_page_url : nullptr,
                                          w.primary_location ? &w.primary_location->landing_page_url : nullptr,
                                          &w.doi, &w.id}) {
            if (option && !option->empty()) {
                c.url = *option;
                break;
            }
        }
        // No snippet is set, so relevance rests on the title: two of four query terms found there
        // give 0.5.
        c.title = w.display_name;
        c.source_type = "PAPER";
        c.published_at = w.publication_date;
        NormalizedLicense license{"UNKNOWN", "UNKNOWN"};
        if (w.best_oa_location) {
            license = normalizeLicense(w.best_oa_location->license);
            // Open access without a recognised licence changes the label but leaves the status
            // UNKNOWN. The label also replaces a licence text that was present but matched no
            // marker.
            if (w.best_oa_location->is_oa && license.status == "UNKNOWN") license.license = "OPEN_ACCESS_UNSPECIFIED";
        }
        c.license = license.license;
        c.license_status = license.status;
        finishCandidate(c, Name(), query, static_cast<std::int64_t>(out.size() + 1));
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tessary
