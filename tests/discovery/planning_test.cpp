/*
 * These tests follow a research project on its way to ranked sources: queries are planned and
 * merged, a budget bounds them, each query goes to the providers, and the pooled results and seed
 * URLs are merged, scored and ranked. The pure steps come first, with candidates built by hand.
 * Discovery and the model's query expansion then run against local HTTP servers that record what
 * they receive, so request counts and targets prove which searches were made. Each test, or each
 * case in a loop, builds its own servers, so counts start from zero. Tests with failing providers
 * capture standard output, where each failed search is logged.
 */
#include "discovery/planning.h"

#include <gtest/gtest.h>

#include "discovery/fake_providers.h"
#include "json/parse.h"

namespace tessary {
namespace {

using test::FakeProviders;
using test::FakeServer;

// The kind is a plain RESEARCH, so design queries appear only when the wording of the name or
// objective calls for them or a test changes the kind.
ResearchProject project(const std::string& name, const std::string& objective) {
    ResearchProject p;
    p.id = "proj-1";
    p.name = name;
    p.objective = objective;
    p.project_kind = "RESEARCH";
    return p;
}

// This counts requests whatever service they went to, so a test can show that no service beyond
// the ones it names was called.
std::size_t totalRequests(const FakeProviders& f) { return f.server.requests().size(); }

TEST(DeterministicQueries, FixedQueriesThenDesignQueriesThenQuestions) {
    auto plain = deterministicQueries(project("Vector DB", "compare indexes"));
    EXPECT_EQ(plain, (std::vector<std::string>{
                         "Vector DB compare indexes", "Vector DB official documentation", "Vector DB research paper",
                         "Vector DB GitHub implementation", "compare indexes systematic review",
                         "compare indexes benchmark experiment"}));

    auto spatial = project("Cable clip", "a 3D printed clip");
    // Of these five questions two survive. The second repeats the first in another case, the third
    // is empty, and the fourth equals the fixed query "Cable clip official documentation" when
    // case is ignored. With six fixed and three design queries that makes 11, questions last, so a
    // small query cap cuts the questions first.
    spatial.questions = {"  Which PLA grade? ", "which pla grade?", "", "cable clip Official Documentation", "Load?"};
    auto got = deterministicQueries(spatial);
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got[6], "Cable clip parametric CAD design");
    EXPECT_EQ(got[7], "a 3D printed clip mechanism design manufacturability");
    EXPECT_EQ(got[8], "a 3D printed clip OpenSCAD FreeCAD Blender prototype");
    EXPECT_EQ(got[9], "Which PLA grade?") << "trimmed, first form kept";
    EXPECT_EQ(got[10], "Load?");

    // With both parts empty, the query made of name and objective is blank and dropped, and the
    // other five lose their leading blank.
    auto empty = project("", "");
    EXPECT_EQ(deterministicQueries(empty),
              (std::vector<std::string>{"official documentation", "research paper", "GitHub implementation",
                                        "systematic review", "benchmark experiment"}));
}

// Queries are compared trimmed and lower-cased, but the first spelling is what is kept, without
// its outer blanks. Lower-casing only ASCII letters would leave all the pairs from other scripts
// unmerged.
TEST(MergeQueries, CaseAndSpacesAcrossScripts) {
    EXPECT_EQ(mergeQueries({" Ωμέγα ", "ωμέγα", "ПРИВЕТ мир", "привет МИР", "  ", "a", "A "}),
              (std::vector<std::string>{"Ωμέγα", "ПРИВЕТ мир", "a"}));
    // Full-width Latin, Armenian, Georgian and Deseret letters have case too.
    EXPECT_EQ(mergeQueries({"ＣＰＵ cooling", "ｃｐｕ cooling", "ԱՐԵՎ", "արեվ", "ᲐᲑᲒ", "აბგ", "𐐀𐐁", "𐐨𐐩"}),
              (std::vector<std::string>{"ＣＰＵ cooling", "ԱՐԵՎ", "ᲐᲑᲒ", "𐐀𐐁"}));
}

// The canonical URL and rank are left unset on purpose: ranking has to fill them in, and the tests
// read them from its result.
SourceCandidate cand(const std::string& url, const std::string& title, double trust, double relevance) {
    SourceCandidate c;
    c.url = url;
    c.title = title;
    c.trust_score = trust;
    c.relevance = relevance;
    return c;
}

// This lists the URL as given, not the canonical one, so it shows which member of a merged group
// won.
std::vector<std::string> urls(const std::vector<SourceCandidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.url);
    return out;
}

