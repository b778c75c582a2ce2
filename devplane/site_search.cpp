/*
 * Answers searches over a directory of HTML pages in the response shapes of five public search
 * services. The path selects a service, whose table row names the query parameters to read; the
 * pages are then matched and ranked by shared words, cut to the requested count and written by
 * that service's formatter. Nothing is kept between calls: each search walks the directory and
 * parses its pages again, so an edited page counts at once and the cost grows with the site.
 */
#include "devplane/site_search.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/html_text.h"
#include "devplane/admin_page.h"
#include "devplane/query_params.h"
#include "json/value.h"
#include "json/write.h"
#include "platform/files.h"

namespace tessary::devplane {
namespace {

constexpr std::size_t maxResults = 50;
constexpr std::size_t defaultResults = 10;
constexpr std::size_t summaryBytes = 200;

// Words too common to tell topics apart, and those the agent adds to every query of a project.
const std::set<std::string, std::less<>> ignoredWords = {
    "about", "and", "are", "benchmark", "best", "blender", "but", "cad", "can", "collect", "design",
    "documentation", "each", "experiment", "for", "freecad", "from", "github", "how", "implementation", "into",
    "its", "manufacturability", "mechanism", "not", "official", "open", "openscad", "over", "paper",
    "parametric", "prototype", "research", "review", "source", "summarise", "summarize", "systematic", "than",
    "that", "the", "their", "thi", "this", "under", "use", "using", "wa", "was", "what", "when", "which", "with",
    "work"};

// The distinct words of a text in lower case, used for queries and pages alike so that the two
// compare equal. Any byte other than an ASCII letter or digit ends a word: "M3-Bolts" gives "m3",
// dropped as too short, and "bolt".
std::set<std::string> words(std::string_view text) {
    std::set<std::string> out;
    std::string word;
    auto finish = [&] {
        // Folds simple plurals: "gears" becomes "gear", while "glass" and the three-letter "gas"
        // stay. This comes before the lookup in ignoredWords, so that list must hold the folded
        // form, such as "thi" for "this".
        if (word.size() > 3 && word.back() == 's' && word[word.size() - 2] != 's') word.pop_back();
        if (word.size() >= 3 && !ignoredWords.contains(word)) out.insert(word);
        word.clear();
    };
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) word += c;
        else if (c >= 'A' && c <= 'Z') word += static_cast<char>(c - 'A' + 'a');
        else finish();
    }
    // The last word has no separator after it to finish it.
    finish();
    return out;
}

// The content of <meta name="name" content="…">, as our pages write it; empty when absent.
std::string metaContent(std::string_view page, std::string_view name) {
    // The text must match exactly, with name before content, double quotes and single spaces; a
    // tag written otherwise counts as absent.
    const std::string opening = "<meta name=\"" + std::string(name) + "\" content=\"";
    const auto start = page.find(opening);
    if (start == std::string_view::npos) return {};
    const auto from = start + opening.size();
    const auto end = page.find('"', from);
    return end == std::string_view::npos ? std::string() : std::string(page.substr(from, end - from));
}

// A page as the answers show it, with the set of words that queries are matched against.
struct ReadPage {
    SitePage page;
    std::set<std::string> words;
};

// Reads every page it can and leaves out the rest. A directory that cannot be opened gives an
// empty list, and an error during the walk ends it with the pages read so far.
std::vector<ReadPage> readPages(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<ReadPage> pages;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(dir);
        // Only the part below dir is tested, so a dot directory above the site hides nothing.
        // siteFile refuses such segments too, so a result for one would lead to a 404.
        const bool hidden = std::any_of(relative.begin(), relative.end(),
                                        [](const fs::path& segment) { return segment.string().starts_with("."); });
        // symlink_status does not follow links, so a linked page is not listed, although siteFile
        // would serve one that stays inside dir.
        if (hidden || it->symlink_status().type() != fs::file_type::regular || relative.extension() != ".html") continue;
        auto bytes = readFile(it->path().string());
        auto text = bytes.ok() ? textFromHTML(Context::background(), *bytes) : Result<HTMLText>(bytes.error());
        if (!text.ok()) continue;
        ReadPage read;
        read.page.path = relative.generic_string();
        read.page.title = text->title.empty() ? relative.filename().string() : text->title;
        read.page.description = metaContent(*bytes, "description");
        if (read.page.description.empty()) read.page.description = text->text.substr(0, summaryBytes);
        read.page.license = metaContent(*bytes, "license");
        read.page.date = metaContent(*bytes, "date");
        // Title and description are added to the body text, so a word that stands only in the
        // metadata can still match.
        read.words = words(read.page.title + " " + read.page.description + " " + text->text);
        pages.push_back(std::move(read));
    }
    return pages;
}

// A missing, empty or non-numeric count ("-5") gives 10, and a larger one is cut to 50. "0" is
// accepted and gives no results.
std::size_t resultCount(const Params& params, std::string_view key) {
    const std::string text = param(params, key).value_or("");
    std::size_t count = defaultResults;
    // Checking the length before std::stoul keeps a very long run of digits from throwing out of
    // range.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        count = text.size() > 3 ? maxResults : std::stoul(text);
    return std::min(count, maxResults);
}

ServerResponse jsonAnswer(const json::Value& value) {
    return {200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, json::write(value)};
}

// total_count is the number of items in this answer, since the list arrives already cut to the
// requested count.
json::Value github(const std::vector<SitePage>& pages, const std::string& site) {
    json::Array items;
    for (const auto& p : pages)
        items.emplace_back(json::Object{{"html_url", site + p.path}, {"full_name", p.title},
                                        {"description", p.description}, {"updated_at", p.date},
                                        {"license", json::Object{{"spdx_id", p.license}, {"name", p.license}}}});
    return json::Object{{"total_count", json::Value::number(std::to_string(items.size()))}, {"items", items}};
}

