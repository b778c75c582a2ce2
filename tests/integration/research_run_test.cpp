// A research project from the reference control plane to the evidence on disk: searches and a
// web site faked on loopback, every report verified by the control plane.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/lifecycle.h"
#include "core/text.h"
#include "devplane/admin_page.h"
#include "integration/control_plane.h"
#include "json/parse.h"
#include "research/records.h"
#include "support/fake_site.h"

namespace tessary {
namespace {

using test::FakePage;

// One control plane, two loopback sites and an enrolled agent, shared by the tests below. The
// pages are picked so that a run meets different outcomes: /guide has a title and a licence,
// /notes has neither, /private/draft is barred by robots.txt, /missing gives 404 and /huge is too
// long. A test changes app->config and adds its project first, then calls cycle() and reads
// reports() or kinds().
struct ResearchWorld {
    ResearchWorld() {
        site.page("/robots.txt", {200, "User-agent: *\nDisallow: /private\n", "text/plain"});
        site.page("/guide", {200, "<html><title>Fin guide</title><p>Plate fins at 6 mm spacing.</p></html>",
                             "text/html", {{"X-License", "CC-BY-4.0"}}});
        site.page("/notes", {200, "<p>Untitled notes on pin fins.</p>"});
        site.page("/private/draft", {200, "<title>Draft</title>"});
        // 100000 bytes against the max_bytes of 65536 in project(), so this page fails on size.
        site.page("/huge", {200, std::string(100000, 'x'), "text/plain"});
        // /missing answers 404.
        const std::string items = R"({"items":[)" + item("/guide", "fin guide") + "," + item("/private/draft", "draft") +
                                  "," + item("/missing", "missing") + "," + item("/huge", "huge") + "]}";
        // Only this path has an answer on the search server. The agent gets there because the
        // GITHUB endpoint set below is the base address plus github; the other three services run
        // into 404, and the cycle must still succeed.
        search.page("/github/search/repositories", {200, items, "application/json"});
        for (const char* service : {"GITHUB", "CROSSREF", "ARXIV", "OPENALEX"})
            node.vars[std::string("ZELK_TESSARY_ENDPOINT_") + service] =
                search.url("/") + toLowerASCII(service);
        app = enrolledAgent(cp, node);
        app->config.search_request_delay_ms = 0;
    }
    std::string item(const std::string& path, const std::string& name) const {
        return R"({"html_url":")" + site.url(path) + R"(","full_name":")" + name + R"(","description":"heat sink fins"})";
    }
    // /guide is both a seed and a search result, which lets the tests see that it is reported
    // once. The budget fits one query sent to four services, and its byte limit lies between the
    // small pages and /huge. Two tests edit this text by position or by exact match, so the
    // opening brace and the source_policy object must keep their form.
    std::string project(const std::string& id) const {
        return R"({"id":")" + id + R"(","name":"Heat sinks","objective":"Passive heat sink fins","mode":"RESEARCH",)"
               R"("seed_urls":[")" + site.url("/notes") + R"(",")" + site.url("/guide") + R"("],)"
               R"("source_policy":{"respect_robots":true},)"
               R"("budget":{"max_bytes":65536,"max_search_queries":1,"max_search_requests":4}})";
    }
    std::vector<devplane::StoredMessage> reports() {
        devplane::MessageFilter filter;
        return *cp.store->messages(filter);
    }
    // One research cycle, which must succeed; returns its log.
    std::string cycle() {
        // The captured text is fetched before the check so that a failure can print it, and so
        // that capture has ended when the next cycle starts. EXPECT is used because ASSERT cannot
        // return from a function with a result.
        testing::internal::CaptureStderr();
        auto result = runOnce(*app);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(result.ok()) << result.error().message() << "\n" << log;
        return log;
    }
    // What the control plane received, in order, phases as "PHASE:<name>".
    std::vector<std::string> kinds();

