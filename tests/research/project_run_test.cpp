#include "research/project_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/peak_memory.h"
#include "json/parse.h"
#include "platform/process.h"
#include "support/fake_site.h"
#include "support/node_fixture.h"

namespace tessary {
namespace {

// A control plane that keeps every report (kind and payload), gives EVIDENCE and KNOWLEDGE
// objects identifiers, and can refuse reports of chosen kinds.
struct FakeControlPlane {
    struct Report {
        std::string kind;
        json::Value payload;
        // A missing member and one that is not a string both come back as "", so an expectation of
        // "" cannot tell them apart. Numbers and lists are read from payload directly.
        std::string text(std::string_view key) const {
            const json::Value* v = payload.find(key);
            return v && v->isString() ? v->asString() : "";
        }
    };

    // Returns a copy made under the lock, because the server's handler may be adding reports
    // meanwhile. sequence() and ofKind() work on such copies.
    std::vector<Report> reports() {
        std::lock_guard lock(mu);
        return received;
    }
    // The kinds received, phases written as "PHASE:<name>".
    std::vector<std::string> sequence() {
        std::vector<std::string> out;
        for (const auto& r : reports()) out.push_back(r.kind == "PROJECT_PHASE" ? "PHASE:" + r.text("phase") : r.kind);
        return out;
    }
    std::vector<Report> ofKind(const std::string& kind) {
        std::vector<Report> out;
        for (auto& r : reports())
            if (r.kind == kind) out.push_back(r);
        return out;
    }

    // Guards received and assigned, which the handler changes. The settings below are meant to be
    // filled in before the run starts.
    std::mutex mu;
    std::vector<Report> received;
    std::set<std::string> refusedKinds;
    std::map<std::string, std::string> answers;  // by kind, in place of the usual answer
    bool withoutIDs = false;
    // One counter serves both kinds, so numbers alternate when evidence and facts do: EVIDENCE-1,
    // KNOWLEDGE-2, EVIDENCE-3 and so on. The identifiers expected in the tests below depend on
    // this.
    int assigned = 0;
    // Declared last, so that the members its handler uses are built before it and destroyed after
    // it.
    test::FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body);
        if (!body.ok()) return;
        std::string kind = body->find("kind")->asString();
        std::lock_guard lock(mu);
        // The report is kept before the answer is chosen, so refused reports appear in sequence()
        // too.
        received.push_back({kind, *body->find("payload")});
        // A prepared answer wins over a refusal, and a refusal over the usual identifier.
        if (answers.count(kind)) {
            res.set_content(answers[kind], "application/json");
        } else if (refusedKinds.count(kind)) {
            res.status = 500;
            res.set_content(R"({"error":"refused )" + kind + R"("})", "application/json");
        } else if ((kind == "EVIDENCE" || kind == "KNOWLEDGE") && !withoutIDs) {
            res.set_content(R"({"object":{"id":")" + kind + "-" + std::to_string(++assigned) + R"("}})",
                            "application/json");
        } else {
            res.set_content(R"({"ok":true})", "application/json");
        }
    }};
};

// An enrolled node whose project's candidates are the site's pages, given as seed URLs; its
// one search request goes to a closed port.
struct RunFixture {
    // Sets up the plainest run that completes: three pages without a licence, no model service, no
    // launcher. Tests add to this or take away from it before run().
    RunFixture() {
        auto made = newApp(node.env());
        EXPECT_TRUE(made.ok()) << made.error().message();
        app = std::move(*made);
        app->config.search_request_delay_ms = 0;
        project.id = "run-1";
        project.name = "Heat sinks";
        project.objective = "Passive cooling";
        project.budget.max_search_requests = 1;
        for (const char* page : {"/a", "/b", "/c"}) {
            site.page(page, {200, std::string("<title>Page ") + page + "</title><p>text of " + page + "</p>"});
            project.seed_urls.push_back(site.url(page));
        }
    }
    // Pages that carry a licence header, so their evidence is eligible for a dataset.
    void licensePages(std::initializer_list<const char*> pages) {
        // The path is registered again with the same text, so only the header differs from the
        // page the constructor made.
        for (const char* page : pages)
            site.page(page, {200, std::string("<title>Page ") + page + "</title><p>text of " + page + "</p>",
                             "text/html", {{"X-License", "CC-BY-4.0"}}});
    }
    // An experiment launcher that records its arguments and exits with code.
    void launcher(int code) {
        // Echoing the arguments puts them into the experiment's summary, where a test can check
        // the paths handed over.
        node.dir.write("launcher.sh", "#!/bin/sh\necho \"$@\"\nexit " + std::to_string(code) + "\n");
        std::filesystem::permissions(node.dir.str("launcher.sh"), std::filesystem::perms::owner_all);
        app->config.experiment_launcher = node.dir.str("launcher.sh");
        // The launcher setting alone is not enough; the project has to allow code execution as
        // well.
        project.source_policy.allow_code_execution = true;
    }
    // Google Test allows one capture of standard error at a time, so a test must not have its own
    // open while calling this. Standard output is left free for tests that need it.
    Status run() {
        testing::internal::CaptureStderr();
        Status s = runProject(*app, project);
        log = testing::internal::GetCapturedStderr();
        return s;
    }

