/*
 * These tests pin how a search candidate is described: the terms of its query, its lexical
 * relevance, trust, source type, canonical URL, licence and JSON form, and whether a project
 * counts as spatial. Most of them walk a table of inputs and wanted results and print the input
 * when a case fails. The canonical URL is tested in two more ways, both fed from one shared list
 * of awkward URLs: against a plain reference built on the URL reader, and against itself, since a
 * second pass must change nothing.
 */
#include "discovery/candidate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.h"
#include "discovery/spatial_objective.h"
#include "discovery/unicode_text.h"
#include "json/record.h"

namespace tessary {
namespace {

// The text is lower-cased and cut at blanks and punctuation, then one-code-point pieces and stop
// words go. In "tool_path:gen,v2.0 tool" the cut at "." leaves "v2" and "0"; "0" is too short, and
// the second "tool" vanishes because the result is a set. Length is counted in code points, not
// bytes, so a two-byte letter on its own is dropped just like "a".
TEST(QueryTerms, SplitsLowerCasesAndDropsShortAndStopWords) {
    struct Case {
        std::string text;
        std::set<std::string> want;
    };
    const Case cases[] = {
        {"Deep-Learning for CAD/CAM", {"deep", "learning", "cad", "cam"}},
        {"a b c 1 x", {}},
        {"the AND With from INTO", {}},
        {"tool_path:gen,v2.0 tool", {"tool", "path", "gen", "v2"}},
        {"ÉCOLE Ωμέγα ПРИВЕТ Straße", {"école", "ωμέγα", "привет", "straße"}},
        {"ＣＰＵ ǅungla İstanbul ΣΟΦΙΑ", {"ｃｐｕ", "ǆungla", "istanbul", "σοφια"}},
        {"機器學習，研究。以及 3D列印\u3000模型", {"機器學習", "3d列印", "模型"}},
        {"é ж 中", {}},  // one code point each, however many bytes
        {"\tmixed\u00a0spaces\u2003here\n", {"mixed", "spaces", "here"}},
    };
    for (const auto& c : cases) EXPECT_EQ(queryTerms(c.text), c.want) << c.text;
}

// Each invalid byte turns into its own U+FFFD, which counts as a code point of the term rather
// than as a separator. "ab\xff\xfe" therefore becomes one term of four code points and is kept.
TEST(QueryTerms, InvalidUTF8IsReplacedNotFatal) {
    auto terms = queryTerms("ab\xff\xfe cd \xc3");
    EXPECT_EQ(terms.count("cd"), 1u);
    EXPECT_EQ(terms.count("ab\xEF\xBF\xBD\xEF\xBF\xBD"), 1u);
    EXPECT_EQ(terms.size(), 2u) << "a lone broken byte is one code point, too short";
}

// The score is the share of query terms that occur in the title or snippet. For "robot gripper
// design" against "Robotic GRIPPERS", two of three terms are found, which gives 2/3. A query
// without usable terms, such as "x y", scores a neutral 0.5 instead of dividing by zero.
TEST(LexicalRelevance, CountsTermsFoundAsSubstrings) {
    struct Case {
        std::string query, title, snippet;
        double want;
    };
    // The match runs one way: the text must hold the whole term, so "alph" does not satisfy
    // "alpha". In the last row, joining "xa" and "bc" without a blank would give "xabc", where
    // "ab" would be found by accident and the score would be 0.5.
    const Case cases[] = {
        {"x y", "anything", "", 0.5},
        {"robot gripper design", "Robotic GRIPPERS", "", 2.0 / 3},
        {"robot gripper", "title", "a robot and a gripper", 1.0},
        {"ΡΟΜΠΟΤ", "το ρομποτ", "", 1.0},
        {"alpha beta", "alph", "bet", 0.0},
        {"ab cd", "xa", "bc", 0.0},  // title and snippet are joined by a blank
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(lexicalRelevance(c.query, c.title, c.snippet), c.want) << c.query << " / " << c.title;
}

TEST(CandidateTrust, AppliesProviderFloors) {
    struct Case {
        std::string url, provider;
        double want;
    };
    // The result is the higher of the provider's floor and the trust earned by the URL. A GITHUB
    // result on example.com is lifted from 0.65 to 0.88, while one on github.com keeps its own
    // 0.9. ADMIN_SEED rows show the URL's value alone, down to 0.45 for text that has no host.
    const Case cases[] = {
        {"https://example.com/x", "BRAVE_WEB", 0.65},
        {"/no/host", "BRAVE_WEB", 0.6},
        {"", "BRAVE_WEB", 0.6},
        {"https://example.com/x", "ARXIV", 0.9},
        {"https://example.com/x", "CROSSREF", 0.9},
        {"", "OPENALEX", 0.9},
        {"https://example.com/x", "GITHUB", 0.88},
        {"https://github.com/a/b", "GITHUB", 0.9},
        {"https://example.com/x", "ADMIN_SEED", 0.65},
        {"not a url at all", "ADMIN_SEED", 0.45},
        {"https://docs.nvidia.com/cuda", "ADMIN_SEED", 0.9},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(candidateTrust(c.url, c.provider), c.want) << c.url << " " << c.provider;
}

TEST(TrustForURL, TrustedDomainsAndTheirSubdomains) {
    struct Case {
        std::string url;
        double want;
    };
    // A trusted name matches the whole host or a suffix that starts after a dot, whatever the
    // letter case or port. That is why "docs.x.ai" gets 0.9, but "box.ai", which merely ends in
    // the same letters, stays at 0.65, as does a host that only begins with "github.com".
    const Case cases[] = {
        {"https://github.com/x", 0.9},        {"https://GIST.GitHub.com:443/x", 0.9},
        {"https://arxiv.org/abs/1", 0.9},     {"https://export.arxiv.org/", 0.9},
        {"https://doi.org/10.1/x", 0.9},      {"https://www.rfc-editor.org/rfc/rfc9110", 0.9},
        {"https://developer.nvidia.com", 0.9}, {"https://pytorch.org", 0.9},
        {"https://huggingface.co/models", 0.9}, {"https://platform.openai.com", 0.9},
        {"https://x.ai", 0.9},                {"https://docs.x.ai", 0.9},
        {"https://notgithub.com", 0.65},      {"https://github.com.evil.net", 0.65},
        {"https://box.ai", 0.65},             {"https://example.org", 0.65},
    };
    for (const auto& c : cases) {
        auto u = parseURL(c.url);
        // The URL has to parse before the next line dereferences it, so this check ends the test
        // instead of just recording a failure.
        ASSERT_TRUE(u) << c.url;
        EXPECT_DOUBLE_EQ(trustForURL(*u), c.want) << c.url;
    }
}

TEST(SourceType, ExactHostsAndMediaTypes) {
    struct Case {
        std::string url, media, want;
    };
    // Here subdomains do not count, unlike in the trust table: "export.arxiv.org" is a plain WEB
    // source until its media type says PDF. A known host wins over the media type, so JSON from
    // github.com is still CODE_REPOSITORY. The media type is compared with its letter case, and
    // JSON may carry parameters after ";".
    const Case cases[] = {
        {"https://arxiv.org/abs/1", "", "PAPER"},
        {"https://ARXIV.org:443/abs/1", "text/html", "PAPER"},
        {"https://export.arxiv.org/abs/1", "", "WEB"},
        {"https://export.arxiv.org/abs/1", "application/pdf", "PAPER"},
        {"https://example.com/x", "application/PDF", "WEB"},
        {"https://github.com/a/b", "application/json", "CODE_REPOSITORY"},
        {"https://gist.github.com/a", "", "WEB"},
        {"https://example.com/d", "application/json; charset=utf-8", "DATA"},
        {"/bare/path", "", "WEB"},
    };
    for (const auto& c : cases) {
        auto u = parseURL(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(sourceType(*u, c.media), c.want) << c.url << " " << c.media;
    }
}

TEST(CanonicalCandidateURL, NormalisesComparableParts) {
    struct Case {
        std::string in, want;
    };
    // Text without a host comes back merely trimmed. Otherwise scheme and host are lower-cased,
    // the fragment goes, tracking parameters go whatever their case, and the rest is sorted by
    // name. Values of a repeated name keep their order: "b=2&a=9&b=1" becomes "a=9&b=2&b=1". Only
    // names starting with "utm_" are dropped, so a bare "utm" stays.
    const Case cases[] = {
        {"HTTPS://Example.COM?b=2&utm_source=x&a=1#frag", "https://example.com/?a=1&b=2"},
        {"  /just/a/path  ", "/just/a/path"},
        {"not a url", "not a url"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"https://e.com/dir/", "https://e.com/dir/"},
        {"https://e.com/x?ref=a&source=b&fbclid=c&GCLID=d&UTM_medium=e&utm=f", "https://e.com/x?utm=f"},
        {"https://e.com/x?utm_a=1&ref=2", "https://e.com/x"},
        {"https://e.com/x?q=a+b%26c&q=%C3%A9&p", "https://e.com/x?p=&q=a+b%26c&q=%C3%A9"},
        {"https://e.com/x?z=2&a=%zz&b;c=1&d=x;y", "https://e.com/x?d=x%3By&z=2"},
        {"https://e.com/x?b=2&a=9&b=1", "https://e.com/x?a=9&b=2&b=1"},
        {"https://user:pw@Host.example:8080/P?x=1", "https://user:pw@host.example:8080/P?x=1"},
        {"https://e.com/x?&&", "https://e.com/x"},
        {"http://[::1]:8000", "http://[::1]:8000/"},
        {"https://e.com/a b", "https://e.com/a%20b"},
        // paths stay as written, escapes and dot segments included
        {"https://E.com/a%2Fb", "https://e.com/a%2Fb"},
        {"https://e.com/wiki/Foo_(bar)#History", "https://e.com/wiki/Foo_(bar)"},
        {"https://e.com/%7Euser/", "https://e.com/%7Euser/"},
        {"https://e.com/site/public/../private/secret.html", "https://e.com/site/public/../private/secret.html"},
        // a host is lower-cased when it decodes to UTF-8 without "%", otherwise the text stays as written
        {"https://B%C3%BCcher.Example/x", "https://bücher.example/x"},
        {"http://%25E4/", "http://%25E4/"},
        {"HTTP://a%2541.example/", "HTTP://a%2541.example/"},
        {"http://%E4/?b=1&a=2", "http://%E4/?b=1&a=2"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonicalCandidateURL(c.in), c.want) << c.in;
}

// The path is copied, while the query is decoded and encoded again. So "%7e" stays in the path but
// becomes "~" in the query, "%2f" becomes "%2F", and "%20" and "+" both end up as "+". Equal
// queries written differently thus compare equal.
TEST(CanonicalCandidateURL, KeepsPathEscapesAndWritesQueryEscapesOneWay) {
    EXPECT_EQ(canonicalCandidateURL("https://e.com/%7e/%2f/%3f/%e9?k=%7e&c=%2f&v=%20&n=a+b"),
              "https://e.com/%7e/%2f/%3f/%e9?c=%2F&k=~&n=a+b&v=+");
    EXPECT_EQ(canonicalCandidateURL("https://e.com/x?v=%2F&n=a+b&k=%C3%A9"), "https://e.com/x?k=%C3%A9&n=a+b&v=%2F");
}

bool isUTF8(std::string_view s) {
    // The loop has no step of its own: it ends because decodeUTF8 moves i past what it has read.
    // Empty text counts as valid.
    for (std::size_t i = 0; i < s.size();)
        if (decodeUTF8(s, i) == invalidCodePoint) return false;
    return true;
}

// canonicalCandidateURL as candidate.h states it, spelled out with the URL reader of core/url.h.
// Common URLs are canonicalised without the reader; both ways must agree.
std::string canonicalByURLReader(std::string_view text) {
    std::string trimmed = trimSpace(text);
    auto u = parseURL(trimmed);
    // The host held here is already decoded, so a "%" in it cannot be written back as it is.
    // "%25E4" decodes to "%E4", and a second reading of that text would decode it again to a
    // single byte, another host. Such hosts, and those that are not UTF-8, leave the whole text as
    // written apart from the trimming.
    if (!u || u->host.empty() || u->host.find('%') != std::string::npos || !isUTF8(u->host)) return trimmed;
    std::vector<QueryPair> kept;
    for (const auto& pair : parseQuery(u->rawQuery)) {
        // Lower case serves the comparison alone; the pair is kept with its name as written.
        std::string name = toLowerASCII(pair.first);
        if (!name.starts_with("utm_") && name != "ref" && name != "source" && name != "fbclid" && name != "gclid")
            kept.push_back(pair);
    }
    // The sort must be stable and look only at the name, since the order of values under a
    // repeated name can carry meaning. Names compare byte by byte, so "A" comes before "a".
    std::stable_sort(kept.begin(), kept.end(),
                     [](const QueryPair& a, const QueryPair& b) { return a.first < b.first; });
    std::string path = u->escapedPath();
    std::string out = u->scheme + "://" + (u->hasUserinfo ? u->userinfo + "@" : "") + lowerUnicode(u->host);
    out += path.starts_with('/') ? path : "/" + path;
    if (!kept.empty()) out += "?" + encodeQuery(kept);
    return out;
}

// Text of every shape the canonical form meets: common and uncommon URLs, broken ones, hosts
// and paths that decode to something else.
const std::string trickyURLs[] = {
    // escapes, broken ones included
    "https://e.com/%7e/%2F/%3f/%e9/%25/%00?k=%7e&c=%2f&v=%20&w=%C3%A9&x=%c3%a9&y=%41&z=%FF",
    "https://e.com/a%zz", "https://e.com/a%4", "https://e.com/a%", "https://e.com/x?k=%zz&a=1",
    "https://e.com/x?k=a%2&a=1", "https://e.com/x?k=%&a=1", "https://e.com/x#%zz", "https://e.com/x#%41",
    // one pair each, as one pair out of the ordinary changes the way the whole query is read
    "https://e.com/?x=%c3%a9", "https://e.com/?k=%7E", "https://e.com/?v=%20", "https://e.com/?v=%2B",
    "https://e.com/?a+b=1", "https://e.com/?a%20b=1", "https://e.com/?%41=1", "https://e.com/?b",
    "https://e.com/?=",
    // "+" and blanks
    "https://e.com/a+b?n=a+b&a+b=1&a%20b=2&c=%2B", "https://e.com/a b?q=a b",
    // empty pairs, names without "=", repeated names, names the reader drops
    "https://e.com/?&&a=1&&", "https://e.com/?b&a&=v&=", "https://e.com/?a=2&b=1&a=1&A=0&a==b",
    "https://e.com/?a;b=1&c=d;e", "https://e.com/?UTM_x=1&utm_=2&Ref=3&refs=4&source=5&fbclid=6&GCLID=7&utm=8",
    // non-ASCII and bytes a path escapes
    "https://É.example/é?é=É", "https://e.com/\xff", "https://e.com/[x]/!*'()/\"<>", "https://e.com/$&+,;=:@~",
    // IPv6 hosts, ports, userinfo
    "http://[::1]:8080/x?b=1&a=2", "http://[::1", "https://E.com:/x", "https://e.com:8a/", "https://e.com:80:80/",
    "https://:80/", "HTTPS://User:Pw@Host.EXAMPLE:8443?b&a=1", "https://@e.com/", "https://a@b@e.com/",
    "https://u%41@e.com", "https://a_b.e.com/", "https://a!b/", "https://%41.com/",
    // schemes and shapes
    "HTTPS://E.COM", "h2tp://e.com/", "a+b://e.com/", "https:///x", "https:/x", "//e.com/x", "e.com/x?b=1&a=2",
    "mailto:a@e.com?subject=x", "  https://E.com/x?b=2&a=1#f \u3000", "https://e.com/x\x01", "https://e.com?x",
    "https://e.com#x?y", "https://e.com/x?y#z?w",
    // paths kept as written, hosts that decode to something else, paths that look like hosts
    "https://e.com/a%2Fb", "https://e.com/wiki/Foo_(bar)", "https://e.com/%7Euser/", "https://e.com/%7e%2f%41",
    "https://e.com/site/public/../private/./secret.html", "https://e.com/a%2Fb c", "https://e.com/(x)\xc3\xa9",
    "http://%25E4/", "HTTP://a%2541.example/", "http://%E4/", "http://%C3%A9.Example/", "http://\xff.example/",
    "http://[fe80::1%25en0]:8080/", "HTTPS://\xc4\xb0STANBUL.example/", "https://e.com%25/x",
    "http:/%2F127.0.0.1:8999/x", "http:////127.0.0.1/x", "/%2Fevil.example/x", "///",
};

// The list also holds text the reader rejects or finds no host in. For those both ways must give
// back the trimmed input, so the comparison covers refusals as well as rewritten URLs.
TEST(CanonicalCandidateURL, AgreesWithTheURLReader) {
    for (const auto& in : trickyURLs) EXPECT_EQ(canonicalCandidateURL(in), canonicalByURLReader(in)) << in;
}

// Candidates are merged by canonical URL, so the form has to be stable: if a second pass changed
// the text, a stored canonical URL and a newly computed one could name the same page differently.
TEST(CanonicalCandidateURL, CanonicalTextIsItsOwnCanonicalForm) {
    for (const auto& in : trickyURLs) {
        std::string once = canonicalCandidateURL(in);
        EXPECT_EQ(canonicalCandidateURL(once), once) << in;
    }
}

TEST(NormalizeLicense, MarksOpenLicencesEligible) {
    struct Case {
        std::string in;
        NormalizedLicense want;
    };
    // Names are trimmed and upper-cased, and blank input becomes UNKNOWN. An eligible name need
    // not equal a known licence: "LIMITED USE" contains the letters MIT, and "BAD\xEF\xBF\xBD MIT"
    // carries them after a replaced byte. A licence given as a URL keeps its upper-cased text but
    // stays UNKNOWN.
    const Case cases[] = {
        {"CC-BY-NC-4.0", {"CC-BY-NC-4.0", "ELIGIBLE"}},
        {"Limited use", {"LIMITED USE", "ELIGIBLE"}},
        {"Proprietary", {"PROPRIETARY", "UNKNOWN"}},
        {"  \t ", {"UNKNOWN", "UNKNOWN"}},
        {"", {"UNKNOWN", "UNKNOWN"}},
        {" mit ", {"MIT", "ELIGIBLE"}},
        {"Public Domain", {"PUBLIC DOMAIN", "ELIGIBLE"}},
        {"https://creativecommons.org/licenses/by/4.0/", {"HTTPS://CREATIVECOMMONS.ORG/LICENSES/BY/4.0/", "UNKNOWN"}},
        {"Apache 2.0", {"APACHE 2.0", "ELIGIBLE"}},
        {"NOASSERTION", {"NOASSERTION", "UNKNOWN"}},
        {"Licença Pública Geral", {"LICENÇA PÚBLICA GERAL", "UNKNOWN"}},
        {"Straße ǆ ﬁ ｍｉｔ", {"STRAßE Ǆ ﬁ ＭＩＴ", "UNKNOWN"}},  // simple mappings only: one code point each
        {"bad\xff mit", {"BAD\xEF\xBF\xBD MIT", "ELIGIBLE"}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeLicense(c.in), c.want) << c.in;
}

// The whole encoded text is compared, so a changed key order fails too. The status is not set
// here, which shows DISCOVERED to be the default. A number such as rank or trust_score is written
// as a plain JSON number.
TEST(SourceCandidate, JSONKeysInOrderWithEmptyOptionalsLeftOut) {
    SourceCandidate c;
    c.project_id = "p";
    c.provider = "GITHUB";
    c.query = "q";
    c.rank = 2;
    c.url = "u";
    c.canonical_url = "u";
    c.title = "t";
    c.source_type = "WEB";
    c.license_status = "UNKNOWN";
    c.trust_score = 0.9;
    c.relevance = 0.5;
    EXPECT_EQ(*json::encode(c),
              R"({"project_id":"p","provider":"GITHUB","query":"q","rank":2,"url":"u","canonical_url":"u","title":"t",)"
              R"("source_type":"WEB","license_status":"UNKNOWN","trust_score":0.9,"relevance":0.5,"status":"DISCOVERED"})");
}

TEST(IsSpatialObjective, KindOrKeywords) {
    struct Case {
        std::string kind, name, objective;
        bool want;
    };
    // The kind is compared after trimming and without regard to case, and is enough by itself. Any
    // other kind does not rule a project out: a RESEARCH project still counts when its name or
    // objective holds a keyword, in English or Chinese. Keywords are found inside longer words, so
    // "Toolkit" matches through "tool".
    const Case cases[] = {
        {"  spatial_invention ", "", "", true},
        {"", "Survey", "review of academic work", true},  // "academic" holds "cad"
        {"", "Toolkit", "", true},
        {"", "Storage box", "keep things tidy", false},
        {"", "3D printer bed", "", true},
        {"RESEARCH", "Language models", "compare benchmarks", false},
        {"RESEARCH", "新型", "产品设计方法", true},
        {"", "夾具", "機械手臂", true},
        {"", "OBJECT tracking", "", true},
    };
    for (const auto& c : cases) {
        ResearchProject p;
        p.project_kind = c.kind;
        p.name = c.name;
        p.objective = c.objective;
        EXPECT_EQ(isSpatialObjective(p), c.want) << c.kind << "|" << c.name << "|" << c.objective;
    }
}

}  // namespace
}  // namespace tessary