TEST(DedupeAndRank, SameCanonicalURLKeepsTheBetterOrTheEarlier) {
    // The score is trust × 0.55 + relevance × 0.45. A1 and A2 both reach 0.5825, so the earlier
    // stays; B2 reaches 0.72 and replaces B1. The two candidates without a URL would score 1.0 and
    // lead the list, so their absence shows that they are dropped before ranking.
    auto ranked = dedupeAndRankCandidates(
        {
            cand("https://e.com/a?utm_source=x", "A1", 0.65, 0.5),
            cand("https://E.com/a#top", "A2", 0.65, 0.5),  // equal score: the earlier stays
            cand("https://e.com/b", "B1", 0.65, 0.5),
            cand("https://e.com/b?ref=z", "B2", 0.9, 0.5),  // better: replaces
            cand("   ", "blank", 1, 1),
            cand("", "empty", 1, 1),
        },
        0);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].title, "B2");
    EXPECT_EQ(ranked[0].canonical_url, "https://e.com/b");
    EXPECT_EQ(ranked[1].title, "A1");
    EXPECT_EQ(ranked[0].rank, 1);
    EXPECT_EQ(ranked[1].rank, 2);
}

TEST(DedupeAndRank, TitlesMergeAcrossURLs) {
    // Titles are compared in lower case with runs of blanks reduced to one. The first entry scores
    // 0.5825, the second takes its place with 0.72, and the third, again 0.5825, changes nothing.
    // An empty title says nothing about the page, so treating two of them as equal would lose
    // sources.
    auto ranked = dedupeAndRankCandidates(
        {
            cand("https://one.example/p", "Soft  Robotics\tHandbook", 0.65, 0.5),
            cand("https://two.example/p", " soft robotics HANDBOOK ", 0.9, 0.5),  // better: takes the entry
            cand("https://three.example/p", "SOFT ROBOTICS handbook", 0.65, 0.5),  // not better
            cand("https://four.example/p", "", 0.65, 0.5),
            cand("https://five.example/p", "", 0.65, 0.5),  // empty titles never merge
        },
        0);
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].url, "https://two.example/p");
    EXPECT_EQ(ranked[0].canonical_url, "https://two.example/p") << "the winner keeps its own canonical URL";
    // The two untitled pages tie at 0.5825, so the canonical URL decides and "five" comes before
    // "four", although it arrived later.
    EXPECT_EQ(urls(ranked), (std::vector<std::string>{"https://two.example/p", "https://five.example/p",
                                                      "https://four.example/p"}));
}

TEST(DedupeAndRank, LaterTitleMatchFollowsTheWinnersKey) {
    // The title of a later winner is mapped to the entry's key, so a third candidate with that
    // title competes with the same entry.
    auto ranked = dedupeAndRankCandidates(
        {
            cand("https://a.example/", "First", 0.65, 0.5),
            cand("https://a.example/?utm_medium=m", "Second", 0.9, 0.5),
            cand("https://b.example/", "second", 0.9, 1.0),
        },
        0);
    // "Second" replaces "First" under the same canonical URL with 0.72 against 0.5825. The last
    // candidate has another URL but the title "second", and its 0.945 takes the entry. If only the
    // title "First" led to the entry, two results would remain.
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].url, "https://b.example/");
}