    // The order of these members matters: node is initialised with the address of cp's server, so
    // cp has to come first.
    FakeControlPlane cp;
    test::FakeSite site;
    test::NodeFixture node{cp.server.url()};
    std::unique_ptr<App> app;
    ResearchProject project;
    std::string log;
};

TEST(ProjectRun, CaptureCap) {
    struct Case {
        std::int64_t maxSources;
        std::size_t candidates, want;
    };
    // Limits from 1 to 500 are used as they are; 0, negative values and 501 fall back to 200. The
    // result is then held to the number of candidates, so a limit of 500 with 3 candidates gives
    // 3.
    const Case cases[] = {{0, 300, 200}, {-5, 300, 200}, {501, 600, 200}, {1, 300, 1},
                          {500, 600, 500}, {500, 3, 3},  {0, 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(captureCap(c.maxSources, c.candidates), c.want) << c.maxSources;
}

TEST(ProjectRun, CompletesWithFactsAndAFallbackConclusion) {
    RunFixture f;
    f.cp.withoutIDs = false;
    auto s = f.run();
    ASSERT_TRUE(s.ok()) << s.error().message();

    // Each capture sends its evidence and then the fact drawn from it before the next one follows.
    // The fact needs the identifier that the evidence was given, so the two cannot be swapped.
    const std::vector<std::string> want{
        "PHASE:DISCOVERING", "DISCOVERY_PLAN", "SOURCE_CANDIDATE", "SOURCE_CANDIDATE", "SOURCE_CANDIDATE",
        "PHASE:COLLECTING",  "EVIDENCE",       "KNOWLEDGE",        "EVIDENCE",         "KNOWLEDGE",
        "EVIDENCE",          "KNOWLEDGE",      "PHASE:ANALYZING",  "KNOWLEDGE",        "PHASE:COMPLETED"};
    EXPECT_EQ(f.cp.sequence(), want);
    auto phases = f.cp.ofKind("PROJECT_PHASE");
    // Phase 0 is DISCOVERING, so the indices 1 to 3 are COLLECTING, ANALYZING and COMPLETED.
    EXPECT_EQ(phases[1].text("message"), "Capturing up to 3 ranked source candidates");
    EXPECT_EQ(phases[2].text("message"), "Captured 3 provenance-bound sources");
    EXPECT_EQ(phases[3].text("status"), "COMPLETED");

    auto knowledge = f.cp.ofKind("KNOWLEDGE");
    const auto& fact = knowledge[0].payload;
    EXPECT_EQ(json::write(*fact.find("evidence_ids")), R"(["EVIDENCE-1"])");
    EXPECT_EQ(knowledge[0].text("level"), "SOURCE_FACT");
    EXPECT_EQ(knowledge[0].text("statement"), f.cp.ofKind("EVIDENCE")[0].text("excerpt"));
    const auto& conclusion = knowledge[3];
    EXPECT_EQ(conclusion.text("level"), "RESEARCH_CONCLUSION");
    EXPECT_EQ(conclusion.text("scope"), "Passive cooling");
    // The numbers in between, 2, 4 and 6, went to the facts, which share the counter.
    EXPECT_EQ(json::write(*conclusion.payload.find("evidence_ids")), R"(["EVIDENCE-1","EVIDENCE-3","EVIDENCE-5"])");
    EXPECT_EQ(json::write(*conclusion.payload.find("supporting_count")), "3");
    // No model service is configured, so the conclusion is the built-in text with the number of
    // sources filled in.
    EXPECT_EQ(conclusion.text("statement"),
              "The project collected 3 provenance-bound sources. The evidence is available for detailed "
              "model-assisted synthesis and independent review.");

    // Read from disk and not from the app, to show that the state was saved. Phase and project are
    // cleared once a run succeeds.
    LocalState saved;
    ASSERT_TRUE(readJSON(f.node.home() + "/state.json", saved).ok());
    EXPECT_EQ(saved.sources_captured, 3);
    EXPECT_EQ(saved.evidence_created, 3);
    EXPECT_FALSE(saved.last_success_at.empty());
    EXPECT_EQ(saved.current_phase, "");
    EXPECT_EQ(saved.current_project_id, "");

    EXPECT_NE(f.log.find("research project run-1 (Heat sinks): started\n"), std::string::npos) << f.log;
    EXPECT_NE(f.log.find("research project run-1 (Heat sinks): COMPLETED, 3 candidates, 3 sources captured, "
                         "4 knowledge records, "),
              std::string::npos)
        << f.log;
}

TEST(ProjectRun, MissingIdentifiersAndASingleCapture) {
    RunFixture f;
    f.cp.withoutIDs = true;
    // Three candidates are found but the limit of 1 lets a single one be captured.
    f.project.budget.max_sources = 1;
    ASSERT_TRUE(f.run().ok());
    auto knowledge = f.cp.ofKind("KNOWLEDGE");
    ASSERT_EQ(knowledge.size(), 1u) << "one capture gets its fact and no conclusion";
    // The fact keeps the empty identifier as an element, unlike the conclusion in the next test,
    // which drops empty ones.
    EXPECT_EQ(json::write(*knowledge[0].payload.find("evidence_ids")), R"([""])");
    EXPECT_EQ(f.cp.ofKind("EVIDENCE").size(), 1u);
}

TEST(ProjectRun, FallbackLeavesOutEmptyIdentifiersButCountsThem) {
    RunFixture f;
    f.cp.withoutIDs = true;
    ASSERT_TRUE(f.run().ok());
    auto conclusion = f.cp.ofKind("KNOWLEDGE").back();
    EXPECT_EQ(conclusion.payload.find("evidence_ids"), nullptr) << "an empty list is left out";
    // The count is of captured sources, not of identifiers, so it stays at 3 although none is
    // listed.
    EXPECT_EQ(json::write(*conclusion.payload.find("supporting_count")), "3");
}

TEST(ProjectRun, AbortsAndWhatTheyLeave) {
    struct Case {
        const char* name;
        std::function<void(RunFixture&)> setup;
        std::string error;
        // A failed run leaves its last phase and its project id in the state, where a successful
        // one clears them.
        std::string lastPhase;
        std::int64_t captured;
    };
    // The captured count is 0 or 3, never a number in between: it stays 0 when evidence is refused
    // during COLLECTING. Refused facts do not stop the collecting; the run goes on to ANALYZING
    // with 3 captures and fails there. A stored object whose member has the wrong type ends the
    // run just as a refusal does, although the answer itself was a success.
    const Case cases[] = {
        {"no candidates", [](RunFixture& f) { f.project.seed_urls.clear(); },
         "source discovery returned no candidates", "DISCOVERING", 0},
        {"every capture fails",
         [](RunFixture& f) { f.project.source_policy.denied_domains = {"127.0.0.1"}; },
         "no source candidates passed robots, transport and evidence capture checks", "COLLECTING", 0},
        {"evidence refused", [](RunFixture& f) { f.cp.refusedKinds = {"EVIDENCE"}; }, "HTTP 500: refused EVIDENCE",
         "COLLECTING", 0},
        {"the plan refused", [](RunFixture& f) { f.cp.refusedKinds = {"DISCOVERY_PLAN"}; },
         "HTTP 500: refused DISCOVERY_PLAN", "DISCOVERING", 0},
        {"knowledge refused after the facts", [](RunFixture& f) { f.cp.refusedKinds = {"KNOWLEDGE"}; },
         "HTTP 500: refused KNOWLEDGE", "ANALYZING", 3},
        {"stored evidence of the wrong shape",
         [](RunFixture& f) { f.cp.answers["EVIDENCE"] = R"({"object":{"id":"e-1","trust_score":"high"}})"; },
         "json: cannot read string into field trust_score of type number", "COLLECTING", 0},
        {"stored knowledge of the wrong shape",
         [](RunFixture& f) { f.cp.answers["KNOWLEDGE"] = R"({"object":{"id":"k-1","confidence":[1]}})"; },
         "json: cannot read array into field confidence of type number", "ANALYZING", 3},
        {"experiment refused",
         [](RunFixture& f) {
             // The launcher passes, so the stage is reached and the refused report is the sole
             // cause of the failure.
             f.launcher(0);
             f.cp.refusedKinds = {"EXPERIMENT"};
         },
         "HTTP 500: refused EXPERIMENT", "EXPERIMENTING", 3},
        {"experiment directory cannot be made",
         [](RunFixture& f) {
             f.launcher(0);
             // A plain file where the experiments directory belongs makes the creation fail before
             // the launcher starts.
             f.node.dir.write("home/experiments", "a file");
         },
         "mkdir", "EXPERIMENTING", 3},
        {"dataset candidate refused",
         [](RunFixture& f) {
             // One licensed page out of three is enough to reach the building of a dataset.
             f.licensePages({"/a"});
             f.project.mode = "RESEARCH";
             f.project.source_policy.allow_training_candidate = true;
             f.cp.refusedKinds = {"DATASET_CANDIDATE"};
         },
         "HTTP 500: refused DATASET_CANDIDATE", "DATASET_BUILDING", 3},
    };
    for (const auto& c : cases) {
        RunFixture f;
        c.setup(f);
        auto s = f.run();
        ASSERT_FALSE(s.ok()) << c.name;
        // Just the start is compared, since the mkdir message goes on with a path that differs
        // from run to run.
        EXPECT_EQ(s.error().message().substr(0, c.error.size()), c.error) << c.name << ": " << s.error().message();
        EXPECT_NE(f.log.find("research project run-1 (Heat sinks): FAILED (" + c.error), std::string::npos)
            << c.name << ": " << f.log;
        LocalState saved;
        ASSERT_TRUE(readJSON(f.node.home() + "/state.json", saved).ok());
        EXPECT_EQ(saved.current_phase, c.lastPhase) << c.name;
        EXPECT_EQ(saved.current_project_id, "run-1") << c.name;
        EXPECT_EQ(f.app->state.sources_captured, c.captured) << c.name;
        EXPECT_TRUE(f.app->state.last_success_at.empty()) << c.name;
        // Counted only after the report is accepted: in the refused experiment the launcher ran
        // and exited with 0, and the count is still 0.
        EXPECT_EQ(f.app->state.experiments_run, 0) << c.name;
        EXPECT_EQ(f.app->state.datasets_created, 0) << c.name;
        EXPECT_FALSE(std::filesystem::exists(f.node.home() + "/datasets")) << c.name << ": no dataset file before its report";
    }
}

TEST(ProjectRun, FailuresThatAreOnlyLogged) {
    RunFixture f;
    // One page out of three is gone and each candidate report is refused, yet the run completes
    // with the two sources that remain.
    f.site.page("/b", {404, "gone"});
    f.cp.refusedKinds = {"SOURCE_CANDIDATE"};
    ASSERT_TRUE(f.run().ok());
    EXPECT_NE(f.log.find("source candidate report " + f.site.url("/a") + ": HTTP 500: refused SOURCE_CANDIDATE"),
              std::string::npos)
        << f.log;
    EXPECT_NE(f.log.find("source " + f.site.url("/b") + " (ADMIN_SEED): source HTTP 404"), std::string::npos) << f.log;
    EXPECT_EQ(f.cp.ofKind("EVIDENCE").size(), 2u);
    EXPECT_EQ(f.app->state.sources_captured, 2);
}

TEST(ProjectRun, SynthesisedRecordsReplaceTheFallback) {
    RunFixture f;
    // The first record names another project and has no status: the run puts in its own project id
    // and the status PROPOSED. The second brings the status ACCEPTED, which is kept.
    test::FakeServer model([](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"knowledge":[{"level":"DERIVED_RESULT","title":"a","project_id":"other"},)"
                        R"({"level":"NOVEL_DISCOVERY","title":"b","status":"ACCEPTED","hypothesis":"h"}]})",
                        "application/json");
    });
    f.app->config.research_model_url = model.url() + "/synthesis";
    ASSERT_TRUE(f.run().ok());
    auto knowledge = f.cp.ofKind("KNOWLEDGE");
    ASSERT_EQ(knowledge.size(), 5u) << "three facts and two synthesised records, no fallback";
    EXPECT_EQ(knowledge[3].text("project_id"), "run-1");
    EXPECT_EQ(knowledge[3].text("status"), "PROPOSED");
    EXPECT_EQ(knowledge[4].text("status"), "ACCEPTED");

    // A failing service is logged and the fallback stands in.
    RunFixture g;
    g.app->config.research_model_url = "http://127.0.0.1:9/synthesis";
    ASSERT_TRUE(g.run().ok());
    EXPECT_NE(g.log.find("research model: "), std::string::npos) << g.log;
    EXPECT_EQ(g.cp.ofKind("KNOWLEDGE").back().text("level"), "RESEARCH_CONCLUSION");
}

TEST(ProjectRun, TheDeadlineEndsCapturesNotReports) {
    RunFixture f;
    f.project.budget.max_runtime_seconds = 1;
    // The handler refers to the server it is being passed to. That works because it first runs
    // when a request arrives, after the server has been built.
    test::FakeServer slow([&](const httplib::Request&, httplib::Response& res) {
        // Five seconds against a budget of one, so the deadline passes while the first capture is
        // waiting.
        slow.hold(std::chrono::seconds(5));
        res.set_content("<p>late</p>", "text/html");
    });
    f.project.seed_urls = {slow.url() + "/x", slow.url() + "/y"};
    auto s = f.run();
    ASSERT_FALSE(s.ok());
    // The run fails for want of captures; the deadline appears only in the log, as the reason why
    // single captures failed.
    EXPECT_EQ(s.error().message(), "no source candidates passed robots, transport and evidence capture checks");
    EXPECT_NE(f.log.find("context deadline exceeded"), std::string::npos) << f.log;
    EXPECT_EQ(f.cp.ofKind("SOURCE_CANDIDATE").size(), 2u);
}

TEST(ProjectRun, ExperimentThenDataset) {
    RunFixture f;
    // An exit code of 3 makes the experiment FAILED but not the run, which goes on to the dataset
    // and counts the experiment as run.
    f.launcher(3);
    f.licensePages({"/a", "/c"});
    // The mode is written in lower case here and in capitals elsewhere; both lead to the dataset
    // stage.
    f.project.mode = "research";
    f.project.source_policy.allow_training_candidate = true;
    auto s = f.run();
    ASSERT_TRUE(s.ok()) << s.error().message();
    const std::vector<std::string> tail{"PHASE:ANALYZING",        "KNOWLEDGE",         "PHASE:EXPERIMENTING", "EXPERIMENT",
                                        "PHASE:DATASET_BUILDING", "DATASET_CANDIDATE", "PHASE:COMPLETED"};
    auto sequence = f.cp.sequence();
    ASSERT_GE(sequence.size(), tail.size());
    // Only the end of the sequence is compared. The size is checked first, because stepping back
    // further than the start would be invalid.
    EXPECT_EQ(std::vector<std::string>(sequence.end() - static_cast<std::ptrdiff_t>(tail.size()), sequence.end()), tail);

    auto phases = f.cp.ofKind("PROJECT_PHASE");
    EXPECT_EQ(phases[3].text("message"), "Running audited external experiment launcher");
    EXPECT_EQ(phases[4].text("message"), "Distilling 2 license-eligible sources into a provenance-bound dataset");
    EXPECT_EQ(phases[5].text("message"),
              "Research run completed; discovery, evidence, designs and training candidates are visible in Admin");

    auto experiment = f.cp.ofKind("EXPERIMENT")[0];
    EXPECT_EQ(json::write(*experiment.payload.find("exit_code")), "3");
    EXPECT_EQ(experiment.text("status"), "FAILED");
    EXPECT_EQ(experiment.text("project_id"), "run-1");
    EXPECT_NE(experiment.text("summary").find("--project " + f.node.home() + "/experiments/run-1/"), std::string::npos)
        << experiment.text("summary");

    auto candidate = f.cp.ofKind("DATASET_CANDIDATE")[0];
    // The dataset draws on two eligible sources, but the identifiers cover all three facts: with
    // the shared counter these are 2, 4 and 6, and the conclusion follows as 7.
    EXPECT_EQ(json::write(*candidate.payload.find("knowledge_ids")),
              R"(["KNOWLEDGE-2","KNOWLEDGE-4","KNOWLEDGE-6","KNOWLEDGE-7"])")
        << "the three facts and the conclusion";
    EXPECT_EQ(json::write(*candidate.payload.find("sample_count")), "2");
    // Both files share the data hash as their stem, so the manifest is found by the hash of the
    // data and not by its own.
    const std::string stem = f.node.home() + "/datasets/run-1/" + candidate.text("data_sha256");
    EXPECT_EQ(shaHex(*readFile(stem + ".jsonl")), candidate.text("data_sha256"));
    EXPECT_EQ(shaHex(*readFile(stem + ".manifest.json")), candidate.text("manifest_sha256"));

    LocalState saved;
    ASSERT_TRUE(readJSON(f.node.home() + "/state.json", saved).ok());
    EXPECT_EQ(saved.experiments_run, 1);
    EXPECT_EQ(saved.datasets_created, 1);
}

TEST(ProjectRun, WhenTheOptionalStagesRun) {
    struct Case {
        const char* name;
        std::function<void(RunFixture&)> setup;
        std::vector<std::string> phases;  // between ANALYZING and COMPLETED
        std::size_t experiments;
    };
    // Sets both conditions that the project itself has to meet for a dataset; whether a source is
    // eligible is decided by the pages.
    auto training = [](RunFixture& f, const char* mode) {
        f.project.mode = mode;
        f.project.source_policy.allow_training_candidate = true;
    };
    // A launcher of blanks and a ban on code execution both give no experiment, but differ on the
    // way: with blanks the phase is still entered and reported, with the ban it is not. Likewise a
    // suitable mode without eligible sources reports TRAINING_SOURCE_REVIEW, whereas an unsuitable
    // mode reports nothing.
    const Case cases[] = {
        {"nothing allowed", [](RunFixture&) {}, {}, 0},
        {"a launcher of blanks", [](RunFixture& f) {
             f.launcher(0);
             f.app->config.experiment_launcher = "   ";
         }, {"EXPERIMENTING"}, 0},
        {"code execution not allowed", [](RunFixture& f) {
             f.launcher(0);
             f.project.source_policy.allow_code_execution = false;
         }, {}, 0},
        {"no eligible source", [&](RunFixture& f) { training(f, "AUTONOMOUS_EVOLUTION"); }, {"TRAINING_SOURCE_REVIEW"}, 0},
        {"another mode", [&](RunFixture& f) {
             f.licensePages({"/a"});
             training(f, "SPATIAL");
         }, {}, 0},
        {"training candidates not allowed", [&](RunFixture& f) {
             f.licensePages({"/a"});
             training(f, "RESEARCH");
             f.project.source_policy.allow_training_candidate = false;
         }, {}, 0},
        {"both, the experiment passing", [&](RunFixture& f) {
             f.launcher(0);
             training(f, "Autonomous_Evolution");
         }, {"EXPERIMENTING", "TRAINING_SOURCE_REVIEW"}, 1},
    };
    for (const auto& c : cases) {
        RunFixture f;
        c.setup(f);
        auto s = f.run();
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
        std::vector<std::string> phases;
        for (const auto& p : f.cp.ofKind("PROJECT_PHASE")) phases.push_back(p.text("phase"));
        ASSERT_GE(phases.size(), 4u) << c.name;
        // Cuts off DISCOVERING, COLLECTING and ANALYZING in front and COMPLETED behind. The four
        // phases required above keep this range valid; with exactly four it is empty.
        EXPECT_EQ(std::vector<std::string>(phases.begin() + 3, phases.end() - 1), c.phases) << c.name;
        EXPECT_EQ(f.cp.ofKind("EXPERIMENT").size(), c.experiments) << c.name;
        EXPECT_EQ(f.app->state.experiments_run, static_cast<std::int64_t>(c.experiments)) << c.name;
        // No case meets all conditions for a dataset, so neither a candidate nor a directory may
        // turn up.
        EXPECT_TRUE(f.cp.ofKind("DATASET_CANDIDATE").empty()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(f.node.home() + "/datasets")) << c.name;
    }
}

TEST(ProjectRun, SpatialDesignReportsArtifactsThenKnowledgeThenExperiments) {
    RunFixture f;
    f.project.project_kind = "SPATIAL_INVENTION";
    // Stands in for OpenSCAD: the output path arrives as the second argument, and a short text in
    // STL form is written there.
    f.node.dir.write("openscad.sh", "#!/bin/sh\nprintf 'solid a\\nfacet normal 0 0 1\\n' > \"$2\"\n");
    std::filesystem::permissions(f.node.dir.str("openscad.sh"), std::filesystem::perms::owner_all);
    f.app->config.openscad_path = f.node.dir.str("openscad.sh");
    ASSERT_TRUE(f.run().ok()) << f.log;
    const auto kinds = f.cp.sequence();
    // The knowledge and the experiment follow the artifact they belong to, so a refused artifact
    // leaves neither behind, as the second run shows.
    const std::vector<std::string> tail{"PHASE:SPATIAL_DESIGN", "DESIGN_ARTIFACT", "KNOWLEDGE", "EXPERIMENT",
                                        "PHASE:COMPLETED"};
    ASSERT_GE(kinds.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(kinds.end() - static_cast<std::ptrdiff_t>(tail.size()), kinds.end()), tail);
    EXPECT_EQ(f.cp.ofKind("KNOWLEDGE").back().text("project_id"), "run-1");
    EXPECT_EQ(f.cp.ofKind("KNOWLEDGE").back().text("level"), "DERIVED_RESULT");
    // Experiments of the spatial stage add to the same count as those of a launcher.
    EXPECT_EQ(f.app->state.experiments_run, 1);

    RunFixture refused;
    refused.project.project_kind = "SPATIAL_INVENTION";
    // Borrows the script from the first fixture, whose temporary directory lasts until the end of
    // the test.
    refused.app->config.openscad_path = f.app->config.openscad_path;
    refused.cp.refusedKinds = {"DESIGN_ARTIFACT"};
    auto s = refused.run();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(refused.cp.sequence().back(), "DESIGN_ARTIFACT");
    EXPECT_EQ(refused.app->state.current_phase, "SPATIAL_DESIGN");

    RunFixture off;
    off.project.project_kind = "SPATIAL_INVENTION";
    // With the stage switched off a spatial project still completes, just without that phase and
    // its artifacts.
    off.app->config.spatial_design_enabled = false;
    ASSERT_TRUE(off.run().ok());
    for (const auto& p : off.cp.ofKind("PROJECT_PHASE")) EXPECT_NE(p.text("phase"), "SPATIAL_DESIGN");
    EXPECT_TRUE(off.cp.ofKind("DESIGN_ARTIFACT").empty());
}

// A spatial run whose research model service answers every request with count designs, and
// whose OpenSCAD stand-in runs script.
struct DesignRunFixture : RunFixture {
    // The base fixture is complete before this body runs, so app and project can be changed here.
    // The server is already running too, but answer is filled in before run() makes the first
    // request.
    DesignRunFixture(int count, const std::string& script) {
        project.project_kind = "SPATIAL_INVENTION";
        std::string designs;
        // A comma goes before each design but the first, so a count of 0 still gives a valid empty
        // list.
        for (int i = 0; i < count; ++i)
            designs += std::string(i ? "," : "") +
                       R"({"name":"Clip","purpose":"Hold a cable","min_wall_thickness":1.2,"bounding_box":[20,10,5],)"
                       R"("primitives":[{"type":"box","operation":"add","size":[20,10,5]}]})";
        answer = R"({"designs":[)" + designs + "]}";
        app->config.research_model_url = model.url() + "/model";
        node.dir.write("openscad.sh", "#!/bin/sh\n" + script);
        std::filesystem::permissions(node.dir.str("openscad.sh"), std::filesystem::perms::owner_all);
        app->config.openscad_path = node.dir.str("openscad.sh");
    }
    std::string answer;
    test::FakeServer model{[this](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer, "application/json");
    }};
};

