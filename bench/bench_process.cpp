// Starting and reaping a trivial child through the process layer, side by side with
// posix_spawn + waitpid written directly; the resident memory of an experiment whose launcher
// prints 200 MiB; and splitting output into lines.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "research/experiment.h"

extern char** environ;

namespace {

using namespace tessary;

const char* const trivialProgram = "/bin/true";

void BM_RunProcess(benchmark::State& state) {
    Command command;
    command.program = trivialProgram;
    for (auto _ : state) {
        auto exit = runProcess(Context::background(), command);
        if (!exit.ok() || exit->code != 0) state.SkipWithError("the child failed");
    }
}
BENCHMARK(BM_RunProcess)->UseRealTime();

void BM_PosixSpawnWaitpid(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(trivialProgram), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, trivialProgram, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_PosixSpawnWaitpid)->UseRealTime();

// Peak resident memory of this process (kilobytes) after an experiment whose launcher printed
// 200 MiB; run it on its own (--benchmark_filter=LoudLauncher) so nothing else raises the peak.
void BM_LoudLauncher(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "tessary-bench-launcher";
    std::filesystem::create_directories(dir);
    const std::string launcher = (dir / "loud.sh").string();
    std::ofstream(launcher) << "#!/bin/sh\nhead -c 209715200 /dev/zero\n";
    ::chmod(launcher.c_str(), 0755);
    App app;
    app.home = (dir / "home").string();
    app.config.experiment_launcher = launcher;
    ResearchProject project;
    project.id = "bench";
    project.source_policy.allow_code_execution = true;
    for (auto _ : state) {
        auto record = runExperiment(Context::background(), app, project);
        if (!record.ok() || !*record || (*record)->exit_code != 0) state.SkipWithError("the launcher failed");
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 209715200);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoudLauncher)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Output split into lines as a child's pipe hands it over: 64 KiB pieces of 120-byte lines,
// each line given to a handler that only counts it.
void BM_LineOutput(benchmark::State& state) {
    std::string line(119, 'x');
    line += '\n';
    std::string piece;
    while (piece.size() + line.size() <= 65536) piece += line;
    piece += line.substr(0, 65536 - piece.size());  // a line split across pieces
    std::size_t lines = 0;
    LineOutput out([&](std::string_view) { ++lines; });
    for (auto _ : state) out.write(piece);
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_LineOutput);

// Peak resident memory (kilobytes) after 64 MiB of output with no line feed: the splitter keeps at
// most its 4 MiB limit and discards the rest. Run it on its own (--benchmark_filter=Overlong).
void BM_LineOutputOverlongLine(benchmark::State& state) {
    const std::string piece(65536, 'a');
    for (auto _ : state) {
        LineOutput out([](std::string_view) {});
        for (int i = 0; i < 1024; ++i) out.write(piece);
        if (!out.overflowed()) state.SkipWithError("no overflow");
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 65536);
}
BENCHMARK(BM_LineOutputOverlongLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
