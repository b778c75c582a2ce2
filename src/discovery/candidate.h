// The source candidate record and the pure functions that describe and score a candidate:
// URL canonicalisation, licence normalisation, term splitting, lexical relevance, trust and
// source type. Every function here is pure, cannot fail and is safe from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/url.h"
#include "json/record.h"

namespace tessary {

// One search result or seed URL of a research project.
struct SourceCandidate {
    std::string id;            // never set by discovery
    std::string project_id;
    std::string node_id;       // never set by discovery
    std::string provider;      // "BRAVE_WEB", "GITHUB", "CROSSREF", "ARXIV", "OPENALEX" or "ADMIN_SEED"
    std::string query;         // the query that found it; "admin seed" for seeds
    std::int64_t rank = 0;     // position in the provider's answer, then the final rank (1-based)
    std::string url;           // as the provider gave it
    std::string canonical_url;
    std::string title;
    std::string snippet;
    std::string source_type;   // "WEB", "CODE_REPOSITORY" or "PAPER"
    std::string published_at;  // as the provider gave it
    std::string license;       // upper case
    std::string license_status;  // "ELIGIBLE" or "UNKNOWN"
    double trust_score = 0;
    double relevance = 0;
    std::string status = "DISCOVERED";

    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("id", id, omitEmpty);
        v("project_id", project_id);
        v("node_id", node_id, omitEmpty);
        v("provider", provider);
        v("query", query);
        v("rank", rank);
        v("url", url);
        v("canonical_url", canonical_url);
        v("title", title);
        v("snippet", snippet, omitEmpty);
        v("source_type", source_type);
        v("published_at", published_at, omitEmpty);
        v("license", license, omitEmpty);
        v("license_status", license_status);
        v("trust_score", trust_score);
        v("relevance", relevance);
        v("status", status);
    }
};

// The distinct search terms of text: "/", "_", "-", ":", ",", ".", U+FF0C and U+3002 act as
// blanks, the text is lower-cased (lowerUnicode), split on white space, and words shorter than
// two code points or on the stop list ("the", "and", "for", "with", "from", "into" and a few
// Chinese filler words) are left out.
std::set<std::string> queryTerms(std::string_view text);

// The share of the query's terms found as substrings of the lower-cased title + " " + snippet;
// 0.5 when the query has no terms.
double lexicalRelevance(std::string_view query, std::string_view title, std::string_view snippet);

// The trust of a result: trustForURL of url (0.45 when it does not parse or has no host), raised
// to the provider's floor (ARXIV, CROSSREF, OPENALEX 0.9; GITHUB 0.88; BRAVE_WEB 0.6; none for
// any other provider, seeds included).
double candidateTrust(std::string_view url, std::string_view provider);

// The comparable form of a URL: trimmed; scheme and host lower-cased; fragment dropped; query
// pairs decoded, tracking pairs (utm_*, ref, source, fbclid, gclid) removed, sorted by name
// (stable) and re-encoded as form components; the path as written (escaped again only where it
// is not a valid encoding), an empty one written "/". Text that does not parse as a URL with a
// host, or whose host decodes to something other than UTF-8 without "%" (such a host would not
// read back as itself), comes back trimmed and otherwise unchanged. Canonical text is its own
// canonical form.
std::string canonicalCandidateURL(std::string_view text);

struct NormalizedLicense {
    std::string license;  // trimmed and upper-cased; "UNKNOWN" for a blank text
    std::string status;   // "ELIGIBLE" or "UNKNOWN"
    bool operator==(const NormalizedLicense&) const = default;
};

// "ELIGIBLE" when the lower-cased text contains one of the open licence markers (cc-by, cc0,
// public domain, apache-2.0, mit, bsd-2, bsd-3, isc, mpl-2.0 and spellings); plain substring
// tests, so "Limited use" is eligible too.
NormalizedLicense normalizeLicense(std::string_view text);

// 0.9 for a host (port and letter case ignored) that is, or is a subdomain of, one of the
// trusted registered domains; 0.65 for any other host.
double trustForURL(const URL& url);

// "PAPER" for the arXiv host itself or a media type containing "pdf"; "CODE_REPOSITORY" for
// the GitHub host itself; "DATA" for a media type containing "json"; otherwise "WEB".
// Subdomains do not count; the media-type tests are case-sensitive.
std::string sourceType(const URL& url, std::string_view mediaType);

}  // namespace tessary