TEST(DedupeAndRank, TiesByCanonicalURLAndLimit) {
    std::vector<SourceCandidate> pool;
    // Each title is the URL itself, so that no two of these tied candidates merge by title.
    for (const char* u : {"https://z.example/", "https://b.example/", "https://m.example/", "https://a.example/"})
        pool.push_back(cand(u, u, 0.65, 0.5));
    // The best candidate is added last: it survives a limit of 3 only if the limit is applied
    // after sorting.
    pool.push_back(cand("https://top.example/", "top", 0.9, 1.0));
    auto ranked = dedupeAndRankCandidates(pool, 3);
    EXPECT_EQ(urls(ranked), (std::vector<std::string>{"https://top.example/", "https://a.example/", "https://b.example/"}));
    for (std::size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(ranked[i].rank, static_cast<std::int64_t>(i + 1));
    // A limit of zero or less means no limit, not an empty result.
    EXPECT_EQ(dedupeAndRankCandidates(pool, 0).size(), 5u);
    EXPECT_EQ(dedupeAndRankCandidates(pool, -1).size(), 5u);
}

TEST(DedupeAndRank, TitleKeysFoldUnicodeCaseAndSpaces) {
    auto ranked = dedupeAndRankCandidates(
        {
            cand("https://a.example/", "Ωμέγα\u00a0\u00a0Robotics", 0.65, 0.5),
            cand("https://b.example/", " ωμέγα\u3000ROBOTICS\t", 0.9, 0.5),
            cand("https://c.example/", "ПРИВЕТ мир", 0.65, 0.5),
            cand("https://d.example/", "привет\u2003МИР", 0.9, 1.0),
            cand("https://e.example/", "Bad\xff", 0.65, 0.5),
            cand("https://f.example/", "bad\xfe", 0.9, 0.5),  // every invalid byte reads as U+FFFD
            cand("https://g.example/", "Ωμέγα Robotic s", 0.65, 0.5),
        },
        0);
    // The scores are 0.945 for d, 0.72 for b and f, and 0.5825 for g; b precedes f by URL. The
    // last title stays apart because the blank inside "Robotic s" makes it a different key, as
    // blanks are reduced but not removed.
    EXPECT_EQ(urls(ranked), (std::vector<std::string>{"https://d.example/", "https://b.example/", "https://f.example/",
                                                      "https://g.example/"}));
}

TEST(DedupeAndRank, FullTiesKeepTheOrderOfFirstArrival) {
    // The first group's winner arrives last and ties with the second group on score and canonical URL.
    const std::vector<SourceCandidate> pool = {
        cand("https://x.example/", "T", 0.65, 0.5),
        cand("https://y.example/", "S", 0.9, 0.5),
        cand("https://y.example/?ref=t", "T", 0.9, 0.5),
    };
    // The third candidate shares its canonical URL with S but its title with T, and the title
    // decides: it replaces T's first entry, 0.72 against 0.5825. Matched by URL it would only tie
    // with S and be dropped, leaving S in front. Both groups now have the same score and canonical
    // URL, so T leads because its group was opened first.
    auto ranked = dedupeAndRankCandidates(pool, 0);
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].title, "T");
    EXPECT_EQ(ranked[1].title, "S");
    // The limit must cut the very order that the full list has. A partial sort that ignored
    // arrival order could return S here.
    auto first = dedupeAndRankCandidates(pool, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].title, "T");
}

