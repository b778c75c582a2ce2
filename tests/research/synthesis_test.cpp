/*
 * Checks the JSON request that is built from captured evidence and a project, and how a model's
 * answers turn into records or errors. The first test compares the request with the expected text
 * byte for byte. The second runs modelKnowledge against a loopback server whose handler reads its
 * status and body from two local variables, so each step sets those before it makes the call.
 */
#include "research/synthesis.h"

#include <gtest/gtest.h>

#include "support/fake_server.h"

namespace tessary {
namespace {

// The hash and title are derived from id, which makes expected texts easy to trace: "e1" gives
// "sha-e1" and "Title e1", and an empty id gives "sha-" and "Title " with its trailing blank.
sourceCapture capture(const std::string& id, const std::string& excerpt, const std::string& url) {
    sourceCapture c;
    c.evidence.id = id;
    c.evidence.excerpt = excerpt;
    c.evidence.content_sha256 = "sha-" + id;
    c.evidence.title = "Title " + id;
    c.evidence.canonical_url = url;
    return c;
}

TEST(SynthesisRequest, DigestsWithoutIdentifiersInNameOrder) {
    ResearchProject project;
    project.id = "p1";
    project.name = "Fins & <things>";
    const std::vector<sourceCapture> captures{capture("e1", "a <b>", "https://x.example/1"),
                                              capture("", "", "https://x.example/2")};
    EXPECT_EQ(*synthesisRequest(captures, project),
              R"({"evidence":[{"excerpt":"a \u003cb\u003e","sha256":"sha-e1","title":"Title e1","url":"https://x.example/1"},)"
              R"({"excerpt":"","sha256":"sha-","title":"Title ","url":"https://x.example/2"}],)"
              R"("project":{"id":"p1","name":"Fins \u0026 \u003cthings\u003e","objective":"","mode":"","status":"",)"
              R"("priority":0,"current_phase":"","source_policy":{"allowed_schemes":null,"respect_robots":false,)"
              R"("require_license_metadata":false,"allow_code_execution":false,"allow_training_candidate":false},)"
              R"("budget":{"max_sources":0,"max_bytes":0,"max_tokens":0,"max_runtime_seconds":0,"max_gpu_seconds":0,)"
              R"("max_experiments":0,"max_search_queries":0,"max_results_per_query":0,"max_discovered_candidates":0,)"
              R"("max_search_requests":0}},)"
              R"("required_output":{"knowledge_levels":["SOURCE_FACT","DERIVED_RESULT","RESEARCH_CONCLUSION",)"
              R"("NOVEL_DISCOVERY"],"must_cite_evidence":true,"novel_discovery_requires_hypothesis":true},)"
              R"("schema":"ZELK_RESEARCH_SYNTHESIS_REQUEST_V1"})");
}

TEST(ModelKnowledge, AnswersAndTheirFailures) {
    // Both are captured by reference and declared before the server, so they outlive its worker
    // threads, which the server's destructor joins.
    int status = 200;
    std::string answer;
    test::FakeServer server([&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(answer, "application/json");
    });
    App app;
    app.client = std::make_unique<HttpClient>(std::chrono::seconds(10));
    ResearchProject project;
    const std::vector<sourceCapture> captures{capture("e1", "x", "https://x.example/1")};

    // This step has to precede the others, because the server's record only grows and could not be
    // empty after a first request.
    app.config.research_model_url = "  ";
    auto off = modelKnowledge(Context::background(), app, captures, project);
    ASSERT_TRUE(off.ok());
    EXPECT_TRUE(off->empty());
    EXPECT_TRUE(server.requests().empty()) << "a blank URL asks nobody";

    app.config.research_model_url = server.url() + "/synth";
    struct Case {
        int status;
        std::string answer;
        std::size_t records;
        // "*" accepts a failure with any message; other text must match the message exactly.
        std::string error;  // empty: success
    };
    // A missing list and an empty one both give no records, and unknown keys are ignored. One
    // record of the wrong type fails the whole answer, even after a good one.
    const Case cases[] = {
        {200, "{}", 0, ""},
        {200, R"({"knowledge":[]})", 0, ""},
        {200,
         R"({"other":1,"knowledge":[{"level":"DERIVED_RESULT","title":"t","confidence":0.5,"unknown":true},)"
         R"({"id":"k9","status":"ACCEPTED","evidence_ids":["e1"]}]})",
         2, ""},
        {200, R"({"knowledge":[{"title":"ok"},{"confidence":"high"}]})", 0, "*"},
        {200, "[1]", 0, "*"},
        {200, "not json", 0, "*"},
        {500, "model overloaded", 0, "research model HTTP 500: model overloaded"},
    };
    for (const auto& c : cases) {
        status = c.status;
        answer = c.answer;
        auto got = modelKnowledge(Context::background(), app, captures, project);
        if (c.error.empty()) {
            // ASSERT leaves the test here, so a failed result is never dereferenced on the next
            // line.
            ASSERT_TRUE(got.ok()) << c.answer << ": " << got.error().message();
            EXPECT_EQ(got->size(), c.records) << c.answer;
        } else {
            ASSERT_FALSE(got.ok()) << c.answer;
            if (c.error != "*") {
                EXPECT_EQ(got.error().message(), c.error);
            }
        }
    }
    // The loop ended with status 500, so the comma expression restores 200 and the two-record
    // answer before the call runs.
    auto records = *(status = 200, answer = cases[2].answer, modelKnowledge(Context::background(), app, captures, project));
    EXPECT_EQ(records[0].level, "DERIVED_RESULT");
    EXPECT_EQ(records[0].status, "") << "records come back as decoded";
    EXPECT_EQ(records[1].id, "k9");
    EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace tessary
