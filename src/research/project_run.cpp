/*
 * Drives one research project through its stages in a fixed order and reports what each stage
 * yields to the control plane. runProject sets the deadline and the log lines around a ProjectRun,
 * whose execute calls the stages and stops at the first error they return. The stages pass data on
 * through two members: the captures, and the identifiers the control plane assigned to knowledge
 * records. Counters and phase fields in the shared app state are changed under app.mu, which is
 * taken after a report has returned and not held across it.
 */
#include "research/project_run.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/control_plane.h"
#include "core/cycle.h"
#include "discovery/planning.h"
#include "core/text.h"
#include "discovery/spatial_objective.h"
#include "platform/log.h"
#include "research/capture.h"
#include "research/dataset.h"
#include "research/experiment.h"
#include "research/spatial_artifacts.h"
#include "research/synthesis.h"

namespace tessary {
namespace {

constexpr std::int64_t defaultCaptureCap = 200;
constexpr std::int64_t largestCaptureCap = 500;
// Longer deadlines are no deadline in practice, and stay clear of clock overflow.
constexpr std::int64_t longestDeadlineSeconds = std::int64_t{10} * 365 * 24 * 3600;

// The control plane's answer to an "EVIDENCE" or "KNOWLEDGE" report: the stored record, read as
// a record of the reported type, so a member of the wrong type is an error like any other.
// Only the identifier it assigned is used.
template <class Record>
struct StoredObject {
    Record object;
    template <class V> void fields(V& v) { v("object", object); }
};

// A value below 1 means no time limit, though the context can still be cancelled. Larger values
// are clamped, so 1,000,000,000 seconds becomes 315,360,000.
std::pair<Context, Context::CancelFunc> runDeadline(std::int64_t seconds) {
    if (seconds < 1) return Context::withCancel(Context::background());
    return Context::withTimeout(Context::background(), std::chrono::seconds(std::min(seconds, longestDeadlineSeconds)));
}

// The evidence must already carry the identifier from its stored record, since the fact cites it
// as its only support.
KnowledgeRecord sourceFact(const ResearchProject& project, const EvidenceRecord& evidence) {
    KnowledgeRecord k;
    k.project_id = project.id;
    k.level = "SOURCE_FACT";
    k.title = evidence.title;
    k.statement = evidence.excerpt;
    k.evidence_ids = {evidence.id};
    k.supporting_count = 1;
    k.confidence = evidence.trust_score;
    k.scope = "Source-bound fact extraction";
    k.limitations =
        "Statement is constrained to the captured source and requires cross-source verification for broader conclusions";
    k.status = "PROPOSED";
    return k;
}

// supporting_count covers every capture, while evidence_ids leaves out those without an
// identifier: three captures, one of them unnamed, give a count of 3 and two identifiers.
KnowledgeRecord fallbackConclusion(const ResearchProject& project, const std::vector<sourceCapture>& captures) {
    KnowledgeRecord k;
    k.project_id = project.id;
    k.level = "RESEARCH_CONCLUSION";
    k.title = "Cross-source research synthesis";
    k.statement = "The project collected " + std::to_string(captures.size()) +
                  " provenance-bound sources. The evidence is available for detailed model-assisted synthesis and "
                  "independent review.";
    for (const auto& c : captures)
        if (!c.evidence.id.empty()) k.evidence_ids.push_back(c.evidence.id);
    k.supporting_count = static_cast<std::int64_t>(captures.size());
    k.confidence = 0.72;
    k.scope = project.objective;
    k.limitations = "Deterministic fallback conclusion; no external research model endpoint was configured";
    k.status = "PROPOSED";
    return k;
}

// The state of one run: what it captured and the knowledge identifiers it was given.
class ProjectRun {
public:
    ProjectRun(App& app, const ResearchProject& project, const Context& ctx) : app_(app), project_(project), ctx_(ctx) {}

    // The order matters: synthesis, spatial design and the dataset read the captures, and the
    // dataset also takes the knowledge identifiers gathered before it, so it comes after every
    // stage that adds some. The candidate count is stored before the empty check, so the closing
    // log line is right for a run that ends there too.
    Status execute() {
        auto discovery = discover();
        if (!discovery.ok()) return discovery.error();
        const auto& candidates = discovery->candidates;
        candidateCount_ = candidates.size();
        reportCandidates(candidates);
        if (candidates.empty()) return Error("source discovery returned no candidates");
        if (auto s = captureCandidates(candidates); !s.ok()) return s;
        if (captures_.empty()) return Error("no source candidates passed robots, transport and evidence capture checks");
        if (auto s = synthesize(); !s.ok()) return s;
        if (auto s = experiment(); !s.ok()) return s;
        if (auto s = spatialDesign(); !s.ok()) return s;
        if (auto s = distil(); !s.ok()) return s;
        return complete();
    }

