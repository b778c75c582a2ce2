/*
 * Drives five search providers against a FakeProviders object and checks both directions: the
 * request that goes out, and the candidate list built from the JSON or Atom that comes back. A
 * test sets config values and scripted answers on the fake first, then searches, then reads either
 * the recorded requests or the returned candidates. The fake is the shared state, so tests, and
 * the cases inside the table-driven ones, build their own. Later tests cover failed or malformed
 * answers, the cap on results, memory use and cancellation.
 */
#include "discovery/provider.h"

#include <gtest/gtest.h>

#include "core/peak_memory.h"
#include "discovery/fake_providers.h"

namespace tessary {
namespace {

using test::FakeProviders;

// Searches under the background context, which nothing here cancels. The cancellation test needs
// its own context and so calls Search directly.
Result<std::vector<SourceCandidate>> search(FakeProviders& f, const searchProvider& p, const std::string& query = "q",
                                            int limit = 5) {
    return p.Search(Context::background(), f.app, query, limit);
}

TEST(SearchProviders, OrderAndAvailability) {
    auto providers = searchProviders();
    std::vector<std::string> names;
    for (const auto& p : providers) names.push_back(p->Name());
    // Comparing whole vectors pins the order as well as the names. The checks below rely on that
    // order when they take index 0 to be Brave.
    EXPECT_EQ(names, (std::vector<std::string>{"BRAVE_WEB", "GITHUB", "CROSSREF", "ARXIV", "OPENALEX"}));
    LocalConfig config;
    EXPECT_FALSE(providers[0]->Available(config));
    // A key made only of white space counts as no key, while " key " with blanks around it still
    // counts as one.
    config.brave_search_api_key = " \t ";
    EXPECT_FALSE(providers[0]->Available(config));
    config.brave_search_api_key = " key ";
    EXPECT_TRUE(providers[0]->Available(config));
    // Starts at 1 because only the first provider needs a credential; the others must be available
    // with a default config.
    for (std::size_t i = 1; i < providers.size(); ++i) EXPECT_TRUE(providers[i]->Available(LocalConfig{})) << names[i];
}

TEST(SearchProviders, RequestsCarryPathQueryAndHeaders) {
    FakeProviders f;
    f.app.config.brave_search_api_key = "brave-key";
    f.app.config.openalex_mailto = "me+x@example.org";
    // No answer is scripted, yet each search must succeed, so the fake has to reply by default.
    // The query "a b&c" has a space and an ampersand so that the escaping shows: it must arrive as
    // a+b%26c, since a bare & would start a new parameter.
    for (const auto& p : searchProviders()) ASSERT_TRUE(search(f, *p, "a b&c", 7).ok()) << p->Name();

    auto brave = f.to("/brave");
    // The size is asserted before brave[0] is read, because indexing an empty vector is undefined.
    // The same guard precedes the other requests below.
    ASSERT_EQ(brave.size(), 1u);
    EXPECT_EQ(brave[0].target, "/brave/res/v1/web/search?q=a+b%26c&count=7&safesearch=moderate");
    EXPECT_EQ(brave[0].header("Accept"), "application/json");
    EXPECT_EQ(brave[0].header("X-Subscription-Token"), "brave-key");
    EXPECT_EQ(brave[0].header("User-Agent"), "tessary-test/1");

    auto github = f.to("/github");
    ASSERT_EQ(github.size(), 1u);
    EXPECT_EQ(github[0].target, "/github/search/repositories?q=a+b%26c&sort=stars&order=desc&per_page=7");
    EXPECT_EQ(github[0].header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(github[0].header("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(github[0].headers.count("Authorization"), 0u) << "no token, no header";

    auto crossref = f.to("/crossref");
    ASSERT_EQ(crossref.size(), 1u);
    EXPECT_EQ(crossref[0].target,
              "/crossref/works?query=a+b%26c&rows=7&select=DOI,title,URL,abstract,license,type,published,created");
    EXPECT_EQ(crossref[0].header("Accept"), "application/json");

    auto arxiv = f.to("/arxiv");
    ASSERT_EQ(arxiv.size(), 1u);
    // Only the caller's text is escaped. The colon of the all: prefix stays literal, as do the
    // commas of the Crossref select list above.
    EXPECT_EQ(arxiv[0].target, "/arxiv/api/query?search_query=all:a+b%26c&start=0&max_results=7&sortBy=relevance");
    EXPECT_EQ(arxiv[0].header("User-Agent"), "tessary-test/1");
    // The counts are added so that one check proves both headers absent, although the config used
    // here does hold a Brave key.
    EXPECT_EQ(arxiv[0].headers.count("X-Subscription-Token") + arxiv[0].headers.count("Authorization"), 0u);

    auto openalex = f.to("/openalex");
    ASSERT_EQ(openalex.size(), 1u);
    EXPECT_EQ(openalex[0].target, "/openalex/works?search=a+b%26c&per-page=7&mailto=me%2Bx%40example.org");
}

TEST(SearchProviders, OptionalCredentialsAndBlankHeaders) {
    FakeProviders f;
    f.app.config.github_token = "gh-token";
    f.app.config.user_agent = "  ";
    ASSERT_TRUE(search(f, githubProvider()).ok());
    ASSERT_TRUE(search(f, openAlexProvider()).ok());
    auto github = f.to("/github");
    ASSERT_EQ(github.size(), 1u);
    EXPECT_EQ(github[0].header("Authorization"), "Bearer gh-token");
    // Only the blank value is ruled out; the check leaves open what, if anything, is sent in its
    // place.
    EXPECT_NE(github[0].header("User-Agent"), "  ") << "a blank header value is not sent";
    auto openalex = f.to("/openalex");
    ASSERT_EQ(openalex.size(), 1u);
    EXPECT_EQ(openalex[0].target, "/openalex/works?search=q&per-page=5") << "no mailto key without an address";
}

TEST(BraveProvider, MapsWebResults) {
    FakeProviders f;
    // The second and third results lack a title, a usable address or everything. They must still
    // come back as candidates, which is why three are expected.
    f.answer("/brave", {200, R"({"web":{"results":[
        {"title":"Gripper <b>design</b>","url":"https://Example.com/g?utm_source=x","description":"A <em>robot</em> gripper","age":"2 days ago"},
        {"title":null,"url":"/relative","extra":[1,2]},
        {}
    ]},"query":{"original":"q"}})"});
    auto got = search(f, braveProvider(), "gripper design");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    const auto& a = (*got)[0];
    EXPECT_EQ(a.provider, "BRAVE_WEB");
    EXPECT_EQ(a.query, "gripper design");
    EXPECT_EQ(a.rank, 1);
    // The address is kept as received, while canonical_url below has the host in lower case and
    // the utm_source parameter removed.
    EXPECT_EQ(a.url, "https://Example.com/g?utm_source=x");
    EXPECT_EQ(a.canonical_url, "https://example.com/g");
    EXPECT_EQ(a.title, "Gripper <b>design</b>");
    EXPECT_EQ(a.snippet, "A <em>robot</em> gripper") << "descriptions keep their markup";
    EXPECT_EQ(a.source_type, "WEB");
    EXPECT_EQ(a.published_at, "2 days ago");
    EXPECT_EQ(a.license, "UNKNOWN");
    EXPECT_EQ(a.license_status, "UNKNOWN");
    EXPECT_DOUBLE_EQ(a.trust_score, 0.65);
    // Both words of the query, gripper and design, occur in this result.
    EXPECT_DOUBLE_EQ(a.relevance, 1.0);
    EXPECT_EQ(a.status, "DISCOVERED");
    EXPECT_EQ(a.project_id, "");
    // The rank is the position in the answer counted from 1, so incomplete results use up a rank
    // too.
    EXPECT_EQ((*got)[1].rank, 2);
    EXPECT_DOUBLE_EQ((*got)[1].trust_score, 0.6) << "no host: the BRAVE_WEB floor";
    EXPECT_EQ((*got)[2].url, "");
}

TEST(GithubProvider, LicenceRules) {
    FakeProviders f;
    f.answer("/github", {200, R"({"total_count":4,"items":[
        {"html_url":"https://github.com/a/one","full_name":"a/one","description":"d","updated_at":"2026-01-02T03:04:05Z","license":null},
        {"html_url":"https://github.com/a/two","full_name":"a/two","license":{"spdx_id":"NOASSERTION","name":"Other"}},
        {"html_url":"https://github.com/a/three","full_name":"a/three","license":{"spdx_id":" ","name":"MIT License"}},
        {"html_url":"https://example.com/mirror","full_name":"a/four","license":{"spdx_id":"unknown","name":"Apache-2.0"}}
    ]})"});
    auto got = search(f, githubProvider(), "one");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 4u);
    struct Want {
        std::string license, status;
    };
    const Want want[] = {{"UNKNOWN", "UNKNOWN"}, {"NOASSERTION", "UNKNOWN"}, {"MIT LICENSE", "ELIGIBLE"}, {"APACHE-2.0", "ELIGIBLE"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*got)[i].license, want[i].license) << i;
        EXPECT_EQ((*got)[i].license_status, want[i].status) << i;
        EXPECT_EQ((*got)[i].source_type, "CODE_REPOSITORY");
    }
    EXPECT_EQ((*got)[0].title, "a/one");
    EXPECT_EQ((*got)[0].snippet, "d");
    EXPECT_EQ((*got)[0].published_at, "2026-01-02T03:04:05Z");
    EXPECT_DOUBLE_EQ((*got)[0].trust_score, 0.9);
    // The fourth item is hosted on example.com instead of github.com and scores 0.88, against 0.9
    // for the first.
    EXPECT_DOUBLE_EQ((*got)[3].trust_score, 0.88);
}

