/*
 * Runs the configured launcher as a child process for one project and condenses the outcome into a
 * record. runExperiment writes project.json, streams the child's combined output through
 * ExperimentOutput, fills an ExperimentResult from the exit and hashes that result into the
 * ExperimentRecord it returns. The output digest goes into the result, so it is taken once the
 * process has ended.
 */
#include "research/experiment.h"

#include <shared_mutex>

#include "core/text.h"
#include "json/canon.h"
#include "platform/log.h"
#include "research/project_directory.h"
#include "platform/paths.h"

namespace tessary {
namespace {

std::string launcherSetting(const App& app) {
    std::shared_lock lock(app.mu);
    return trimSpace(app.config.experiment_launcher);
}

// Makes the experiment directory and writes project.json into it; returns the directory's
// full path.
Result<std::string> prepareDirectory(const App& app, const ResearchProject& project) {
    auto made = makeProjectDirectory(app.home, "experiments", project.id, compactUTC(std::chrono::system_clock::now()));
    if (!made.ok()) return made.error();
    const std::string dir = absolutePath(*made);
    if (auto s = writeJSON(joinPath(dir, "project.json"), project); !s.ok()) return s.error();
    return dir;
}

}  // namespace

void ExperimentOutput::write(std::string_view bytes) {
    hash_.update(bytes);
    tail_.append(bytes);
    // Cutting only when the tail passes twice the limit avoids shifting it on every small write.
    // With 15,900 bytes held and 200 arriving, 16,100 exceeds 16,000, so the first 8,100 go and
    // 8,000 stay.
    if (tail_.size() > 2 * experimentSummaryLimit) tail_.erase(0, tail_.size() - experimentSummaryLimit);
}

std::string ExperimentOutput::summary() const {
    // Between cuts the tail may hold up to 16,000 bytes, so the last trim to the limit happens
    // here.
    return tail_.size() <= experimentSummaryLimit ? tail_ : tail_.substr(tail_.size() - experimentSummaryLimit);
}

std::string ExperimentOutput::sha256() { return hexDigest(hash_.finish()); }

Result<std::optional<ExperimentRecord>> runExperiment(const Context& ctx, App& app, const ResearchProject& project) {
    const std::string runner = launcherSetting(app);
    if (runner.empty() || !project.source_policy.allow_code_execution) return std::optional<ExperimentRecord>();
    auto dir = prepareDirectory(app, project);
    if (!dir.ok()) return dir.error();

    ExperimentOutput output;
    Command launcher;
    launcher.program = runner;
    launcher.args = {"--project", joinPath(*dir, "project.json"), "--output", *dir};
    launcher.env = {"ZELK_EXPERIMENT_NETWORK=disabled", "ZELK_EXPERIMENT_PROJECT_ID=" + project.id};
    launcher.out = launcher.err = &output;
    ExperimentResult result;
    result.project_id = project.id;
    result.runner = runner;
    result.started_at = now();
    auto exit = runProcess(ctx, launcher);
    if (!exit.ok()) logLine("experiment launcher: " + exit.error().message());
    // Without an exit code the result is -1, which the next line turns into FAILED like any
    // nonzero code.
    result.exit_code = exit.ok() ? static_cast<std::int64_t>(exit->code) : -1;
    result.status = result.exit_code == 0 ? "PASSED" : "FAILED";
    result.output_sha256 = output.sha256();
    result.finished_at = now();

    auto projectJSON = canon::JSON(project);
    auto resultJSON = canon::JSON(result);
    if (!projectJSON.ok()) return projectJSON.error();
    if (!resultJSON.ok()) return resultJSON.error();
    ExperimentRecord record;
    record.exit_code = result.exit_code;
    record.finished_at = now();
    record.input_manifest_sha256 = shaHex(*projectJSON);
    record.output_manifest_sha256 = shaHex(*resultJSON);
    record.project_id = project.id;
    // No time enters this key, so an unchanged project and launcher setting give the same value
    // again, whereas the result hash above covers the start and finish times.
    record.reproducibility_key = shaHex(*projectJSON + runner);
    record.runner_sha256 = shaHex(runner);
    record.started_at = result.started_at;
    record.status = result.status;
    record.summary = output.summary();
    return std::optional(std::move(record));
}

}  // namespace tessary