    // What the run found so far, for the log: "3 candidates, 2 sources captured, 4 knowledge records".
    std::string counts() const {
        return std::to_string(candidateCount_) + " candidates, " + std::to_string(captures_.size()) +
               " sources captured, " + std::to_string(knowledgeIDs_.size()) + " knowledge records";
    }

private:
    Result<SourceDiscovery> discover() {
        phase(app_, "DISCOVERING", "RUNNING", "Planning queries and discovering official documentation, papers and code",
              project_);
        auto discovery = discoverSources(ctx_, app_, project_);
        if (!discovery.ok()) return discovery.error();
        if (auto s = report(app_, "DISCOVERY_PLAN", discovery->plan); !s.ok()) return s.error();
        return discovery;
    }

    // All candidates are reported, including those beyond the capture cap.
    void reportCandidates(const std::vector<SourceCandidate>& candidates) {
        for (const auto& c : candidates)
            if (auto s = report(app_, "SOURCE_CANDIDATE", c); !s.ok())
                logLine("source candidate report " + c.url + ": " + s.error().message());
    }

    Status captureCandidates(const std::vector<SourceCandidate>& candidates) {
        // The cap limits attempts, not successes: with a cap of 50 and 10 failures, 40 sources are
        // captured and the 51st candidate is not tried.
        const std::size_t tried = captureCap(project_.budget.max_sources, candidates.size());
        phase(app_, "COLLECTING", "RUNNING", "Capturing up to " + std::to_string(tried) + " ranked source candidates",
              project_);
        for (std::size_t i = 0; i < tried; ++i) {
            const auto& candidate = candidates[i];
            auto capture = captureCandidate(ctx_, app_, project_, candidate);
            if (!capture.ok()) {
                logLine("source " + candidate.url + " (" + candidate.provider + "): " + capture.error().message());
                continue;
            }
            StoredObject<EvidenceRecord> stored;
            if (auto s = report(app_, "EVIDENCE", capture->evidence, &stored); !s.ok()) return s;
            // The assigned identifier has to be in place before the capture is stored and its
            // source fact is built, because that fact and the fallback conclusion both cite it.
            capture->evidence.id = stored.object.id;
            // The capture is moved from here, so the evidence is read back from the end of
            // captures_ below.
            captures_.push_back(std::move(*capture));
            {
                std::unique_lock lock(app_.mu);
                ++app_.state.sources_captured;
                ++app_.state.evidence_created;
            }
            (void)reportKnowledge(sourceFact(project_, captures_.back().evidence));
        }
        return {};
    }

    Status synthesize() {
        phase(app_, "ANALYZING", "RUNNING", "Captured " + std::to_string(captures_.size()) + " provenance-bound sources",
              project_);
        auto records = modelKnowledge(ctx_, app_, captures_, project_);
        if (!records.ok()) {
            logLine("research model: " + records.error().message());
            // An empty list replaces the error, so a failed model call takes the same path as one
            // that returned nothing and can still end in the fallback conclusion.
            records = std::vector<KnowledgeRecord>{};
        }
        for (auto& k : *records) {
            k.project_id = project_.id;
            if (k.status.empty()) k.status = "PROPOSED";
            if (auto s = reportKnowledge(k); !s.ok()) return s;
        }
        // The fallback claims a cross-source result, so it needs at least two captures. With a
        // single capture and no model records the stage succeeds without a conclusion.
        if (records->empty() && captures_.size() >= 2) return reportKnowledge(fallbackConclusion(project_, captures_));
        return {};
    }

    Status experiment() {
        bool launcherSet;
        {
            std::shared_lock lock(app_.mu);
            launcherSet = !app_.config.experiment_launcher.empty();
        }
        // Checked before the phase is announced, so a project that may not run code, or a node
        // without a launcher, never shows the experiment phase. A setting of blanks passes this
        // test and is caught after runExperiment, which trims it.
        if (!project_.source_policy.allow_code_execution || !launcherSet) return {};
        phase(app_, "EXPERIMENTING", "RUNNING", "Running audited external experiment launcher", project_);
        auto record = runExperiment(ctx_, app_, project_);
        // Only a failure to prepare or to hash the run arrives here as an error. A launcher that
        // exits nonzero still gives a record, which is reported and counted.
        if (!record.ok()) return record.error();
        if (!*record) return {};  // the setting holds only blanks
        return reportExperiment(**record);
    }

    Status spatialDesign() {
        bool enabled;
        {
            std::shared_lock lock(app_.mu);
            enabled = app_.config.spatial_design_enabled;
        }
        if (!enabled || !isSpatialObjective(project_)) return {};
        phase(app_, "SPATIAL_DESIGN", "RUNNING", "Generating and validating parametric 3D invention artifacts", project_);
        // The callback hands the status of each artifact report back to createSpatialArtifacts, so
        // the generator learns whether the control plane accepted it.
        auto made = createSpatialArtifacts(ctx_, app_, captures_, project_, [this](const DesignArtifact& artifact) {
            return report(app_, "DESIGN_ARTIFACT", artifact);
        });
        if (!made.ok()) return made.error();
        for (auto& k : made->knowledge) {
            k.project_id = project_.id;
            // Going through reportKnowledge also keeps the assigned identifiers, which puts design
            // claims into the dataset's knowledge list.
            if (auto s = reportKnowledge(k); !s.ok()) return s;
        }
        for (const auto& e : made->experiments)
            if (auto s = reportExperiment(e); !s.ok()) return s;
        return {};
    }

