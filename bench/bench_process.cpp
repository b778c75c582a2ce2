// Starting and reaping a trivial child through the process layer, side by side with
// posix_spawn + waitpid written directly; and the resident memory of an experiment whose
// launcher prints 200 MiB.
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

}  // namespace

BENCHMARK_MAIN();
