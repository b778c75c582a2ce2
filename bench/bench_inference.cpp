// The inference relay's own cost: the time a task spends in the agent on top of the backend's
// time, for a 2 KiB chat request and a 4 KiB answer over loopback. Reported per task as the
// median and 99th percentile (counters p50_us and p99_us, microseconds) besides the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "inference/worker.h"
#include "json/parse.h"
#include "loopback_server.h"

using namespace tessary;
using Clock = std::chrono::steady_clock;

namespace {

std::string filler(std::size_t n) {
    std::string s;
    const std::string words = "the quick brown fox jumps over the lazy dog <and> & ";
    while (s.size() < n) s += words;
    s.resize(n);
    return s;
}

// A chat request of about 2 KiB as a control plane hands it out.
json::Value chatRequest() {
    std::string text = R"({"model":"requested","stream":true,"temperature":0.70,"max_tokens":512,"messages":[)"
                       R"({"role":"system","content":"You are a helpful assistant."},{"role":"user","content":")" +
                       filler(1850) + R"("}],"seed":123456789012345678901234567890})";
    return *json::parse(text);
}

// A chat-completions answer of about 4 KiB.
std::string chatAnswer() {
    return R"({"id":"chatcmpl-1","object":"chat.completion","created":1760000000,"model":"m","choices":[)"
           R"({"index":0,"message":{"role":"assistant","content":")" +
           filler(3900) +
           R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":412,"completion_tokens":800,"total_tokens":1212}})";
}

struct Fixture {
    std::atomic<std::int64_t> backendNanos{0};
    const std::string answer = chatAnswer();
    LoopbackServer backend{[this](const ServerRequest&, ServerResponse& res) {
        auto begin = Clock::now();
        res.headers.emplace_back("Content-Type", "application/json");
        res.body = answer;
        backendNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begin).count();
    }};
    LoopbackServer controlPlane{[](const ServerRequest&, ServerResponse& res) {
        res.headers.emplace_back("Content-Type", "application/json");
        res.body = R"({"ok":true})";
    }};
    std::filesystem::path home = std::filesystem::temp_directory_path() / "tessary-bench-inference";
    App app;
    InferenceTask task;
    InferenceProbeResult probe;

    Fixture() {
        std::filesystem::create_directories(home);
        app.home = home.string();
        app.companion.server_url = controlPlane.url();
        app.companion.auth_token = "token";
        app.companion.node_id = "node-3c9e1d2a";
        app.signer = std::make_unique<Ed25519Signer>(*Ed25519Signer::create(ed25519Generate()));
        app.client = std::make_unique<HttpClient>(clientLimit);
        app.config.created_at = app.config.updated_at = now();
        task.id = "task-1";
        task.request = chatRequest();
        probe = {true, backend.url() + "/v1/chat/completions", "m", ""};
    }
    ~Fixture() { std::filesystem::remove_all(home); }
};

// Time per task in the agent, less the backend handler's own time; the percentiles go into
// counters because Google Benchmark reports only means and medians of repetitions.
template <class Step>
void measure(benchmark::State& st, Fixture& f, Step step) {
    std::vector<double> samples;
    for (auto _ : st) {
        auto begin = Clock::now();
        if (!step()) {
            st.SkipWithError("task failed");
            return;
        }
        auto total = std::chrono::duration<double>(Clock::now() - begin).count();
        double overhead = total - static_cast<double>(f.backendNanos.load()) * 1e-9;
        st.SetIterationTime(overhead);
        samples.push_back(overhead);
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))] * 1e6; };
    st.counters["p50_us"] = at(0.50);
    st.counters["p99_us"] = at(0.99);
}

// Rewrite, forward, read the answer and build the signed completion: the relay proper.
void BM_InferenceRelayOverhead(benchmark::State& st) {
    Fixture f;
    Context ctx = Context::background();
    measure(st, f, [&] {
        auto completion = relayInferenceTask(f.app, ctx, "lease", f.task, f.probe);
        return completion.ok() && completion->body.status_code == 200 && completion->body.error.empty();
    });
}
BENCHMARK(BM_InferenceRelayOverhead)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The whole task: the relay, the completion's post to the control plane and the durable save
// of the state.
void BM_InferenceTaskWithReport(benchmark::State& st) {
    Fixture f;
    Context ctx = Context::background();
    measure(st, f, [&] { return executeInferenceTask(f.app, ctx, "lease", f.task, f.probe).ok(); });
}
BENCHMARK(BM_InferenceTaskWithReport)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The request rewrite alone (decode, set model and stream, sorted compact encoding).
void BM_RewriteInferenceRequest(benchmark::State& st) {
    json::Value request = chatRequest();
    for (auto _ : st) benchmark::DoNotOptimize(rewriteInferenceRequest(request, "m"));
}
BENCHMARK(BM_RewriteInferenceRequest)->Unit(benchmark::kMicrosecond);

// Signing the completion that carries the 4 KiB answer (canonical form and Ed25519), the part of
// the relay that no network is involved in.
void BM_SignInferenceCompletion(benchmark::State& st) {
    App app;
    app.signer = std::make_unique<Ed25519Signer>(*Ed25519Signer::create(ed25519Generate()));
    InferenceWorkerCompleteBody body;
    body.node_id = "node-3c9e1d2a";
    body.task_id = "task-1";
    body.lease_token = "lease";
    body.timestamp = now();
    body.status_code = 200;
    body.response = *json::parse(chatAnswer());
    body.prompt_tokens = 412;
    body.completion_tokens = 800;
    for (auto _ : st) benchmark::DoNotOptimize(signInferenceBody(app, body));
}
BENCHMARK(BM_SignInferenceCompletion)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