// The query is quoted and its line breaks and tabs are escaped, so a query cannot split its log
// entry over several lines. The provider name and the error message follow without quotes.
TEST(LogSearchProviderError, OneQuotedLineOnStandardOutput) {
    testing::internal::CaptureStdout();
    logSearchProviderError("GITHUB", "say \"hi\"\\ \n\tnow", Error("search provider HTTP 403: rate"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "search provider GITHUB query \"say \\\"hi\\\"\\\\ \\n\\tnow\": search provider HTTP 403: rate\n");
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"café 機械", "\"café 機械\""},
        {"a\x01\x7f", "\"a\\x01\\x7f\""},
        {"bad\xff", "\"bad\\xff\""},
        {"nb\u00a0sp\u2028", "\"nb\\u00a0sp\\u2028\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteForLog(c.in), c.want) << c.in;
}

TEST(DiscoveryBudget, DefaultsAndBounds) {
    struct Case {
        std::int64_t queries, results, candidates, requests;
        std::size_t providers;
        DiscoveryBudget want;
    };
    // Zero and negative values select the defaults of 8 queries, 6 results and 80 candidates, and
    // large ones are cut to 20, 20 and 500. The request default is the final query count times the
    // number of providers: 8 × 5 = 40, 8 × 4 = 32, 3 × 2 = 6. A request budget that is given
    // stands by itself, so 1000 is kept although 20 × 5 is only 100.
    const Case cases[] = {
        {0, 0, 0, 0, 5, {8, 6, 80, 40}},
        {-3, -1, -1, -1, 4, {8, 6, 80, 32}},
        {50, 99, 9999, 1000, 5, {20, 20, 500, 1000}},
        {3, 1, 1, 0, 2, {3, 1, 1, 6}},
    };
    for (const auto& c : cases) {
        ResearchBudget b;
        b.max_search_queries = c.queries;
        b.max_results_per_query = c.results;
        b.max_discovered_candidates = c.candidates;
        b.max_search_requests = c.requests;
        auto got = discoveryBudget(b, c.providers);
        EXPECT_EQ(got.maxSearchQueries, c.want.maxSearchQueries) << c.queries;
        EXPECT_EQ(got.maxResultsPerQuery, c.want.maxResultsPerQuery) << c.results;
        EXPECT_EQ(got.maxCandidates, c.want.maxCandidates) << c.candidates;
        EXPECT_EQ(got.maxSearchRequests, c.want.maxSearchRequests) << c.requests;
    }
}

// Numbered questions are all different, so merging removes none of them and n controls the length
// of the query list.
ResearchProject withQuestions(int n) {
    auto p = project("Name", "objective text");
    for (int i = 0; i < n; ++i) p.questions.push_back("question " + std::to_string(i));
    return p;
}

TEST(DiscoverSources, QueryCapFollowsTheBudget) {
    struct Case {
        std::int64_t maxQueries;
        std::size_t want;
    };
    for (const Case c : {Case{0, 8}, Case{50, 20}, Case{3, 3}}) {
        FakeProviders f;
        auto p = withQuestions(24);  // 30 merged queries
        p.budget.max_search_queries = c.maxQueries;
        // One request is enough, because the plan lists the queries chosen under the cap, not the
        // ones that were sent. It also keeps each case quick.
        p.budget.max_search_requests = 1;
        auto got = discoverSources(Context::background(), f.app, p);
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_EQ(got->plan.queries.size(), c.want) << c.maxQueries;
        EXPECT_EQ(got->plan.queries.front(), "Name objective text");
        EXPECT_EQ(totalRequests(f), 1u);
    }
}

TEST(DiscoverSources, RequestBudgetStopsInProviderOrder) {
    FakeProviders f;
    f.app.config.brave_search_api_key = "k";
    auto p = withQuestions(0);
    // Three requests go to the first three providers, one each. So the first query visits the
    // providers in turn before the second query starts, and a tight budget still gives some
    // variety of sources. The plan names all five providers, even the two that were never reached.
    p.budget.max_search_requests = 3;
    auto got = discoverSources(Context::background(), f.app, p);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->plan.providers, (std::vector<std::string>{"BRAVE_WEB", "GITHUB", "CROSSREF", "ARXIV", "OPENALEX"}));
    EXPECT_EQ(f.to("/brave").size(), 1u);
    EXPECT_EQ(f.to("/github").size(), 1u);
    EXPECT_EQ(f.to("/crossref").size(), 1u);
    EXPECT_EQ(totalRequests(f), 3u);
    // The position found must equal the length of the path with its "?", which makes q the first
    // parameter; the trailing "&" shows that the value ends there and others follow.
    EXPECT_EQ(f.to("/github")[0].target.find("q=Name+objective+text&"), std::string("/github/search/repositories?").size());
}

// Without a request budget the default covers the full grid: two queries make 10 requests with a
// Brave key and 8 without. A provider that lacks its key is left out of the plan altogether, so it
// takes no share of the budget.
TEST(DiscoverSources, UnsetRequestBudgetReachesEveryProviderWithEveryQuery) {
    for (bool braveKey : {true, false}) {
        FakeProviders f;
        if (braveKey) f.app.config.brave_search_api_key = "k";
        auto p = withQuestions(0);
        p.budget.max_search_queries = 2;
        auto got = discoverSources(Context::background(), f.app, p);
        ASSERT_TRUE(got.ok()) << got.error().message();
        std::size_t providers = braveKey ? 5 : 4;
        EXPECT_EQ(got->plan.providers.size(), providers);
        EXPECT_EQ(totalRequests(f), 2 * providers) << braveKey;
        EXPECT_EQ(f.to("/brave").size(), braveKey ? 2u : 0u);
    }
}