    // Members are destroyed in reverse order, so app goes first, while the servers and the node it
    // was built on still exist.
    ControlPlane cp;
    test::FakeSite site;
    test::FakeSite search;  // the search services; what it does not know answers 404
    test::NodeFixture node;
    std::unique_ptr<App> app;
};

std::vector<std::string> ResearchWorld::kinds() {
    std::vector<std::string> out;
    for (const auto& m : reports())
        out.push_back(m.kind != "PROJECT_PHASE"
                          ? m.kind
                          : "PHASE:" + json::parse(m.body)->find("payload")->find("phase")->asString());
    return out;
}

TEST(ResearchRun, FromTheControlPlaneToEvidenceOnDisk) {
    ResearchWorld w;
    // The same answer goes to every request, so the query expansion call gets this knowledge list
    // too and the run has to cope with it.
    test::FakeServer model([](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"knowledge":[{"level":"RESEARCH_CONCLUSION","title":"Spacing matters",)"
                        R"("statement":"Fin spacing near 6 mm is common.","confidence":0.8}]})",
                        "application/json");
    });
    w.app->config.research_model_url = model.url() + "/synthesis";
    ASSERT_TRUE(w.cp.store->addProject("proj-a", w.project("proj-a")).ok());
    const std::string log = w.cycle();
    // Two seeds and four search results make six sources, and /guide is in both, which leaves five
    // candidates. Three of them fail and show up only in the log, so two pairs of EVIDENCE and
    // KNOWLEDGE remain. The KNOWLEDGE after ANALYZING is the conclusion across sources.
    const std::vector<std::string> want{
        "HEARTBEAT",         "PHASE:DISCOVERING", "DISCOVERY_PLAN",   "SOURCE_CANDIDATE", "SOURCE_CANDIDATE", "SOURCE_CANDIDATE",
        "SOURCE_CANDIDATE",  "SOURCE_CANDIDATE", "PHASE:COLLECTING", "EVIDENCE",         "KNOWLEDGE",
        "EVIDENCE",          "KNOWLEDGE",        "PHASE:ANALYZING",  "KNOWLEDGE",        "PHASE:COMPLETED"};
    EXPECT_EQ(w.kinds(), want) << log;
    EXPECT_NE(log.find("source " + w.site.url("/private/draft") + " (GITHUB): robots policy blocked source: DENIED"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(GITHUB): source HTTP 404"), std::string::npos) << log;
    EXPECT_NE(log.find("(GITHUB): source exceeds configured byte limit"), std::string::npos) << log;

    // Each evidence report matches its files; the file record is the one before the merge.
    std::vector<std::string> titles;
    for (const auto& m : w.reports()) {
        if (m.kind != "EVIDENCE") continue;
        EvidenceRecord reported;
        ASSERT_TRUE(json::decode(json::write(*json::parse(m.body)->find("payload")), reported).ok());
        EXPECT_FALSE(m.object_id.empty());
        titles.push_back(reported.title + " | " + reported.license);
        // Files are named by content_sha256, yet the hash of the stored text is semantic_sha256:
        // the two digests are different fields and must not be swapped.
        const std::string text = w.node.home() + "/evidence/proj-a/" + reported.content_sha256 + ".txt";
        auto stored = readFile(text);
        ASSERT_TRUE(stored.ok()) << text;
        EXPECT_EQ(shaHex(*stored), reported.semantic_sha256);
        EvidenceRecord onDisk;
        ASSERT_TRUE(readJSON(text + ".json", onDisk).ok());
        EXPECT_EQ(onDisk.content_sha256, reported.content_sha256);
        EXPECT_EQ(onDisk.id, "");
    }
    // Reports come with /guide first although the project lists /notes first. A page without a
    // title is named by host and path, here without the port, and a page without a licence header
    // gets UNKNOWN.
    EXPECT_EQ(titles, (std::vector<std::string>{"Fin guide | CC-BY-4.0", "127.0.0.1/notes | UNKNOWN"}));

    EXPECT_EQ(w.app->state.sources_captured, 2);
    EXPECT_EQ(w.app->state.evidence_created, 2);
    EXPECT_FALSE(w.app->state.last_success_at.empty());
    EXPECT_EQ(w.app->state.last_error, "");
    EXPECT_EQ(w.app->state.current_phase, "");
    EXPECT_FALSE(w.app->state.running);
    auto asked = model.requests();  // query expansion, then synthesis
    ASSERT_EQ(asked.size(), 2u);
    auto synthesis = *json::parse(asked[1].body);
    EXPECT_EQ(synthesis.find("schema")->asString(), "ZELK_RESEARCH_SYNTHESIS_REQUEST_V1");
    EXPECT_EQ(synthesis.find("evidence")->asArray().size(), 2u);
}

TEST(ResearchRun, WithoutAModelServiceTheFallbackConcludes) {
    ResearchWorld w;
    ASSERT_TRUE(w.cp.store->addProject("proj-b", w.project("proj-b")).ok());
    w.cycle();
    auto reports = w.reports();
    ASSERT_GE(reports.size(), 2u);
    // The last report is PHASE:COMPLETED, so the conclusion is the one before it; the size check
    // above keeps the index from wrapping around.
    auto conclusion = *json::parse(reports[reports.size() - 2].body);
    EXPECT_EQ(conclusion.find("kind")->asString(), "KNOWLEDGE");
    EXPECT_EQ(conclusion.find("payload")->find("title")->asString(), "Cross-source research synthesis");
}

TEST(ResearchRun, ExperimentAndDatasetReachTheControlPlane) {
    ResearchWorld w;
    // The launcher's fourth argument is used as a directory to write in, and what it prints to
    // standard output comes back as the experiment's summary, newline included.
    w.node.dir.write("launcher.sh", "#!/bin/sh\necho \"$ZELK_EXPERIMENT_NETWORK\" > \"$4/ran.txt\"\necho measured\n");
    std::filesystem::permissions(w.node.dir.str("launcher.sh"), std::filesystem::perms::owner_all);
    w.app->config.experiment_launcher = w.node.dir.str("launcher.sh");
    std::string project = w.project("proj-c");
    // 23 is the length of the matched object, braces included. The find must succeed: project()
    // has to spell source_policy exactly like this, or replace throws.
    project.replace(project.find(R"({"respect_robots":true})"), 23,
                    R"({"respect_robots":true,"allow_code_execution":true,"allow_training_candidate":true})");
    ASSERT_TRUE(w.cp.store->addProject("proj-c", project).ok());
    const std::string log = w.cycle();
    const auto kinds = w.kinds();
    // Only the end of the run is compared. With the two added permissions, two more phases follow
    // the conclusion, each with one report: EXPERIMENTING with EXPERIMENT and DATASET_BUILDING
    // with DATASET_CANDIDATE.
    const std::vector<std::string> tail{"PHASE:ANALYZING",        "KNOWLEDGE",         "PHASE:EXPERIMENTING", "EXPERIMENT",
                                        "PHASE:DATASET_BUILDING", "DATASET_CANDIDATE", "PHASE:COMPLETED"};
    ASSERT_GE(kinds.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(kinds.end() - static_cast<std::ptrdiff_t>(tail.size()), kinds.end()), tail) << log;

    for (const auto& m : w.reports()) {
        auto payload = *json::parse(m.body)->find("payload");
        if (m.kind == "EXPERIMENT") {
            EXPECT_EQ(payload.find("status")->asString(), "PASSED");
            EXPECT_EQ(payload.find("summary")->asString(), "measured\n");
        }
        if (m.kind != "DATASET_CANDIDATE") continue;
        // The digest of the lines is also the name of both files and so ties report, lines and
        // manifest together.
        const std::string data = payload.find("data_sha256")->asString();
        const std::string stem = w.node.home() + "/datasets/proj-c/" + data;
        auto lines = readFile(stem + ".jsonl");
        auto manifest = readFile(stem + ".manifest.json");
        ASSERT_TRUE(lines.ok() && manifest.ok());
        EXPECT_EQ(shaHex(*lines), data);
        EXPECT_EQ(shaHex(*manifest), payload.find("manifest_sha256")->asString());
        EXPECT_EQ(*base64Decode(payload.find("dataset_base64")->asString()), *lines);
        EXPECT_EQ(json::write(*payload.find("sample_count")), "1") << "only the guide carries a licence";
    }
    devplane::MessageFilter candidates;
    candidates.kind = "DATASET_CANDIDATE";
    const auto twin = *devplane::adminMessages(*w.cp.store, candidates);
    const auto& checked = twin.find("reports")->asArray();
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(json::write(*checked[0].find("dataset_check")), R"({"passed":true,"reason":""})")
        << "the control plane's own check agrees with the agent";
    EXPECT_EQ(w.app->state.experiments_run, 1);
    EXPECT_EQ(w.app->state.datasets_created, 1);
}

// A project of kind SPATIAL_INVENTION goes on after its research to a design, which is compiled by
// the configured openscad_path. The script in its place takes its second argument as the output
// file. One facet is written in capitals, so the count of 2 triangles holds only if keywords are
// matched in either case.
TEST(ResearchRun, DesignArtifactsReachTheControlPlane) {
    ResearchWorld w;
    // An OpenSCAD stand-in that writes a two-triangle ASCII mesh.
    w.node.dir.write("openscad.sh", "#!/bin/sh\nprintf 'solid s\\n facet normal 0 0 1\\n  outer loop\\n"
                                    "   vertex 0 0 0\\n   vertex 1 0 0\\n   vertex 0 1 0\\n  endloop\\n endfacet\\n"
                                    " FACET NORMAL 0 0 1\\n  outer loop\\n   vertex 1 0 0\\n   vertex 1 1 0\\n"
                                    "   vertex 0 1 0\\n  endloop\\n endfacet\\nendsolid s\\n' > \"$2\"\n");
    std::filesystem::permissions(w.node.dir.str("openscad.sh"), std::filesystem::perms::owner_all);
    w.app->config.openscad_path = w.node.dir.str("openscad.sh");
    std::string project = w.project("proj-d");
    // Position 1 is right after the opening brace, so the new member goes first and needs its
    // trailing comma.
    project.insert(1, R"("project_kind":"SPATIAL_INVENTION",)");
    ASSERT_TRUE(w.cp.store->addProject("proj-d", project).ok());
    const std::string log = w.cycle();
    const auto kinds = w.kinds();
    const std::vector<std::string> tail{"PHASE:ANALYZING", "KNOWLEDGE",  "PHASE:SPATIAL_DESIGN", "DESIGN_ARTIFACT",
                                        "KNOWLEDGE",       "EXPERIMENT", "PHASE:COMPLETED"};
    ASSERT_GE(kinds.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(kinds.end() - static_cast<std::ptrdiff_t>(tail.size()), kinds.end()), tail) << log;
    EXPECT_EQ(w.app->state.experiments_run, 1);

    const auto reports = w.reports();
    // Counted from the end: COMPLETED, EXPERIMENT, then the KNOWLEDGE of the design phase. A
    // change to the tail above moves this index.
    const auto& spatialKnowledge = reports[reports.size() - 3];
    EXPECT_FALSE(spatialKnowledge.object_id.empty());
    EXPECT_EQ(json::parse(spatialKnowledge.body)->find("payload")->find("project_id")->asString(), "proj-d");
    for (const auto& m : reports) {
        auto payload = *json::parse(m.body)->find("payload");
        if (m.kind == "EXPERIMENT") {
            EXPECT_EQ(payload.find("summary")->asString(), "OpenSCAD compiled a validated STL with 2 triangles");
        }
        if (m.kind != "DESIGN_ARTIFACT") continue;
        EXPECT_EQ(payload.find("geometry_validation_status")->asString(), "MESH_VALIDATED");
        const auto& files = payload.find("files")->asArray();
        // The order of the three files matters: the first is taken below to be the design spec.
        ASSERT_EQ(files.size(), 3u);
        for (const auto& f : files) {
            const std::string name = f.find("name")->asString();
            auto onDisk = readFile(w.node.home() + "/designs/proj-d/" + name);
            ASSERT_TRUE(onDisk.ok()) << name;
            EXPECT_EQ(shaHex(*onDisk), f.find("sha256")->asString()) << name;
            EXPECT_EQ(*base64Decode(f.find("data_base64")->asString()), *onDisk) << name;
        }
        EXPECT_EQ(shaHex(*base64Decode(files[0].find("data_base64")->asString())),
                  payload.find("design_spec_sha256")->asString());
    }
    auto page = devplane::renderAdminPage(*w.cp.store);
    ASSERT_TRUE(page.ok());
    EXPECT_NE(page->find(R"(<svg class="design")"), std::string::npos) << "the admin page draws the design";
}

}  // namespace
}  // namespace tessary