    // Reports an experiment record and counts it.
    Status reportExperiment(const ExperimentRecord& e) {
        // Counting follows a successful report, so a rejected record does not raise
        // experiments_run.
        if (auto s = report(app_, "EXPERIMENT", e); !s.ok()) return s;
        std::unique_lock lock(app_.mu);
        ++app_.state.experiments_run;
        return {};
    }

    Status distil() {
        const bool trainingMode =
            equalFoldASCII(project_.mode, "AUTONOMOUS_EVOLUTION") || equalFoldASCII(project_.mode, "RESEARCH");
        if (!trainingMode || !project_.source_policy.allow_training_candidate) return {};
        const auto eligible = eligibleEvidence(captures_);
        // Having no eligible source is a normal outcome: the phase says so, and the run goes on to
        // completion without a dataset.
        if (eligible.empty()) {
            phase(app_, "TRAINING_SOURCE_REVIEW", "RUNNING",
                  "Research completed, but no source has training-eligible license metadata", project_);
            return {};
        }
        phase(app_, "DATASET_BUILDING", "RUNNING",
              "Distilling " + std::to_string(eligible.size()) +
                  " license-eligible sources into a provenance-bound dataset",
              project_);
        const auto dataset = distillDataset(eligible, project_, knowledgeIDs_, app_.companion.node_id);
        // The report comes first, so a refused candidate leaves no local files and no count. The
        // file writer returns nothing, so a failed write does not stop the count.
        if (auto s = report(app_, "DATASET_CANDIDATE", dataset.candidate); !s.ok()) return s;
        writeDatasetFiles(app_.home, project_.id, dataset);
        std::unique_lock lock(app_.mu);
        ++app_.state.datasets_created;
        return {};
    }

    // Reports a knowledge record and keeps the identifier the control plane gave it.
    Status reportKnowledge(const KnowledgeRecord& k) {
        StoredObject<KnowledgeRecord> stored;
        if (auto s = report(app_, "KNOWLEDGE", k, &stored); !s.ok()) return s;
        // A reply without an identifier still counts as success, but nothing is kept, so the
        // dataset cannot cite that record.
        if (!stored.object.id.empty()) knowledgeIDs_.push_back(stored.object.id);
        return {};
    }

    Status complete() {
        phase(app_, "COMPLETED", "COMPLETED",
              "Research run completed; discovery, evidence, designs and training candidates are visible in Admin", project_);
        {
            // The inner block releases the lock before save is called. Failed runs do not get
            // here, so their success time is not touched.
            std::unique_lock lock(app_.mu);
            app_.state.last_success_at = now();
            app_.state.current_project_id.clear();
            app_.state.current_phase.clear();
        }
        return app_.save();
    }

    App& app_;
    // The project and context are held by reference, so both must outlive the run; in runProject
    // they are locals declared before it.
    const ResearchProject& project_;
    const Context& ctx_;
    std::size_t candidateCount_ = 0;
    std::vector<sourceCapture> captures_;
    std::vector<std::string> knowledgeIDs_;  // handed to the dataset stage
};

}  // namespace

std::size_t captureCap(std::int64_t maxSources, std::size_t candidates) {
    // Values outside 1 to 500 fall back to 200 rather than to the nearest bound. With 300
    // candidates, 50 gives 50, while 0 and 501 both give 200; with 120 candidates, 0 gives 120.
    std::int64_t cap = maxSources >= 1 && maxSources <= largestCaptureCap ? maxSources : defaultCaptureCap;
    return std::min(static_cast<std::size_t>(cap), candidates);
}

Status runProject(App& app, ResearchProject project) {
    const std::string name = "research project " + boundedPeerText(project.id) + " (" + boundedPeerText(project.name) + ")";
    logLine(name + ": started");
    // A steady clock keeps the logged duration correct when the system time is adjusted during the
    // run.
    const auto started = std::chrono::steady_clock::now();
    auto [ctx, release] = runDeadline(project.budget.max_runtime_seconds);
    ProjectRun run(app, project, ctx);
    Status result = run.execute();
    // Released on success and failure alike, as execute reports errors through its status; the
    // context must not be released earlier, because the stages use it.
    release();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The counts are read after execute, so a failed run also logs how far it got.
    logLine(name + ": " + (result.ok() ? "COMPLETED" : "FAILED (" + result.error().message() + ")") + ", " +
            run.counts() + ", " + std::to_string(ms.count()) + " ms");
    return result;
}

}  // namespace tessary