TEST(CrossrefProvider, MapsWorks) {
    FakeProviders f;
    f.answer("/crossref", {200, R"({"status":"ok","message":{"items":[
        {"DOI":"10.1000/xyz","title":["Soft robots","Second"],"abstract":"<jats:p>Soft\n <i>grippers</i></jats:p>",
         "license":[{"URL":"http://creativecommons.org/licenses/by/4.0/"},{"URL":"x"}],"created":{"date-time":"2020-05-01T00:00:00Z"}},
        {"DOI":"10.1000/abc","URL":"https://example.org/paper","title":[],"license":[{"URL":"https://cc-by.example/"}]},
        {"title":["Neither"]}
    ]}})"});
    auto got = search(f, crossrefProvider(), "soft robots");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    const auto& a = (*got)[0];
    // This work has a DOI but no URL, so the address is the DOI appended to a resolver base. The
    // second work has both, and its own URL wins.
    EXPECT_EQ(a.url, "https://doi.example/10.1000/xyz");
    EXPECT_EQ(a.title, "Soft robots");
    // The \n is a JSON escape and arrives as a real line break. After it come the original space
    // and the blank left by <i>, hence two spaces; the blanks left by the outer tags are trimmed
    // off the ends.
    EXPECT_EQ(a.snippet, "Soft\n  grippers") << "tags become blanks, inner white space stays";
    // The work has no published member, so the date comes from created.
    EXPECT_EQ(a.published_at, "2020-05-01T00:00:00Z");
    // The first entry of the licence list is used, in upper case, and the second is ignored. Its
    // status stays UNKNOWN, whereas the next work's licence, whose address contains "cc-by", is
    // ELIGIBLE.
    EXPECT_EQ(a.license, "HTTP://CREATIVECOMMONS.ORG/LICENSES/BY/4.0/");
    EXPECT_EQ(a.license_status, "UNKNOWN");
    EXPECT_EQ(a.source_type, "PAPER");
    EXPECT_DOUBLE_EQ(a.trust_score, 0.9);
    EXPECT_EQ((*got)[1].url, "https://example.org/paper");
    EXPECT_EQ((*got)[1].title, "10.1000/abc") << "an empty title list gives the DOI";
    EXPECT_EQ((*got)[1].license_status, "ELIGIBLE");
    // With neither a DOI nor a URL the candidate is kept with an empty address.
    EXPECT_EQ((*got)[2].url, "");
    EXPECT_EQ((*got)[2].license, "UNKNOWN");
}

