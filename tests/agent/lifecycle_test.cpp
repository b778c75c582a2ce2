/*
 * Runs an agent against a fake control plane and compares what it sends with what it keeps in
 * memory and in home/state.json. Setup goes server, node fixture, app, because the fixture takes
 * the server's URL and the app takes the fixture's environment. A test then changes the canned
 * answers, calls a lifecycle function and looks up the recorded requests by path. The wait, phase
 * and text filter tests at the end work without a control plane.
 */
#include "agent/lifecycle.h"

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <filesystem>

#include "core/cycle.h"
#include "json/parse.h"
#include "support/fake_server.h"
#include "support/node_fixture.h"

namespace tessary {
namespace {

using test::FakeServer;
using test::NodeFixture;

// A control plane whose heartbeat status and poll answer the test sets.
struct ControlPlane {
    // Atomic, since a test assigns it while the server may be reading it for a request on another
    // thread.
    std::atomic<int> heartbeatStatus{200};
    std::string pollAnswer = R"({"projects":[]})";
    std::mutex mu;
    // Declared last so that the members its handler reads are built before it starts and outlive
    // it. Any path other than the heartbeat's gets the poll answer.
    FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/api/v1/tessary/heartbeat") {
            res.status = heartbeatStatus;
            if (res.status != 200) res.set_content("control plane busy", "text/plain");
            return;
        }
        std::lock_guard lock(mu);
        res.set_content(pollAnswer, "application/json");
    }};
    // Compares the path without its query string, so polls are found whatever node id they carry;
    // the full text stays in target.
    std::vector<test::RecordedRequest> to(const std::string& path) {
        std::vector<test::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

std::unique_ptr<App> makeApp(NodeFixture& node) {
    auto app = newApp(node.env());
    if (!app.ok()) ADD_FAILURE() << app.error().message();
    return std::move(*app);
}

TEST(Heartbeat, PayloadAndCapabilities) {
    ControlPlane cp;
    NodeFixture node(cp.server.url());
    node.writeCompanion(R"({"server_url":")" + cp.server.url() + R"(","auth_token":"t","node_id":"n",)"
                        R"("node_private_path":")" + node.keyPath() + R"(","region":"r"})");
    auto app = makeApp(node);
    app->config.experiment_launcher = "   ";
    // The blanks around the model URL must reach model_endpoints intact; nothing on the way trims
    // them.
    app->config.research_model_url = " http://model ";
    app->state.current_phase = "COLLECTING";
    ASSERT_TRUE(heartbeat(*app).ok());
    auto sent = cp.to("/api/v1/tessary/heartbeat");
    ASSERT_EQ(sent.size(), 1u);
    auto body = *json::parse(sent[0].body);
    EXPECT_EQ(body.find("kind")->asString(), "HEARTBEAT");
    // Comparing the written text fixes key order, value types and the full set of keys at once, so
    // a new capability or version has to be added here too.
    EXPECT_EQ(json::write(*body.find("payload")),
              R"({"capabilities":{"code_analysis":true,"dataset_distillation":true,"experiment_sandbox":true,)"
              R"("microadapter_training":false,"model_endpoints":[" http://model "],"paper_analysis":true,)"
              R"("parametric_cad":true,"query_expansion":true,"rss_collection":true,"sandbox_backends":[],)"
              R"("search_discovery":true,"spatial_design":true,"web_collection":true},"current_phase":"COLLECTING",)"
              R"("current_project_id":"","display_name":" Tessary","last_error":"","mode":"AUTONOMOUS_EVOLUTION",)"
              R"("region":"r","status":"ONLINE","version":"0.3.0D-unified-node-shell-role-orchestrator"})");
}

TEST(PollProject, EscapesTheNodeAndTakesTheFirstProject) {
    ControlPlane cp;
    NodeFixture node(cp.server.url());
    // The server URL ends in a slash here, yet the recorded path must not show a double one. The
    // node id needs escaping: & becomes %26, the blank +, / %2F and é its two UTF-8 bytes %C3%A9.
    node.writeCompanion(R"({"server_url":")" + cp.server.url() + R"(/","auth_token":"t","node_id":"a&b c/é",)"
                        R"("node_private_path":")" + node.keyPath() + R"("})");
    auto app = makeApp(node);
    struct Case { std::string answer; std::string first; };
    const Case cases[] = {
        {R"({"projects":[{"id":"p1","name":"one"},{"id":"p2"}]})", "p1"},
        {R"({"projects":null})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        cp.pollAnswer = c.answer;
        auto project = pollProject(*app);
        ASSERT_TRUE(project.ok()) << project.error().message();
        // Having no project is a success with an empty optional, shown here as an empty id; a null
        // list and a missing one both count as that.
        EXPECT_EQ(project->has_value() ? (*project)->id : "", c.first) << c.answer;
    }
    EXPECT_EQ(cp.to("/api/v1/tessary/projects/poll")[0].target,
              "/api/v1/tessary/projects/poll?node_id=a%26b+c%2F%C3%A9");
    cp.pollAnswer = R"({"projects":"no"})";
    EXPECT_FALSE(pollProject(*app).ok());
}

TEST(RunOnce, WhatACycleLeavesBehind) {
    ControlPlane cp;
    NodeFixture node(cp.server.url());
    auto app = makeApp(node);
    auto saved = [&] { LocalState s; (void)readJSON(node.dir.str("home/state.json"), s); return s; };

    app->state.last_error = "earlier";
    // A refused heartbeat ends the cycle before the poll. The older error stays in place, though
    // last_poll_at is already set.
    cp.heartbeatStatus = 503;
    auto refused = runOnce(*app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "HTTP 503: control plane busy");
    EXPECT_EQ(app->state.last_error, "earlier");
    EXPECT_FALSE(app->state.last_poll_at.empty());
    EXPECT_TRUE(cp.to("/api/v1/tessary/projects/poll").empty());

    cp.heartbeatStatus = 200;
    ASSERT_TRUE(runOnce(*app).ok());
    EXPECT_EQ(saved().last_poll_at, app->state.last_poll_at);
    EXPECT_TRUE(app->state.last_run_at.empty());

    // With a project the cycle goes on to a run, which fails here; the error and last_run_at must
    // reach the file and running must be false despite the failure.
    cp.pollAnswer = R"({"projects":[{"id":"p1"}]})";
    auto failed = runOnce(*app);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(saved().last_error, failed.error().message());
    EXPECT_FALSE(saved().running);
    EXPECT_FALSE(saved().last_run_at.empty());

    // A home that cannot be written: the cycle says so in place of the run's error, and the next
    // save that works clears it.
    cp.pollAnswer = R"({"projects":[]})";
    std::filesystem::remove_all(node.dir.path() / "home");
    auto unsaved = runOnce(*app);
    ASSERT_FALSE(unsaved.ok());
    EXPECT_EQ(app->state.last_error, "save state: " + unsaved.error().message());
    std::filesystem::create_directory(node.dir.path() / "home");
    EXPECT_TRUE(runOnce(*app).ok());
    EXPECT_EQ(app->state.last_error, "");

    app->state.paused = true;
    auto before = cp.server.requests().size();
    EXPECT_TRUE(runOnce(*app).ok());
    EXPECT_EQ(cp.server.requests().size(), before) << "a paused agent makes no request";
}

TEST(Lifecycle, StartOncePauseSendsAHeartbeat) {
    ControlPlane cp;
    NodeFixture node(cp.server.url());
    // An hour between polls keeps a second cycle out of the counts below. start has to turn
    // enabled on by itself.
    node.dir.write("home/config.json", R"({"enabled":false,"poll_seconds":3600})");
    auto app = makeApp(node);
    EXPECT_FALSE(app->config.enabled);
    ASSERT_TRUE(start(*app).ok());
    ASSERT_TRUE(start(*app).ok());
    EXPECT_TRUE(app->config.enabled);
    EXPECT_FALSE(app->state.paused);
    // Waits up to 200 times 10 ms, two seconds, for the first poll. A pause before it could change
    // the request counts.
    for (int i = 0; i < 200 && cp.to("/api/v1/tessary/projects/poll").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pause(*app);
    EXPECT_TRUE(app->waitForTasks(std::chrono::seconds(10))) << "the loop ends at its wait";
    EXPECT_EQ(cp.to("/api/v1/tessary/heartbeat").size(), 2u) << "one cycle of one loop, then the pause";
    EXPECT_EQ(cp.to("/api/v1/tessary/projects/poll").size(), 1u);
    LocalState state;
    ASSERT_TRUE(readJSON(node.dir.str("home/state.json"), state).ok());
    EXPECT_TRUE(state.paused);
    LocalConfig config;
    ASSERT_TRUE(readJSON(node.dir.str("home/config.json"), config).ok());
    // Pausing is recorded in the state file; the configuration stays enabled.
    EXPECT_TRUE(config.enabled);
}

TEST(Lifecycle, PollWait) {
    using std::chrono::seconds;
    // Waits below ten seconds, zero and negative ones included, are raised to ten, while 45 passes
    // unchanged.
    EXPECT_EQ(pollWait(0), seconds(10));
    EXPECT_EQ(pollWait(5), seconds(10));
    EXPECT_EQ(pollWait(-7), seconds(10));
    EXPECT_EQ(pollWait(45), seconds(45));
    EXPECT_GT(pollWait(INT64_MAX), std::chrono::hours(24 * 365 * 100));
    // A huge wait neither overflows the clock nor ends early, and a cancel during it ends it.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // A named copy for the lambda, because a structured binding cannot be captured before C++20.
    Context sleeper = ctx;
    auto slept = std::async(std::launch::async, [sleeper] { return sleeper.sleepFor(pollWait(INT64_MAX)); });
    // A wait that overflowed into the past would return at once, well within these 200 ms.
    EXPECT_EQ(slept.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "still waiting";
    cancel();
    ASSERT_EQ(slept.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_FALSE(slept.get()) << "a huge wait is still cut short";
}

TEST(Phase, RecordsEvenWhenTheReportIsLost) {
    NodeFixture node;  // nobody listens
    auto app = makeApp(node);
    ResearchProject project;
    project.id = "p9";
    phase(*app, "DISCOVERING", "RUNNING", "planning", project);
    LocalState state;
    ASSERT_TRUE(readJSON(node.dir.str("home/state.json"), state).ok());
    EXPECT_EQ(state.current_project_id, "p9");
    EXPECT_EQ(state.current_phase, "DISCOVERING");
    EXPECT_EQ(state.sequence, 1u);
}

TEST(FilterEmpty, KeepsNonBlankTextsUnchanged) {
    EXPECT_EQ(filterEmpty({"", " a ", "\t", "b"}), (std::vector<std::string>{" a ", "b"}));
    EXPECT_TRUE(filterEmpty({}).empty());
}

}  // namespace
}  // namespace tessary