// In this shape the title and the license are lists, even with a single entry.
json::Value crossref(const std::vector<SitePage>& pages, const std::string& site) {
    json::Array items;
    for (const auto& p : pages)
        items.emplace_back(json::Object{{"URL", site + p.path}, {"title", json::Array{p.title}},
                                        {"abstract", p.description},
                                        {"license", json::Array{json::Object{{"URL", p.license}}}},
                                        {"created", json::Object{{"date-time", p.date}}}});
    return json::Object{{"message", json::Object{{"items", items}}}};
}

json::Value openalex(const std::vector<SitePage>& pages, const std::string& site) {
    json::Array results;
    for (const auto& p : pages)
        results.emplace_back(json::Object{
            {"id", site + p.path}, {"display_name", p.title}, {"publication_date", p.date},
            {"best_oa_location", json::Object{{"landing_page_url", site + p.path}, {"license", p.license}}}});
    return json::Object{{"results", results}};
}

json::Value brave(const std::vector<SitePage>& pages, const std::string& site) {
    json::Array results;
    for (const auto& p : pages)
        results.emplace_back(json::Object{
            {"title", p.title}, {"url", site + p.path}, {"description", p.description}, {"age", p.date}});
    return json::Object{{"web", json::Object{{"results", results}}}};
}

// The feed is put together as plain text, so every value from a page has to pass through
// htmlEscape; a bare "&" or "<" in a title would break the XML for the reader.
std::string arxiv(const std::vector<SitePage>& pages, const std::string& site) {
    std::string feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">"
                       "<title>Demo site search</title>\n";
    for (const auto& p : pages) {
        // Escaped once here because it goes into both element text and an attribute.
        const std::string url = htmlEscape(site + p.path);
        feed += "<entry><id>" + url + "</id><published>" + htmlEscape(p.date) + "</published><title>" +
                htmlEscape(p.title) + "</title><summary>" + htmlEscape(p.description) + "</summary><license>" +
                htmlEscape(p.license) + "</license><link rel=\"alternate\" href=\"" + url + "\"/></entry>\n";
    }
    return feed + "</feed>\n";
}

struct SearchService {
    std::string_view path;        // below /site/search/
    std::string_view queryKey, countKey;
};

// The segment before the first slash is also the name by which siteSearch picks the formatter. A
// row added without a branch there would be answered in the brave_web shape.
constexpr SearchService services[] = {
    {"github/search/repositories", "q", "per_page"},
    {"crossref/works", "query", "rows"},
    {"openalex/works", "search", "per-page"},
    {"arxiv/api/query", "search_query", "max_results"},
    {"brave_web/res/v1/web/search", "q", "count"},
};

}  // namespace

std::vector<SitePage> matchingPages(const std::string& dir, std::string_view query) {
    const std::set<std::string> wanted = words(query);
    // A page must share a third of the query's words, rounded up: 3 words need 1, 4 need 2, 7 need
    // 3. The minimum of 1 makes a query with no usable words match nothing instead of every page.
    const std::size_t needed = std::max<std::size_t>(1, (wanted.size() + 2) / 3);
    std::vector<std::pair<std::size_t, SitePage>> found;
    for (auto& read : readPages(dir)) {
        // Counts distinct query words found, so repeating a word in the query or on the page does
        // not raise the rank.
        const auto shared = static_cast<std::size_t>(
            std::count_if(wanted.begin(), wanted.end(), [&](const std::string& w) { return read.words.contains(w); }));
        if (shared >= needed) found.emplace_back(shared, std::move(read.page));
    }
    // Most shared words first. Paths differ between pages, so the tie-break fixes the order
    // whatever order the directory walk gave, and a cut list keeps the same pages.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second.path < b.second.path;
    });
    std::vector<SitePage> out;
    for (auto& [shared, page] : found) out.push_back(std::move(page));
    return out;
}

std::optional<ServerResponse> siteSearch(const std::string& dir, std::string_view path, std::string_view rawQuery,
                                         const std::string& siteURL) {
    constexpr std::string_view prefix = "/site/search/";
    if (!path.starts_with(prefix)) return std::nullopt;
    const auto service = std::find_if(std::begin(services), std::end(services),
                                      [&](const SearchService& s) { return path.substr(prefix.size()) == s.path; });
    // The rest of the path must equal a table entry in full; none leaves the path to the caller.
    if (service == std::end(services)) return std::nullopt;
    // A query string that does not parse counts as one without parameters, which ends in a normal
    // answer with no results.
    const Params params = queryParams(rawQuery).value_or(Params{});
    std::string query = param(params, service->queryKey).value_or("");
    // Left in place, "all" would count as a word to find: "all:hinge torque spring" would have
    // four words and need two matches instead of one.
    if (query.starts_with("all:")) query.erase(0, 4);
    auto pages = matchingPages(dir, query);
    // The minimum matters because resize with a larger number would append empty pages.
    pages.resize(std::min(pages.size(), resultCount(params, service->countKey)));

    // Page paths have no leading slash, so the base must end in exactly the one that joins them.
    const std::string site = siteURL.ends_with('/') ? siteURL : siteURL + "/";
    const std::string_view name = service->path.substr(0, service->path.find('/'));
    if (name == "arxiv") return ServerResponse{200, {{"Content-Type", "application/atom+xml"}}, arxiv(pages, site)};
    if (name == "github") return jsonAnswer(github(pages, site));
    if (name == "crossref") return jsonAnswer(crossref(pages, site));
    if (name == "openalex") return jsonAnswer(openalex(pages, site));
    return jsonAnswer(brave(pages, site));
}

}  // namespace tessary::devplane