TEST(ArxivProvider, ReadsTheAtomFeedByLocalNames) {
    FakeProviders f;
    // The first entry uses the a: prefix and the second has no namespace at all, so matching on
    // prefix or namespace would lose one of them. The feed's own title must not be taken for an
    // entry's.
    f.answer("/arxiv", {200, R"(<?xml version="1.0" encoding="UTF-8"?>
<a:feed xmlns:a="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">
  <a:title>query results</a:title>
  <a:entry>
    <a:id> http://arxiv.org/abs/2401.00001v1 </a:id>
    <a:published>2024-01-01T00:00:00Z </a:published>
    <a:title>
      Neural &amp; <![CDATA[<CAD>]]> models
    </a:title>
    <a:summary> We study things. </a:summary>
    <arxiv:license>http://creativecommons.org/licenses/by/4.0/</arxiv:license>
    <a:link a:href="" rel="alternate"/>
    <a:link href="http://arxiv.org/pdf/2401.00001v1" rel="related"/>
    <a:link href="https://arxiv.org/abs/2401.00001v1" rel="alternate"/>
  </a:entry>
  <entry>
    <id>  http://arxiv.org/abs/2401.00002v1  </id>
    <title>Only related</title>
    <link href="http://arxiv.org/pdf/2401.00002v1" rel="related"/>
    <link href="http://other/alt" rel="Alternate"/>
  </entry>
</a:feed>)", "application/atom+xml"});
    auto got = search(f, arxivProvider(), "neural models");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    const auto& a = (*got)[0];
    EXPECT_EQ(a.url, "https://arxiv.org/abs/2401.00001v1") << "an alternate link with an empty href is skipped";
    // The entity is decoded, the CDATA text is joined in as plain characters, and the line breaks
    // and indentation around the title are trimmed.
    EXPECT_EQ(a.title, "Neural & <CAD> models");
    EXPECT_EQ(a.snippet, "We study things.");
    // The date keeps its trailing blank, unlike the title and summary, which are trimmed.
    EXPECT_EQ(a.published_at, "2024-01-01T00:00:00Z ");
    EXPECT_EQ(a.license, "HTTP://CREATIVECOMMONS.ORG/LICENSES/BY/4.0/");
    EXPECT_EQ(a.source_type, "PAPER");
    EXPECT_EQ(a.rank, 1);
    // With no matching link the address falls back to the entry's id, trimmed of its surrounding
    // blanks.
    EXPECT_EQ((*got)[1].url, "http://arxiv.org/abs/2401.00002v1") << "rel must be exactly alternate";
    EXPECT_EQ((*got)[1].license, "UNKNOWN");
    EXPECT_EQ((*got)[1].rank, 2);
}

TEST(OpenAlexProvider, UrlChoiceAndLicences) {
    FakeProviders f;
    f.answer("/openalex", {200, R"({"meta":{},"results":[
        {"id":"https://openalex.org/W1","doi":"https://doi.org/10.1/a","display_name":"One","publication_date":"2021-02-03",
         "best_oa_location":{"landing_page_url":"https://oa.example/1","license":null,"is_oa":true},
         "primary_location":{"landing_page_url":"https://pub.example/1"}},
        {"id":"https://openalex.org/W2","doi":"","display_name":"Two",
         "best_oa_location":{"landing_page_url":"","license":"cc-by","is_oa":true},
         "primary_location":{"landing_page_url":"https://pub.example/2"}},
        {"id":"https://openalex.org/W3","doi":"https://doi.org/10.1/c","display_name":"Three","best_oa_location":null,"primary_location":null},
        {"id":"https://openalex.org/W4","best_oa_location":{"license":"other","is_oa":false}}
    ]})"});
    auto got = search(f, openAlexProvider(), "x");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 4u);
    struct Want {
        std::string url, license, status;
    };
    // The address is the first non-empty one of the best open-access page, the primary page, the
    // DOI and the id; each row stops one step further down. Row two takes its address from the
    // primary location but its licence still from the best one. Row one is open access with a null
    // licence, which gives OPEN_ACCESS_UNSPECIFIED, a text that does not make it eligible.
    const Want want[] = {
        {"https://oa.example/1", "OPEN_ACCESS_UNSPECIFIED", "UNKNOWN"},
        {"https://pub.example/2", "CC-BY", "ELIGIBLE"},
        {"https://doi.org/10.1/c", "UNKNOWN", "UNKNOWN"},
        {"https://openalex.org/W4", "OTHER", "UNKNOWN"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*got)[i].url, want[i].url) << i;
        EXPECT_EQ((*got)[i].license, want[i].license) << i;
        EXPECT_EQ((*got)[i].license_status, want[i].status) << i;
        EXPECT_EQ((*got)[i].snippet, "");
        EXPECT_DOUBLE_EQ((*got)[i].trust_score, 0.9);
    }
    EXPECT_EQ((*got)[0].title, "One");
    EXPECT_EQ((*got)[0].published_at, "2021-02-03");
}

