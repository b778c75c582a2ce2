/*
 * Asks the Crossref works endpoint for papers and turns the answer into scored candidates. The
 * structs mirror the nesting of the JSON, an answer holding a message holding items, and
 * searchHTTPJSON fills them. Search then maps one work at a time and calls finishCandidate last,
 * because trust and relevance are computed from the URL, title and snippet set before it.
 */
#include "discovery/provider.h"

#include "core/html_text.h"

namespace tessary {
namespace {

struct CrossrefLicense {
    std::string URL;
    template <class V> void fields(V& v) { v("URL", URL); }
};

struct CrossrefDate {
    std::string date_time;
    template <class V> void fields(V& v) { v("date-time", date_time); }
};

struct CrossrefWork {
    std::string DOI, URL, abstract;
    std::vector<std::string> title;
    std::vector<CrossrefLicense> license;
    CrossrefDate created;
    template <class V> void fields(V& v) {
        v("DOI", DOI);
        v("URL", URL);
        v("abstract", abstract);
        v("title", title);
        v("license", license);
        v("created", created);
    }
};

struct CrossrefMessage {
    std::vector<CrossrefWork> items;
    template <class V> void fields(V& v) { v("items", items); }
};

struct CrossrefAnswer {
    CrossrefMessage message;
    template <class V> void fields(V& v) { v("message", message); }
};

}  // namespace

Result<std::vector<SourceCandidate>> crossrefProvider::Search(const Context& ctx, const App& app,
                                                              const std::string& query, int limit) const {
    std::string url = app.endpoints.crossref + "/works?query=" + queryEscape(query) + "&rows=" + std::to_string(limit) +
                      "&select=DOI,title,URL,abstract,license,type,published,created";
    HttpHeaders headers = {
        {"Accept", "application/json"},
        {"User-Agent", app.config.user_agent},
    };
    CrossrefAnswer answer;
    if (auto s = searchHTTPJSON(ctx, *app.client, "GET", url, headers, {"message", "items"}, limit, answer); !s.ok())
        return s.error();
    std::vector<SourceCandidate> out;
    for (const auto& w : answer.message.items) {
        SourceCandidate c;
        c.url = w.URL;
        // A work with neither URL nor DOI keeps an empty URL, and dedupeAndRankCandidates drops it
        // later.
        if (c.url.empty() && !w.DOI.empty()) c.url = app.endpoints.doi + "/" + w.DOI;
        c.title = w.title.empty() ? w.DOI : w.title.front();
        // Tags go before scoring, since relevance counts substring hits and a term could otherwise
        // match markup.
        c.snippet = stripTags(w.abstract);
        c.source_type = "PAPER";
        c.published_at = w.created.date_time;
        NormalizedLicense license{"UNKNOWN", "UNKNOWN"};
        // Just the first licence entry counts. Its URL is the text tested and, if not blank, is
        // recorded upper-cased even when the status comes out UNKNOWN.
        if (!w.license.empty()) license = normalizeLicense(w.license.front().URL);
        c.license = license.license;
        c.license_status = license.status;
        finishCandidate(c, Name(), query, static_cast<std::int64_t>(out.size() + 1));
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tessary
