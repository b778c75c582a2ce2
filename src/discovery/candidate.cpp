#include "discovery/candidate.h"

#include <algorithm>
#include <array>
#include <optional>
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

// Canonical URLs. Text of the common shape is written straight from its bytes
// (canonicalPlainURL); any other text is read with parseURL and parseQuery. Both ways give the
// same result. Likewise for queries whose pairs need no decoding (verbatimQueryPairs).

// Tracking parameters are recognised by their decoded name in any letter case.
bool isTrackingParameter(std::string_view name) {
    return equalFoldASCII(name.substr(0, 4), "utm_") || equalFoldASCII(name, "ref") ||
           equalFoldASCII(name, "source") || equalFoldASCII(name, "fbclid") || equalFoldASCII(name, "gclid");
}

// Whether decoding and encoding value as a form component gives it back unchanged: it holds
// unreserved bytes, "+" (a blank) and upper-case escapes of bytes that are neither unreserved
// nor a blank.
bool isVerbatimFormValue(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (isUnreservedURLByte(value[i]) || value[i] == '+') continue;
        if (value[i] != '%' || i + 2 >= value.size()) return false;
        int hi = hexDigit(value[i + 1]), lo = hexDigit(value[i + 2]);
        if (hi < 0 || lo < 0 || value[i + 1] != upperHexDigits[hi] || value[i + 2] != upperHexDigits[lo]) return false;
        char byte = static_cast<char>(hi * 16 + lo);
        if (isUnreservedURLByte(byte) || byte == ' ') return false;
        i += 2;
    }
    return true;
}

// One "name=value" pair of a query as written, with its name.
struct WrittenPair {
    std::string_view name, text;
};

// The non-empty pairs of a query that parseQuery and encodeQuery write back unchanged, in
// order: each holds "=", its name only unreserved bytes (so the name is its own decoded form)
// and its value is verbatim. None when any pair is not of that kind.
std::optional<std::vector<WrittenPair>> verbatimQueryPairs(std::string_view rawQuery) {
    std::vector<WrittenPair> pairs;
    pairs.reserve(static_cast<std::size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&')) + 1);
    bool verbatim = forEachQueryPiece(rawQuery, [&](std::string_view text) {
        auto eq = text.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view name = text.substr(0, eq);
        if (!std::all_of(name.begin(), name.end(), isUnreservedURLByte) || !isVerbatimFormValue(text.substr(eq + 1)))
            return false;
        pairs.push_back({name, text});
        return true;
    });
    if (!verbatim) return std::nullopt;
    return pairs;
}

// Drops the tracking pairs and sorts the rest by name, keeping the order of equal names.
template <class Pair, class Name>
void keepOrderedByName(std::vector<Pair>& pairs, Name Pair::*name) {
    std::erase_if(pairs, [&](const Pair& pair) { return isTrackingParameter(pair.*name); });
    std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) { return a.*name < b.*name; });
}

// Appends "?" and the kept pairs of rawQuery, sorted by name and encoded; nothing when no pair
// is kept. Verbatim queries are written from their pairs as written, without decoding.
void appendCanonicalQuery(std::string& out, std::string_view rawQuery) {
    if (auto written = verbatimQueryPairs(rawQuery)) {
        keepOrderedByName(*written, &WrittenPair::name);
        char separator = '?';
        for (const WrittenPair& pair : *written) {
            out += separator;
            out += pair.text;
            separator = '&';
        }
        return;
    }
    std::vector<QueryPair> pairs = parseQuery(rawQuery);
    keepOrderedByName(pairs, &QueryPair::first);
    if (pairs.empty()) return;
    out += '?';
    out += encodeQuery(pairs);
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHostNameByte(char c) { return isASCIILetter(c) || isDigit(c) || c == '-' || c == '.'; }

// Not empty: a host name of host-name bytes, then optionally ":" and port digits.
bool isPlainAuthority(std::string_view authority) {
    auto colon = authority.find(':');
    std::string_view hostName = authority.substr(0, colon);
    std::string_view port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    return !authority.empty() && std::all_of(hostName.begin(), hostName.end(), isHostNameByte) &&
           std::all_of(port.begin(), port.end(), isDigit);
}

// Whether a decoded host, written as it is, reads back as itself: it is valid UTF-8 and holds no
// "%". A host escaped to "%" or to bytes that are not UTF-8 would read back as another host.
bool readsBackAsItself(std::string_view host) {
    if (host.find('%') != std::string_view::npos) return false;
    for (std::size_t i = 0; i < host.size();)
        if (decodeUTF8(host, i) == invalidCodePoint) return false;
    return true;
}

void appendLowerASCII(std::string& out, std::string_view s) {
    for (char c : s) out += isASCIILetter(c) ? static_cast<char>(c | 0x20) : c;
}

// The canonical form of trimmed text of the common shape: printable ASCII only; a scheme of
// letters followed by "://"; a plain authority; a path that is a valid encoding (so it is kept
// as written); no escape in the fragment. parseURL reads such text without fail and to the same
// parts. None for text of any other shape.
std::optional<std::string> canonicalPlainURL(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; })) return std::nullopt;
    std::size_t hash = std::min(text.find('#'), text.size());
    if (text.find('%', hash) != std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(0, hash);
    std::size_t schemeEnd = rest.find("://");
    if (schemeEnd == 0 || schemeEnd == std::string_view::npos ||
        !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(schemeEnd), isASCIILetter))
        return std::nullopt;
    std::string_view scheme = rest.substr(0, schemeEnd);
    rest.remove_prefix(schemeEnd + 3);

    std::string_view rawQuery;
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        rawQuery = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path = rest.substr(authority.size());
    if (!isPlainAuthority(authority) || !isValidPathEncoding(path)) return std::nullopt;

    std::string out;
    out.reserve(text.size() + 1);
    appendLowerASCII(out, scheme);
    out += "://";
    appendLowerASCII(out, authority);
    out += path.empty() ? std::string_view("/") : path;
    appendCanonicalQuery(out, rawQuery);
    return out;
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
    if (auto plain = canonicalPlainURL(trimmed)) return *plain;
    auto parsed = parseURL(trimmed);
    if (!parsed || parsed->host.empty() || !readsBackAsItself(parsed->host)) return trimmed;

    std::string out = parsed->scheme + "://";
    if (parsed->hasUserinfo) {
        out += parsed->userinfo;
        out += '@';
    }
    out += lowerUnicode(parsed->host);
    std::string path = parsed->escapedPath();
    if (path.empty() || path[0] != '/') out += '/';
    out += path;
    appendCanonicalQuery(out, parsed->rawQuery);
    return out;
}

NormalizedLicense normalizeLicense(std::string_view text) {
    std::string trimmed = trimSpace(text);
    if (trimmed.empty()) return {"UNKNOWN", "UNKNOWN"};
    std::string lower = lowerUnicode(trimmed);
    bool eligible = std::any_of(eligibleMarkers.begin(), eligibleMarkers.end(),
                                [&](std::string_view marker) { return contains(lower, marker); });
    return {upperUnicode(trimmed), eligible ? "ELIGIBLE" : "UNKNOWN"};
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