TEST(DiscoverSources, ProviderResultsCountSuccessfulSearchesOnly) {
    FakeProviders f;
    // The same two repositories answer both queries, so the provider's count is 4 while merging
    // leaves 2 candidates. The count is taken before duplicates are removed.
    f.answer("/github", {200, R"({"items":[{"html_url":"https://github.com/a/b","full_name":"a/b"},
                                            {"html_url":"https://github.com/c/d","full_name":"c/d"}]})"});
    f.answer("/crossref", {500, "oops"});
    // This answer has status 200 but cannot be read as a feed, so the failure comes from decoding
    // rather than from the HTTP status. Both kinds are logged and neither ends the discovery.
    f.answer("/arxiv", {200, "not xml <", "text/plain"});
    auto p = withQuestions(0);
    p.budget.max_search_queries = 2;
    testing::internal::CaptureStdout();
    auto got = discoverSources(Context::background(), f.app, p);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got.ok()) << got.error().message();
    // OPENALEX is present with 0 because its empty answer was a successful search. CROSSREF and
    // ARXIV are absent because theirs failed, so a missing key and a zero mean different things.
    EXPECT_EQ(got->plan.provider_results, (std::map<std::string, std::int64_t>{{"GITHUB", 4}, {"OPENALEX", 0}}));
    EXPECT_EQ(got->candidates.size(), 2u) << "the same two repositories from both queries";
    EXPECT_EQ(got->plan.candidate_count, 2);
    EXPECT_NE(out.find("search provider CROSSREF query \"Name objective text\": search provider HTTP 500: oops\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("search provider ARXIV query \"Name official documentation\": decode arXiv feed"), std::string::npos)
        << out;
    for (const auto& c : got->candidates) EXPECT_EQ(c.project_id, "proj-1");
}

TEST(DiscoverSources, SeedsComeAfterSearchesEvenWhenTheBudgetStopsThem) {
    FakeProviders f;
    for (const char* s : {"/github", "/crossref", "/arxiv", "/openalex"}) f.answer(s, {503, "down"});
    auto p = withQuestions(0);
    p.budget.max_search_requests = 2;
    // Seeds cost no request, so they are added although the budget of two is spent on failed
    // searches. They are trimmed and the blank one is dropped, which leaves three. Text that is
    // not a URL is kept as a candidate.
    p.seed_urls = {" https://Docs.Example.com/guide?utm_campaign=x ", "  ", "not a url", "https://github.com/o/r"};
    testing::internal::CaptureStdout();
    auto got = discoverSources(Context::background(), f.app, p);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->plan.provider_results.empty());
    ASSERT_EQ(got->candidates.size(), 3u);
    const auto& github = got->candidates[0];  // 0.9 × 0.55 + 0.45 beats 0.65 × 0.55 + 0.45
    EXPECT_EQ(github.url, "https://github.com/o/r");
    EXPECT_EQ(github.source_type, "CODE_REPOSITORY");
    EXPECT_DOUBLE_EQ(github.trust_score, 0.9);
    const auto& docs = got->candidates[1];
    // The URL keeps its case and tracking parameter, and the title is copied from it; only the
    // canonical URL is cleaned up.
    EXPECT_EQ(docs.url, "https://Docs.Example.com/guide?utm_campaign=x");
    EXPECT_EQ(docs.title, docs.url);
    EXPECT_EQ(docs.canonical_url, "https://docs.example.com/guide");
    EXPECT_EQ(docs.provider, "ADMIN_SEED");
    EXPECT_EQ(docs.query, "admin seed");
    EXPECT_EQ(docs.license, "UNKNOWN");
    EXPECT_EQ(docs.license_status, "UNKNOWN");
    EXPECT_DOUBLE_EQ(docs.relevance, 1.0);
    EXPECT_DOUBLE_EQ(docs.trust_score, 0.65);
    EXPECT_EQ(docs.source_type, "WEB");
    EXPECT_EQ(docs.project_id, "proj-1");
    // A seed has relevance 1.0 whatever its text, so this one still scores 0.45 × 0.55 + 0.45 =
    // 0.6975. That puts it behind the 0.8075 of the docs page.
    const auto& bad = got->candidates[2];
    EXPECT_EQ(bad.canonical_url, "not a url");
    EXPECT_DOUBLE_EQ(bad.trust_score, 0.45);
    EXPECT_EQ(bad.source_type, "WEB");
    EXPECT_EQ(bad.rank, 3);
}

