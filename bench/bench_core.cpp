// Signing a typical report and saving the agent's files durably.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>

#include "core/app.h"
#include "core/control_plane.h"

using namespace tessary;

namespace {

// A phase report as the research run sends it, signed by a fresh key.
void BM_SignTypicalReport(benchmark::State& st) {
    auto signer = *Ed25519Signer::create(ed25519Generate());
    std::map<std::string, std::string> payload{{"project_id", "project-7f3a"},
                                               {"phase", "COLLECTING"},
                                               {"status", "RUNNING"},
                                               {"message", "capturing 12 of 40 ranked sources <policy ok>"}};
    std::uint64_t sequence = 0;
    for (auto _ : st) {
        TessaryReportBody body;
        body.node_id = "node-3c9e1d2a";
        body.sequence = ++sequence;
        body.timestamp = now();
        body.kind = "PROJECT_PHASE";
        body.payload = *json::toValue(payload);
        auto report = signBody(signer, std::move(body));
        auto wire = json::encode(*report);
        benchmark::DoNotOptimize(wire);
    }
}
BENCHMARK(BM_SignTypicalReport);

// The signature alone, which bounds the signed report.
void BM_Ed25519Sign(benchmark::State& st) {
    auto signer = *Ed25519Signer::create(ed25519Generate());
    std::string message(300, 'm');
    for (auto _ : st) benchmark::DoNotOptimize(signer.sign(message));
}
BENCHMARK(BM_Ed25519Sign);

// One save of config.json and state.json, each flushed to disk.
void BM_DurableSave(benchmark::State& st) {
    auto dir = std::filesystem::temp_directory_path() / "tessary-bench-save";
    std::filesystem::create_directories(dir);
    App app;
    app.home = dir.string();
    app.config.user_agent = "ZELK-Tessary/0.3.0D";
    app.config.created_at = app.config.updated_at = now();
    for (auto _ : st) {
        app.nextSequence();
        if (!app.save().ok()) st.SkipWithError("save failed");
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DurableSave)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
