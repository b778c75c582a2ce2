// The five search providers' answers: the first byte picks the provider, the rest is its
// answer, served over loopback. Any answer is a result or an error, never a crash, and a
// result holds at most the number of candidates asked for, ranked from 1.
#include <mutex>

#include "discovery/provider.h"
#include "fuzz_check.h"
#include "loopback_server.h"

using namespace tessary;
using tessary::fuzz::require;

namespace {

constexpr int askedFor = 5;

struct Providers {
    std::mutex mu;
    std::string answer;
    LoopbackServer server{[this](const ServerRequest&, ServerResponse& res) {
        std::lock_guard lock(mu);
        res.body = answer;
    }};
    App app;
    std::vector<std::unique_ptr<searchProvider>> all = searchProviders();

    Providers() {
        app.client = std::make_unique<HttpClient>(std::chrono::seconds(10));
        app.config.user_agent = "tessary-fuzz/1";
        app.config.brave_search_api_key = "key";
        for (std::string* endpoint : {&app.endpoints.braveWeb, &app.endpoints.github, &app.endpoints.crossref,
                                      &app.endpoints.arxiv, &app.endpoints.openalex, &app.endpoints.doi})
            *endpoint = server.url();
    }
};

Providers& providers() {
    static Providers p;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Providers& p = providers();
    {
        std::lock_guard lock(p.mu);
        p.answer.assign(fuzz::asText(data + 1, size - 1));
    }
    const searchProvider& provider = *p.all[data[0] % p.all.size()];
    auto got = provider.Search(Context::background(), p.app, "fuzz query", askedFor);
    if (!got.ok()) return 0;
    require(got->size() <= static_cast<std::size_t>(askedFor), "no more results than asked for");
    for (std::size_t i = 0; i < got->size(); ++i)
        require((*got)[i].rank == static_cast<std::int64_t>(i + 1), "results are ranked from 1 in answer order");
    return 0;
}