// A provider that ignores the limit it is sent and answers every search with count results.
class FloodProvider final : public searchProvider {
public:
    explicit FloodProvider(std::size_t count) : count_(count) {}
    bool Available(const LocalConfig&) const override { return true; }
    std::string Name() const override { return "FLOOD"; }
    Result<std::vector<SourceCandidate>> Search(const Context&, const App&, const std::string& query,
                                                int) const override {
        std::vector<SourceCandidate> out(count_);
        for (std::size_t i = 0; i < count_; ++i) {
            // Index and query together make each URL unique, and the title repeats it. Otherwise
            // results would merge, and a shrunken list could hide what the pool limit does.
            out[i].url = "https://flood.example/" + std::to_string(i) + "/" + queryEscape(query);
            out[i].title = out[i].url;
            finishCandidate(out[i], Name(), query, static_cast<std::int64_t>(i + 1));
        }
        return out;
    }

private:
    std::size_t count_;
};

TEST(DiscoverSources, PoolIsBoundedAndLaterCandidatesAreDropped) {
    struct Case {
        std::size_t perSearch;
        bool seedKept;  // the seed, the best candidate, comes last
    };
    // In the first case 3 × 10 results leave room in the pool. In the second, three searches of
    // half the pool's size offer more than it can hold, so nothing is left for the seed, which is
    // added last.
    for (const Case c : {Case{10, true}, Case{maxPooledCandidates / 2, false}}) {
        FakeProviders f;
        std::vector<std::unique_ptr<searchProvider>> providers;
        providers.push_back(std::make_unique<FloodProvider>(c.perSearch));
        auto p = withQuestions(0);
        p.budget.max_search_queries = 3;
        p.seed_urls = {"https://github.com/o/r"};
        auto got = discoverSources(Context::background(), f.app, p, providers);
        ASSERT_TRUE(got.ok()) << got.error().message();
        // The count includes results that the full pool turned away: it says what the provider
        // returned, not what was kept.
        EXPECT_EQ(got->plan.provider_results.at("FLOOD"), static_cast<std::int64_t>(3 * c.perSearch));
        // The seed scores 0.945 from trust 0.9 and relevance 1.0, while the flood pages cannot
        // pass 0.8075 with trust 0.65. If the seed is in the pool at all it must come first, so
        // looking at the front is enough for both cases.
        EXPECT_EQ(got->candidates.front().provider == "ADMIN_SEED", c.seedKept) << c.perSearch;
    }
}

TEST(DiscoverSources, NoProviderAvailable) {
    FakeProviders f;
    std::vector<std::unique_ptr<searchProvider>> onlyBrave;
    // No Brave key is configured, so the one provider in the list is unavailable. The seed does
    // not rescue the run: the error comes back before any request is made.
    onlyBrave.push_back(std::make_unique<braveProvider>());
    auto p = withQuestions(0);
    p.seed_urls = {"https://example.com"};
    auto got = discoverSources(Context::background(), f.app, p, onlyBrave);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "no search providers are available");
    EXPECT_EQ(totalRequests(f), 0u);
}

TEST(DiscoverSources, DeadlineDuringPacingEndsTheDiscovery) {
    FakeProviders f;
    // The delay is far longer than the deadline, so the wait itself has to notice that the context
    // has ended. Otherwise the test would sit for a minute and go on to the next provider.
    f.app.config.search_request_delay_ms = 60'000;
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
    auto got = discoverSources(ctx, f.app, withQuestions(0));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(ErrorKind::DeadlineExceeded)) << got.error().message();
    EXPECT_EQ(totalRequests(f), 1u) << "the wait follows the first successful search";
    cancel();
}

TEST(DiscoverSources, NoPacingAfterAFailedSearch) {
    FakeProviders f;
    f.app.config.search_request_delay_ms = 60'000;
    for (const char* s : {"/github", "/crossref", "/arxiv"}) f.answer(s, {500, "x"});
    f.answer("/openalex", {200, R"({"results":[]})"});
    // The time allowed is ample for four local requests but tiny beside the 60-second delay. A
    // wait after any one of the failures would use it up, and OPENALEX would never be asked.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(1500));
    testing::internal::CaptureStdout();
    auto got = discoverSources(ctx, f.app, withQuestions(0));
    testing::internal::GetCapturedStdout();
    cancel();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(ErrorKind::DeadlineExceeded)) << got.error().message();
    EXPECT_EQ(totalRequests(f), 4u) << "three failures went on at once; the first success waited";
}

// A research model service that records the request and answers from a script.
struct ModelService {
    int status = 200;
    std::string answer = R"({"queries":["  extra one ","Name objective text","extra two"]})";
    // The handler reads status and answer anew for each request, so a test sets them after
    // construction but before it calls the code. It takes no lock, so they must not change while a
    // request is running. The server is declared last and is therefore destroyed first, while the
    // fields it reads still exist.
    FakeServer server{[this](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(answer, "application/json");
    }};
};