TEST(ProjectRun, ThousandsOfDesignsEndWithTheRunDeadline) {
    // Each build takes at least a second and the run has four, so not even the 16 designs that are
    // kept can be finished one after another.
    DesignRunFixture f(2000, "sleep 1; printf 'solid a\\nfacet normal 0 0 1\\n' > \"$2\"\n");
    f.project.budget.max_runtime_seconds = 4;
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    auto s = f.run();
    const std::string console = testing::internal::GetCapturedStdout();
    // Running out of time in this stage does not fail the run: the designs already built count,
    // and the rest are named on the console.
    ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << f.log;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4 + 30));
    const auto artifacts = f.cp.ofKind("DESIGN_ARTIFACT").size();
    EXPECT_GE(artifacts, 1u);
    EXPECT_LT(artifacts, 16u) << "the deadline ends the stage before all kept designs are built";
    // Each artifact reported has its experiment, so the deadline does not leave a design half
    // reported.
    EXPECT_EQ(f.cp.ofKind("EXPERIMENT").size(), artifacts);
    // The model offered 2000 designs and 16 are kept, which leaves 2000 - 16 = 1984 ignored.
    EXPECT_NE(console.find("spatial design model: designs ignored beyond the first 16: 1984\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("spatial design: run deadline passed; designs not built: "), std::string::npos) << console;
}

TEST(ProjectRun, DesignMeshesAreHeldOneAtATime) {
    // Under sanitizers this run takes minutes and its peak says nothing: bench/memory_peaks.sh.
    if (!test::peaksAreMeaningful) GTEST_SKIP() << "peaks are judged on a release build: bench/memory_peaks.sh";
    // A binary STL of 620,000 triangles: 31,000,084 bytes.
    DesignRunFixture f(8, "head -c 80 /dev/zero > \"$2\"; printf '\\340\\165\\011\\000' >> \"$2\"; "
                          "head -c 31000000 /dev/zero >> \"$2\"\n");
    // The run takes place in a child process, so its peak is not mixed with memory the test itself
    // has used. The fake servers stay in the parent, which is why the reports can be read here
    // afterwards.
    auto growth = test::peakGrowthOf([&] {
        prepareNodeProcess();  // as the agent's own process is
        return f.run().ok();
    });
    ASSERT_TRUE(growth.has_value()) << "the run failed in the child";
    const auto artifacts = f.cp.ofKind("DESIGN_ARTIFACT");
    ASSERT_EQ(artifacts.size(), 8u);
    // The last design is looked at, to show that meshes are still read and checked after seven
    // others of the same size.
    EXPECT_EQ(artifacts[7].text("geometry_validation_status"), "MESH_VALIDATED");
    // The limit is 256 MiB, 268435456 bytes, for the growth over the whole run and not for each
    // design.
    EXPECT_LT(*growth, std::int64_t{256} << 20);
}

TEST(ProjectRun, TheDeadlineStopsTheLauncher) {
    RunFixture f;
    f.launcher(0);
    // Replaces the script but keeps the path and settings that launcher() arranged; the exit code
    // given there no longer plays a part.
    f.node.dir.write("launcher.sh", "#!/bin/sh\nsleep 30\n");
    f.project.budget.max_runtime_seconds = 4;  // enough for the captures under sanitizers
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.run().ok());
    // Well below the script's 30 seconds, so waiting for it to end by itself would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    auto experiment = f.cp.ofKind("EXPERIMENT");
    ASSERT_EQ(experiment.size(), 1u);
    // 128 plus signal 9. The report arrives although the run deadline has passed, since the
    // deadline stops the launcher and not the reporting.
    EXPECT_EQ(json::write(*experiment[0].payload.find("exit_code")), "137");
    EXPECT_EQ(experiment[0].text("status"), "FAILED");
}

}  // namespace
}  // namespace tessary
