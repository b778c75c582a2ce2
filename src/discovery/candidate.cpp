#include "discovery/candidate.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.h"
#include "discovery/unicode_text.h"

namespace tessary {
namespace {

constexpr std::array<std::string_view, 15> stopWords = {
    "the", "and", "for", "with", "from", "into", "研究", "進行", "以及", "一个", "一個", "新的", "如何", "实现", "實現",
};

constexpr std::array<std::string_view, 9> trustedDomains = {
    "github.com", "arxiv.org", "doi.org", "rfc-editor.org", "nvidia.com",
    "pytorch.org", "huggingface.co", "openai.com", "x.ai",
};

constexpr std::array<std::string_view, 11> eligibleMarkers = {
    "cc-by", "cc0", "public domain", "public-domain", "apache-2.0", "apache 2.0",
    "mit", "bsd-2", "bsd-3", "isc", "mpl-2.0",
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isTrackingParameter(const std::string& name) {
    std::string lower = toLowerASCII(name);
    return startsWith(lower, "utm_") || lower == "ref" || lower == "source" || lower == "fbclid" || lower == "gclid";
}

}  // namespace

std::set<std::string> queryTerms(std::string_view text) {
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '/' || c == '_' || c == '-' || c == ':' || c == ',' || c == '.') {
            spaced += ' ';
        } else if (text.substr(i, 3) == "\xEF\xBC\x8C" || text.substr(i, 3) == "\xE3\x80\x82") {  // ， 。
            spaced += ' ';
            i += 2;
        } else {
            spaced += c;
        }
    }
    std::set<std::string> terms;
    for (auto& word : splitOnSpace(lowerUnicode(spaced))) {
        if (codePointCount(word) < 2) continue;
        if (std::find(stopWords.begin(), stopWords.end(), word) != stopWords.end()) continue;
        terms.insert(std::move(word));
    }
    return terms;
}

double lexicalRelevance(std::string_view query, std::string_view title, std::string_view snippet) {
    auto terms = queryTerms(query);
    if (terms.empty()) return 0.5;
    std::string hay = lowerUnicode(std::string(title) + " " + std::string(snippet));
    std::size_t hits = 0;
    for (const auto& term : terms)
        if (contains(hay, term)) ++hits;
    return std::min(1.0, static_cast<double>(hits) / static_cast<double>(terms.size()));
}

double candidateTrust(std::string_view url, std::string_view provider) {
    double base = 0.45;
    if (auto parsed = parseURL(url); parsed && !parsed->host.empty()) base = trustForURL(*parsed);
    double floor = 0;
    if (provider == "ARXIV" || provider == "CROSSREF" || provider == "OPENALEX") floor = 0.9;
    else if (provider == "GITHUB") floor = 0.88;
    else if (provider == "BRAVE_WEB") floor = 0.6;
    return std::max(base, floor);
}

std::string canonicalCandidateURL(std::string_view text) {
    std::string trimmed = trimSpace(text);
    auto parsed = parseURL(trimmed);
    if (!parsed || parsed->host.empty()) return trimmed;

    std::vector<QueryPair> kept;
    for (auto& pair : parseQuery(parsed->rawQuery))
        if (!isTrackingParameter(pair.first)) kept.push_back(std::move(pair));
    std::stable_sort(kept.begin(), kept.end(), [](const QueryPair& a, const QueryPair& b) { return a.first < b.first; });

    std::string out = toLowerASCII(parsed->scheme);
    out += "://";
    if (parsed->hasUserinfo) {
        out += parsed->userinfo;
        out += '@';
    }
    out += lowerUnicode(parsed->host);
    std::string path = parsed->escapedPath();
    if (path.empty() || path[0] != '/') out += '/';
    out += path;
    if (!kept.empty()) {
        out += '?';
        out += encodeQuery(kept);
    }
    return out;
}

NormalizedLicense normalizeLicense(std::string_view text) {
    std::string trimmed = trimSpace(text);
    if (trimmed.empty()) return {"UNKNOWN", "UNKNOWN"};
    std::string lower = lowerUnicode(trimmed);
    bool eligible = std::any_of(eligibleMarkers.begin(), eligibleMarkers.end(),
                                [&](std::string_view marker) { return contains(lower, marker); });
    return {toUpperASCII(trimmed), eligible ? "ELIGIBLE" : "UNKNOWN"};
}

double trustForURL(const URL& url) {
    std::string host = toLowerASCII(url.hostname());
    for (std::string_view domain : trustedDomains) {
        if (host == domain) return 0.9;
        if (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
            host[host.size() - domain.size() - 1] == '.')
            return 0.9;
    }
    return 0.65;
}

std::string sourceType(const URL& url, std::string_view mediaType) {
    std::string host = toLowerASCII(url.hostname());
    if (host == "arxiv.org" || contains(mediaType, "pdf")) return "PAPER";
    if (host == "github.com") return "CODE_REPOSITORY";
    if (contains(mediaType, "json")) return "DATA";
    return "WEB";
}

}  // namespace tessary