TEST(ModelExpandedQueries, RequestDocumentAndAnswer) {
    ModelService model;
    FakeProviders f;
    f.app.config.research_model_url = model.server.url() + "/expand";
    f.app.config.research_model_api_key = "secret";
    auto p = project("Clip", "hold <cables> & \"wires\"");
    p.project_kind = "SPATIAL_INVENTION";
    p.questions = {"q1"};
    auto got = modelExpandedQueries(Context::background(), f.app, p);
    // The answer comes back as the model gave it: outer blanks stay, and so does a query that the
    // fixed list already has. Trimming and removing repeats is the task of mergeQueries.
    EXPECT_EQ(got, (std::vector<std::string>{"  extra one ", "Name objective text", "extra two"}));
    auto reqs = model.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/expand");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(reqs[0].body,
              R"({"project":{"name":"Clip","objective":"hold \u003ccables\u003e \u0026 \"wires\"",)"
              R"("project_kind":"SPATIAL_INVENTION","questions":["q1"]},)"
              R"("required_output":{"max_queries":12,"queries":"array of concise web, paper, code and official-source searches"},)"
              R"("schema":"ZELK_SOURCE_DISCOVERY_QUERY_REQUEST_V1"})");

    // The second call shows the two optional parts missing: an empty question list is sent as null
    // rather than [], and an empty key leaves the Authorization header out instead of sending a
    // bare "Bearer".
    p.questions.clear();
    f.app.config.research_model_api_key.clear();
    (void)modelExpandedQueries(Context::background(), f.app, p);
    reqs = model.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[1].body.find(R"("questions":null)"), std::string::npos) << reqs[1].body;
    EXPECT_EQ(reqs[1].headers.count("Authorization"), 0u);
}

TEST(ModelExpandedQueries, EveryFailureIsAnEmptyList) {
    struct Case {
        int status;
        std::string answer;
    };
    // Most rows spoil one thing at a time. The 500 carries a valid body, so the status alone must
    // reject it, and one number among the strings rejects the whole list rather than just that
    // entry. The row with 3 MiB of blanks ends in a valid document, and leading blanks are legal
    // JSON, so only its size can make it fail.
    const Case cases[] = {
        {500, R"({"queries":["x"]})"},
        {200, "not json"},
        {200, R"({"queries":"x"})"},
        {200, R"({"queries":["x",1]})"},
        {200, R"(["x"])"},
        {200, R"({"queries":["x")"},
        {200, std::string(3u << 20, ' ') + R"({"queries":["x"]})"},
        {200, R"({"other":1})"},
    };
    for (const auto& c : cases) {
        ModelService model;
        model.status = c.status;
        model.answer = c.answer;
        FakeProviders f;
        f.app.config.research_model_url = model.server.url();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto got = modelExpandedQueries(Context::background(), f.app, project("a", "b"));
        // Both streams are checked, since expansion is an optional extra: unlike a failed provider
        // search, its failure leaves no trace in the log.
        std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_TRUE(got.empty()) << c.status << " " << c.answer.substr(0, 30);
        EXPECT_EQ(out, "") << "silent";
    }
    FakeProviders f;
    // A URL of blanks counts as not configured. The address after it is set but has no server
    // behind it, so it covers a failed connection. Callers see the same empty list for both.
    f.app.config.research_model_url = "  ";
    EXPECT_TRUE(modelExpandedQueries(Context::background(), f.app, project("a", "b")).empty());
    f.app.config.research_model_url = "http://127.0.0.1:9/unreachable";
    EXPECT_TRUE(modelExpandedQueries(Context::background(), f.app, project("a", "b")).empty());
}