TEST(SearchProviders, HostileAnswersAreErrorsNotCrashes) {
    struct Case {
        std::string service;
        test::ScriptedAnswer answer;
        std::string wantPrefix;  // of the error; empty: the search succeeds
        int wantResults = -1;    // when it succeeds; -1: not counted
    };
    // 17 << 20 is 17,825,792 blanks. Placed inside an array they make a very long body that is
    // still well-formed JSON.
    const std::string huge(17u << 20, ' ');
    // 1000 results, where 5 are asked for.
    auto many = [](const std::string& item, const std::string& separator = ",") {
        std::string out = item;
        // Counts from 1 because out already holds the first item, giving 1000 in all. XML entries
        // need no comma between them, so that case passes an empty separator.
        for (int i = 1; i < 1000; ++i) out += separator + item;
        return out;
    };
    // A failed status is reported with the trimmed body after it, except for arXiv, which gives
    // the status alone. Bytes that are not valid UTF-8, such as \xe9, must not fail a search, and
    // a JSON null counts as an answer with no results. In the last row the later "Results" is a
    // string, so the search fails although the earlier list is good.
    const Case cases[] = {
        {"/github", {403, "  {\"message\":\"API rate limit exceeded\"}\n"}, "search provider HTTP 403: {\"message\":\"API rate limit exceeded\"}"},
        {"/crossref", {500, ""}, "search provider HTTP 500: "},
        {"/arxiv", {503, "down", "text/plain"}, "arXiv HTTP 503"},
        {"/brave", {200, "{\"web\": [1, 2"}, "decode search answer"},
        {"/openalex", {200, "<html>busy</html>"}, "decode search answer"},
        {"/github", {200, R"({"items":{"html_url":"x"}})"}, "decode search answer"},
        {"/crossref", {200, R"({"message":{"items":[{"title":"not a list"}]}})"}, "decode search answer"},
        {"/openalex", {200, "[" + huge + "1]", "application/octet-stream"}, "decode search answer"},
        {"/arxiv", {200, "<feed><entry>", "application/atom+xml"}, "decode arXiv feed"},
        {"/arxiv", {200, "", "application/atom+xml"}, "decode arXiv feed"},
        {"/brave", {200, "{\"web\":{\"results\":[{\"title\":\"caf\xe9 <b>\"}]}}"}, ""},
        {"/arxiv", {200, "<feed><entry><title>caf\xe9</title></entry></feed>", "application/atom+xml"}, ""},
        {"/github", {200, "null"}, "", 0},
        // Each answer keeps at most the number of results asked for.
        {"/brave", {200, R"({"web":{"results":[)" + many("{}") + "]}}"}, "", 5},
        {"/github", {200, R"({"items":[)" + many(R"({"html_url":"https://github.com/a/b"})") + "]}"}, "", 5},
        {"/crossref", {200, R"({"message":{"items":[)" + many("{}") + "]}}"}, "", 5},
        {"/arxiv", {200, "<feed>" + many("<entry/>", "") + "</feed>", "application/atom+xml"}, "", 5},
        {"/openalex", {200, R"({"results":[)" + many("{}") + "]}"}, "", 5},
        // The later of two members that differ in letter case is read, as for any record.
        {"/github", {200, R"({"items":[{},{},{},{},{},{},{}],"ITEMS":[{},{}]})"}, "", 2},
        {"/openalex", {200, R"({"results":[{},{},{},{},{},{},{}],"Results":"none"})"}, "decode search answer"},
    };
    for (const auto& c : cases) {
        FakeProviders f;
        f.app.config.brave_search_api_key = "k";
        f.answer(c.service, c.answer);
        for (const auto& p : searchProviders()) {
            // Ties a service path to the provider that calls it. A new service needs its own line
            // here, or its cases are skipped by the continue below without checking anything.
            bool target = (c.service == "/brave" && p->Name() == "BRAVE_WEB") ||
                          (c.service == "/github" && p->Name() == "GITHUB") ||
                          (c.service == "/crossref" && p->Name() == "CROSSREF") ||
                          (c.service == "/arxiv" && p->Name() == "ARXIV") ||
                          (c.service == "/openalex" && p->Name() == "OPENALEX");
            if (!target) continue;
            auto got = search(f, *p);
            if (c.wantPrefix.empty()) {
                ASSERT_TRUE(got.ok()) << c.service << ": " << got.error().message();
                // The -1 default has to be tested before the cast, which would turn it into a huge
                // unsigned number.
                if (c.wantResults >= 0) EXPECT_EQ(got->size(), static_cast<std::size_t>(c.wantResults)) << c.service;
            } else {
                // Only the first 40 characters are printed, because one of the bodies is about 17
                // MiB long.
                ASSERT_FALSE(got.ok()) << c.service << " " << c.answer.body.substr(0, 40);
                // substr stops at the end of a message shorter than the prefix, so such a message
                // fails the comparison instead of throwing.
                EXPECT_EQ(got.error().message().substr(0, c.wantPrefix.size()), c.wantPrefix) << got.error().message();
            }
        }
    }
}

// A JSON answer of 8 MiB of empty results costs a small multiple of the results kept, not of
// the results sent.
TEST(SearchProviders, AnAnswerOfMillionsOfResultsCostsLittleMemory) {
    struct Case {
        std::string service, name, head, item, tail;
    };
    const Case cases[] = {
        {"/brave", "BRAVE_WEB", R"({"web":{"results":[)", "{}", "]}}"},
        {"/github", "GITHUB", R"({"items":[)", "{}", "]}"},
        {"/crossref", "CROSSREF", R"({"message":{"items":[)", "{}", "]}}"},
        {"/openalex", "OPENALEX", R"({"results":[)", "{}", "]}"},
    };
    for (const auto& c : cases) {
        // The first item goes in without a comma, and the loop then adds three bytes, ",{}", at a
        // time. Reaching 8,388,608 bytes takes about 2.8 million items.
        std::string body = c.head + c.item;
        while (body.size() < (8u << 20)) body += "," + c.item;
        FakeProviders f;
        f.app.config.brave_search_api_key = "k";
        f.answer(c.service, {200, body + c.tail});
        for (const auto& p : searchProviders()) {
            if (p->Name() != c.name) continue;
            // The callback reports through its bool, since a failure in the child arrives here
            // only as a missing value. The body is built before this call, outside the measured
            // work.
            auto growth = test::peakGrowthOf([&] {
                auto got = search(f, *p);
                return got.ok() && got->size() == 5;
            });
            ASSERT_TRUE(growth.has_value()) << c.name << ": the search failed in the child";
            // The limit of 67,108,864 bytes is eight times the body, or about 24 bytes for each
            // result sent. Building a candidate with its many strings for each of them would
            // exceed it.
            EXPECT_LT(*growth, std::int64_t{64} << 20) << c.name;  // holds under sanitizers too
        }
    }
}

TEST(SearchProviders, CanceledContextFailsTheSearch) {
    FakeProviders f;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Canceled before the search starts, so the provider is handed a context that is already
    // finished.
    cancel();
    auto got = githubProvider().Search(ctx, f.app, "q", 3);
    ASSERT_FALSE(got.ok());
    // Checks the kind of the error, so that callers can tell a cancellation from a failed provider
    // without reading the message.
    EXPECT_TRUE(got.error().is(ErrorKind::Canceled)) << got.error().message();
}

}  // namespace
}  // namespace tessary
