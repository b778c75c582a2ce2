// Ranking a large discovery pool and canonicalising candidate URLs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "discovery/planning.h"

namespace {

using tessary::SourceCandidate;

std::vector<SourceCandidate> pool(std::size_t n) {
    std::vector<SourceCandidate> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        SourceCandidate c;
        // About one in five repeats an earlier URL or title, as several providers answer alike.
        std::size_t id = i % 5 == 0 ? i / 2 : i;
        c.url = "https://Host" + std::to_string(id % 97) + ".example.org/paper/" + std::to_string(id) +
                "?utm_source=feed&b=2&a=" + std::to_string(id) + "#section";
        c.title = "A Study of  Topic " + std::to_string(i % 7 == 0 ? i / 3 : i);
        c.trust_score = 0.65 + static_cast<double>(i % 3) * 0.1;
        c.relevance = static_cast<double>(i % 11) / 10.0;
        out.push_back(std::move(c));
    }
    return out;
}

void BM_DedupeAndRank5000(benchmark::State& state) {
    const auto candidates = pool(5000);
    for (auto _ : state) {
        state.PauseTiming();
        auto input = candidates;  // the caller hands its pool over
        state.ResumeTiming();
        auto ranked = tessary::dedupeAndRankCandidates(std::move(input), 500);
        benchmark::DoNotOptimize(ranked.data());
    }
    state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_DedupeAndRank5000)->Unit(benchmark::kMillisecond);

void BM_CanonicalCandidateURL(benchmark::State& state) {
    const std::string url = "  HTTPS://Docs.Example.ORG/guide/install%20notes/?utm_source=x&z=last&a=first+word&ref=y#top ";
    for (auto _ : state) benchmark::DoNotOptimize(tessary::canonicalCandidateURL(url));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanonicalCandidateURL);

// A URL outside the common shape (userinfo, a host that is not ASCII, a query name with an
// escape), read with the URL parser.
void BM_CanonicalCandidateURLUncommon(benchmark::State& state) {
    const std::string url =
        "https://reader@Bücher.Example/Katalog/Neu%20im%20Mai?utm_medium=mail&s%C3%A9rie=2&a=1#liste";
    for (auto _ : state) benchmark::DoNotOptimize(tessary::canonicalCandidateURL(url));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanonicalCandidateURLUncommon);

}  // namespace

BENCHMARK_MAIN();