TEST(DiscoverSources, SpatialProjectEndToEnd) {
    ModelService model;
    // The second query repeats the design query "Clip parametric CAD design" in another case, so
    // it adds nothing when the lists are merged.
    model.answer = R"({"queries":["hinge fatigue testing","CLIP PARAMETRIC CAD DESIGN"]})";
    FakeProviders f;
    f.app.config.brave_search_api_key = "k";
    f.app.config.research_model_url = model.server.url();
    f.answer("/brave", {200, R"({"web":{"results":[
        {"title":"Snap-fit clip design guide","url":"https://www.example.com/snap?utm_source=brave","description":"clip hinge"},
        {"title":"Living hinge CAD","url":"https://pytorch.org/not-really","description":""}]}})"});
    f.answer("/github", {200, R"({"items":[{"html_url":"https://github.com/maker/clip","full_name":"maker/clip",
        "description":"parametric clip","license":{"spdx_id":"MIT","name":"MIT License"}}]})"});
    // The title differs from the first Brave title only in case and in a doubled blank, so both
    // have the same title key and compete for one entry despite their different URLs.
    f.answer("/crossref", {200, R"({"message":{"items":[{"DOI":"10.5/clip","title":["Snap-fit  clip design GUIDE"],
        "abstract":"<p>clip</p>"}]}})"});
    f.answer("/arxiv", {200, R"(<feed xmlns="http://www.w3.org/2005/Atom"></feed>)", "application/atom+xml"});
    f.answer("/openalex", {200, R"({"results":[]})"});

    auto p = project("Clip", "cable clip with living hinge");
    p.project_kind = "spatial_invention";
    p.questions = {"What hinge thickness?", "Which material?"};
    p.seed_urls = {"https://github.com/maker/clip", "https://notes.example.org/clip"};
    // The cap applies to the merged list, so only the first two fixed queries are left. Design
    // queries, questions and the model's suggestions are all cut.
    p.budget.max_search_queries = 2;
    p.budget.max_results_per_query = 3;

    auto got = discoverSources(Context::background(), f.app, p);
    ASSERT_TRUE(got.ok()) << got.error().message();
    const auto& plan = got->plan;
    EXPECT_EQ(plan.project_id, "proj-1");
    EXPECT_EQ(plan.queries, (std::vector<std::string>{"Clip cable clip with living hinge", "Clip official documentation"}));
    EXPECT_EQ(plan.providers, (std::vector<std::string>{"BRAVE_WEB", "GITHUB", "CROSSREF", "ARXIV", "OPENALEX"}));
    // Each provider answers both queries alike, so the counts are twice the scripted items: 4 for
    // Brave, 2 each for GitHub and Crossref. These 8 results and the 2 seeds merge into the 4
    // candidates checked below.
    EXPECT_EQ(plan.provider_results, (std::map<std::string, std::int64_t>{
                                         {"ARXIV", 0}, {"BRAVE_WEB", 4}, {"CROSSREF", 2}, {"GITHUB", 2}, {"OPENALEX", 0}}));
    EXPECT_FALSE(plan.created_at.empty());
    // The count parameter is the project's own limit of 3 results per query, not the default of 6.
    EXPECT_EQ(f.to("/brave")[0].target, "/brave/res/v1/web/search?q=Clip+cable+clip+with+living+hinge&count=3&safesearch=moderate");

    std::vector<std::string> ranked;
    // The provider is part of the text because the repository arrives both as a seed and as a
    // search result, and the URL alone would not show which of them won.
    for (const auto& c : got->candidates) ranked.push_back(c.provider + " " + c.canonical_url);
    // Scores (trust × 0.55 + relevance × 0.45): the GitHub seed 0.945 beats the search result
    // for the same repository (relevance 0.25); the other seed 0.8075; the pytorch.org page
    // 0.72 (first query, 2 of 4 terms); the Crossref paper 0.645 (second query, 1 of 3 terms)
    // takes the entry of the Brave page with the same title (0.5825).
    EXPECT_EQ(ranked, (std::vector<std::string>{
                          "ADMIN_SEED https://github.com/maker/clip",
                          "ADMIN_SEED https://notes.example.org/clip",
                          "BRAVE_WEB https://pytorch.org/not-really",
                          "CROSSREF https://doi.example/10.5/clip",
                      }))
        << testing::PrintToString(ranked);
    EXPECT_EQ(plan.candidate_count, static_cast<std::int64_t>(got->candidates.size()));
    auto planJSON = json::encode(plan);
    ASSERT_TRUE(planJSON.ok());
    // The keys come in alphabetical order, as the map sorts them, and not in the order in which
    // the providers are asked. Providers with no results are written as 0.
    EXPECT_NE(planJSON->find(R"("provider_results":{"ARXIV":0,"BRAVE_WEB":4,"CROSSREF":2,"GITHUB":2,"OPENALEX":0})"),
              std::string::npos);
}

}  // namespace
}  // namespace tessary
