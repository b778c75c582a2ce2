// The experiment stage: the operator's launcher run once for a project that allows code
// execution, condensed into a record of hashes, exit status and an output tail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/app.h"
#include "core/project.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/process.h"

namespace tessary {

inline constexpr std::size_t experimentSummaryLimit = 8000;

// The payload of an "EXPERIMENT" report; members in alphabetical order.
struct ExperimentRecord {
    std::int64_t exit_code = 0;  // -1 when the launcher could not be started or waited for
    std::string finished_at;
    std::string input_manifest_sha256;  // of the project's canonical JSON
    std::string name = "Autonomous research experiment";
    std::string output_manifest_sha256;  // of the result record's canonical JSON
    std::string project_id;
    std::string reproducibility_key;  // of the project's canonical JSON followed by the launcher setting
    std::string runner_sha256;
    std::string sandbox_backend = "EXTERNAL_AUDITED_LAUNCHER";
    std::string started_at;
    std::string status;   // "PASSED" or "FAILED"
    std::string summary;  // the last 8000 bytes of the combined output

    template <class V> void fields(V& v) {
        v("exit_code", exit_code);
        v("finished_at", finished_at);
        v("input_manifest_sha256", input_manifest_sha256);
        v("name", name);
        v("output_manifest_sha256", output_manifest_sha256);
        v("project_id", project_id);
        v("reproducibility_key", reproducibility_key);
        v("runner_sha256", runner_sha256);
        v("sandbox_backend", sandbox_backend);
        v("started_at", started_at);
        v("status", status);
        v("summary", summary);
    }
};

// What the launcher did, hashed into the experiment record's output_manifest_sha256 and
// otherwise neither kept nor sent.
struct ExperimentResult {
    std::string schema = "ZELK_EXPERIMENT_RESULT_V1";
    std::string project_id;
    std::string runner;
    std::int64_t exit_code = 0;
    std::string status;
    std::string output_sha256;
    std::string started_at;
    std::string finished_at;

    template <class V> void fields(V& v) {
        v("schema", schema);
        v("project_id", project_id);
        v("runner", runner);
        v("exit_code", exit_code);
        v("status", status);
        v("output_sha256", output_sha256);
        v("started_at", started_at);
        v("finished_at", finished_at);
    }
};

// The launcher's combined output as the records need it: a SHA-256 over all of it and its last
// experimentSummaryLimit bytes (the cut may split a character), in bounded memory however much
// it prints.
class ExperimentOutput final : public OutputSink {
public:
    void write(std::string_view bytes) override;
    std::string summary() const;
    // Lower-case hexadecimal; call once, after the last write.
    std::string sha256();

private:
    Sha256Stream hash_;
    std::string tail_;
};

// Runs the configured experiment_launcher (trimmed; read under app.mu) for the project: makes
// home/experiments/<project id>/<UTC stamp>/ (0700) holding project.json, starts the launcher
// with "--project" <project.json> "--output" <that directory>, the inherited environment plus
// ZELK_EXPERIMENT_NETWORK=disabled and ZELK_EXPERIMENT_PROJECT_ID=<id>, no input and the
// node's working directory, and waits for it. ctx kills it with its process group. The
// output is hashed as it arrives and only its last 8000 bytes are kept, so a launcher that
// prints without end costs no memory. A launcher that cannot start, fails or is killed gives a
// "FAILED" record, never an error. No record when the setting is blank or the project does not
// allow code execution. Errors: the directory or project.json cannot be written, or the
// project id is not a plain directory name (then nothing is created).
Result<std::optional<ExperimentRecord>> runExperiment(const Context& ctx, App& app, const ResearchProject& project);

}  // namespace tessary
