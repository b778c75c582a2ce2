/*
 * Checks how a node finds its inference backend and how it applies for a worker role, by running
 * the real functions against small local servers. The probe tests build a Node from a control
 * plane URL and a list of default chat URLs, adjust its config, call probeInferenceBackend, then
 * compare the result with the requests each ModelServer recorded and with the config kept. The
 * role tests script the control plane's list of applications and count what is posted back.
 * Servers are declared before the Node because their URLs go into it, and their answers are set
 * before the call under test.
 */
#include "inference/backend.h"

#include <gtest/gtest.h>

#include "core/role_application.h"
#include "inference/inference_fakes.h"
#include "support/raw_server.h"

namespace tessary {
namespace {

using test::ControlPlane;
using test::ModelServer;
using test::Node;

// The expected URLs fix the order of the steps: outer blanks and a final slash go, then one
// "/chat/completions", then one "/completions", and "/models" is added. So
// "/x/completions/chat/completions" loses both endings and gives "/x/models", while
// "/chat/completions/completions" loses only the last and gives "/chat/completions/models". The
// query is dropped, but user info and fragment stay. Plainness is judged on whole segments: ".."
// is refused even when written "%2e%2E", yet "..x" and "v1.0" pass.
TEST(ModelsURL, DerivesTheModelListFromTheChatURL) {
    // These texts are compared in full, so rewording an error in modelsURL means changing it here
    // too.
    const std::string invalid = "invalid URL", notHTTP = "not an absolute http or https URL with a host",
                      notPlain = R"(path is not plain: an escaped "/", a "\", or an empty, "." or ".." segment)";
    struct Case {
        std::string in, want;  // want: the model-list URL, or the error
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434/v1/chat/completions", "http://127.0.0.1:11434/v1/models"},
        {"http://h/v1/completions", "http://h/v1/models"},
        {"http://h/v1/", "http://h/v1/models"},
        {"http://h", "http://h/models"},
        {"http://h/v1/chat/completions/", "http://h/v1/models"},
        {"http://h/x/completions/chat/completions", "http://h/x/models"},
        {"http://h/chat/completions/completions", "http://h/chat/completions/models"},
        {" \thttps://user:pw@h:8443/api/chat/completions?key=1&x=2#top \n", "https://user:pw@h:8443/api/models#top"},
        {"HTTP://Host/v1/chat/completions", "http://Host/v1/models"},
        {"http://[::1]:8000/v1/chat/completions", "http://[::1]:8000/v1/models"},
        {"http://h/my%20models dir/chat/completions", "http://h/my%20models%20dir/models"},
        {"http://h:/v1/chat/completions?", "http://h:/v1/models"},
        // does not parse
        {"http://[::1/v1/chat/completions", invalid},
        {"http://h:port/v1/chat/completions", invalid},
        {"://h/v1/chat/completions", invalid},
        {"http://h/v1/%zz/chat/completions", invalid},
        {"http://a b/v1", invalid},
        {"http://h/v1\x01/chat/completions", invalid},
        // not an absolute http or https URL with a host
        {"localhost:8080/v1/chat/completions", notHTTP},
        {"host:8000:x/v1", notHTTP},
        {"///", notHTTP},
        {"/%2F%2Fevil.example/v1/chat/completions", notHTTP},
        {"//evil.example/v1/chat/completions", notHTTP},
        {"http:/%2Fevil.example/v1/chat/completions", notHTTP},
        {"http:///v1/chat/completions", notHTTP},
        {"http://:8080/v1/chat/completions", notHTTP},
        {"ftp://h/v1/chat/completions", notHTTP},
        // a path that could lead the model list somewhere else
        {"http://h/%2F%2Fevil/chat/completions", notPlain},
        {"http://h/my%2fmodels/chat/completions", notPlain},
        {"http://h/v1%5C..%5Cadmin/chat/completions", notPlain},
        {"http://h/v1\\chat/completions", notPlain},
        {"http://h//evil/chat/completions", notPlain},
        {"http://h/v1//chat/completions", notPlain},
        {"http://h/v1/chat/completions//", notPlain},
        {"http://h/v1/../admin/chat/completions", notPlain},
        {"http://h/./v1/chat/completions", notPlain},
        {"http://h/v1/%2e%2E/chat/completions", notPlain},
        {"http://h/v1/chat/completions/.", notPlain},
        {"http://h/v1.0/..x/chat/completions", "http://h/v1.0/..x/models"},
    };
    for (const auto& c : cases) {
        auto got = modelsURL(c.in);
        // A URL and an error message share one expected field; their texts never coincide, so a
        // wrongly accepted or refused input still fails.
        EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.in;
    }
}

// A configured model makes the content of the model list irrelevant: HTML is accepted here, where
// a server without a configured model would have to name one. The list is still requested once, so
// the server has to answer before the probe reports ready.
TEST(ProbeInferenceBackend, ConfiguredModelNeedsNoModelList) {
    ModelServer ms;
    ms.models = "<html>not a model list</html>";
    Node node("http://127.0.0.1:9", {test::closedURL});
    // The blanks around the URL and the model must be gone from the result, yet trimming them does
    // not count as a change worth saving.
    node.app->config.inference_backend_url = " " + ms.chatURL() + " ";
    node.app->config.inference_model = " m-conf ";
    // A marker that no real update would write, so any save shows up as a different value.
    node.app->config.updated_at = "before";

    auto probe = probeInferenceBackend(*node.app, Context::background());
    EXPECT_TRUE(probe.ready) << probe.error;
    EXPECT_EQ(probe.backendURL, ms.chatURL());
    EXPECT_EQ(probe.backendModel, "m-conf");
    EXPECT_EQ(probe.error, "");
    EXPECT_EQ(node.app->config.updated_at, "before") << "nothing to write back";
    EXPECT_EQ(ms.modelLists().size(), 1u);
}

// The candidates fail in two different ways before one succeeds: the first refuses the connection,
// the second answers with an empty list. The third offers two models, and the first ID wins with
// its blanks trimmed, so " m1 " becomes "m1".
TEST(ProbeInferenceBackend, FirstServerWithAModelIsFoundAndKept) {
    ModelServer empty, serving;
    empty.models = R"({"data":[]})";
    serving.models = R"({"data":[{"id":" m1 ","owned_by":"me"},{"id":"m2"}]})";
    Node node("http://127.0.0.1:9", {test::closedURL, empty.chatURL(), serving.chatURL()});
    std::string before = node.app->config.updated_at;

    auto probe = probeInferenceBackend(*node.app, Context::background());
    ASSERT_TRUE(probe.ready) << probe.error;
    EXPECT_EQ(probe.backendURL, serving.chatURL());
    EXPECT_EQ(probe.backendModel, "m1");
    EXPECT_EQ(empty.modelLists().size(), 1u);

    // Read back from what was saved, not from the App in memory, so this shows that the choice
    // outlasts the process.
    auto saved = node.savedConfig();
    EXPECT_EQ(saved.inference_backend_url, serving.chatURL());
    EXPECT_EQ(saved.inference_model, "m1");
    EXPECT_NE(saved.updated_at, before);

    // From now on the server found is the configured one, tried first.
    auto again = probeInferenceBackend(*node.app, Context::background());
    EXPECT_EQ(again.backendURL, serving.chatURL());
    // Still 1 after two probes: the second went straight to the saved server, although this one
    // stands earlier in the default list.
    EXPECT_EQ(empty.modelLists().size(), 1u);
}

// The configured URL comes first, then the defaults in the order given, and a candidate whose URL
// is refused is reported without ending the search. Only the first entry of a model list counts: a
// blank ID followed by "later" gives no model, and so does the numeric ID 7.
TEST(ProbeInferenceBackend, EveryFailureIsListedInCandidateOrder) {
    ModelServer missing, empty, untyped;
    missing.modelsStatus = 404;
    empty.models = R"({"data":[{"id":"   "},{"id":"later"}]})";
    untyped.models = R"({"data":[{"id":7}]})";
    Node node("http://127.0.0.1:9", {test::closedURL, missing.chatURL(), "http://h:port/v1", empty.chatURL(),
                                     "localhost:8080/v1/chat/completions", untyped.chatURL()});
    node.app->config.inference_backend_url = "http://[::1/v1/chat/completions";
    std::string before = node.app->config.updated_at;

    auto probe = probeInferenceBackend(*node.app, Context::background());
    EXPECT_FALSE(probe.ready);
    EXPECT_EQ(probe.backendURL, "");
    EXPECT_EQ(probe.backendModel, "");
    // The wording of a refused connection depends on the platform, so the message is checked from
    // both ends and the reason after closedURL is left open.
    std::string refused = "http://[::1/v1/chat/completions: invalid URL; " + test::closedURL + ": ";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    ASSERT_EQ(probe.error.rfind(refused, 0), 0u) << probe.error;
    std::string rest = "; " + missing.chatURL() + ": HTTP 404; http://h:port/v1: invalid URL; " + empty.chatURL() +
                       ": no model advertised; localhost:8080/v1/chat/completions: not an absolute http or https URL "
                       "with a host; " + untyped.chatURL() + ": no model advertised";
    // Without this guard the subtraction below could wrap around and substr would throw instead of
    // the test failing with the message. Strictly greater also means that some text stands before
    // the suffix.
    ASSERT_GT(probe.error.size(), rest.size());
    EXPECT_EQ(probe.error.substr(probe.error.size() - rest.size()), rest) << probe.error;
    EXPECT_EQ(node.app->config.updated_at, before);
}

// The header promises 100 bytes but only 21 arrive before the connection closes. Those 21 are
// complete JSON naming the model "m", so a probe that ignored the short transfer would report
// ready; the expected failure carries the status received, 200.
TEST(ProbeInferenceBackend, AModelListCutShortIsAnHTTPFailure) {
    test::RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"data\":[{\"id\":\"m\"}]}");
    const std::string url = cut.url() + "/v1/chat/completions";
    Node node("http://127.0.0.1:9", {url});
    auto probe = probeInferenceBackend(*node.app, Context::background());
    EXPECT_FALSE(probe.ready);
    EXPECT_EQ(probe.error, url + ": HTTP 200");
}

// The configured server advertises nothing, which forces the search on to the fallback and shows
// what that one is sent. The key is trimmed before it goes into the Bearer header.
TEST(ProbeInferenceBackend, TheKeyGoesOnlyToTheConfiguredServer) {
    ModelServer configured, fallback;
    configured.models = R"({"data":[]})";
    // The configured server is also the first default: tried once, first, with the key.
    Node node("http://127.0.0.1:9", {configured.chatURL(), fallback.chatURL()});
    node.app->config.inference_backend_url = configured.chatURL();
    node.app->config.inference_backend_api_key = " sk-secret ";

    auto probe = probeInferenceBackend(*node.app, Context::background());
    ASSERT_TRUE(probe.ready) << probe.error;
    EXPECT_EQ(probe.backendURL, fallback.chatURL());
    // One request, not two, shows that a default equal to the configured URL is not tried again.
    // The assertion also guards the indexing that follows.
    ASSERT_EQ(configured.modelLists().size(), 1u);
    EXPECT_EQ(configured.modelLists()[0].header("Authorization"), "Bearer sk-secret");
    ASSERT_EQ(fallback.modelLists().size(), 1u);
    EXPECT_EQ(fallback.modelLists()[0].header("Authorization"), "");
    // Only the empty model field was filled.
    EXPECT_EQ(node.savedConfig().inference_backend_url, configured.chatURL());
    // The name comes from the fallback's list, since the configured server offered none.
    EXPECT_EQ(node.savedConfig().inference_model, "m");
}

TEST(ProbeInferenceBackend, DisabledAsksNobody) {
    ModelServer ms;
    Node node("http://127.0.0.1:9", {ms.chatURL()});
    node.app->config.inference_enabled = false;
    auto probe = probeInferenceBackend(*node.app, Context::background());
    EXPECT_FALSE(probe.ready);
    EXPECT_EQ(probe.error, "inference worker disabled");
    // This covers requests of every kind, not just those for the model list.
    EXPECT_TRUE(ms.server.requests().empty());
}

// The first server never answers and uses up the 300 ms, so nothing is left for the second. That
// one is still listed in the error, with the same reason, but receives no request: the time limit
// is shared, not granted anew to each candidate.
TEST(ProbeInferenceBackend, OneDeadlineCoversEveryCandidate) {
    ModelServer silent, later;
    silent.modelsHang = true;
    Node node("http://127.0.0.1:9", {silent.chatURL(), later.chatURL()});
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
    auto probe = probeInferenceBackend(*node.app, ctx);
    // Cancelled only once the probe has returned, so the errors below can come only from the
    // deadline.
    cancel();
    EXPECT_FALSE(probe.ready);
    EXPECT_EQ(probe.error, silent.chatURL() + ": context deadline exceeded; " + later.chatURL() +
                               ": context deadline exceeded");
    EXPECT_TRUE(later.server.requests().empty());
}

// Roles match whatever their case, but the status must be exactly PENDING or APPROVED:
// "inference_worker" with APPROVED stops a new application, while INFERENCE_WORKER with "approved"
// does not. Role and status must belong to the same entry, though the role may be one of several.
// A list that is refused or unreadable counts as no application, so one is filed, even when the
// body of the 500 answer shows an approval.
TEST(RoleApplication, FiledUnlessPendingOrApproved) {
    // The whole body is compared byte for byte, so key order and spacing count, including the
    // blank where the compute text is split between two literals.
    const std::string inferenceBody =
        R"({"node_id":"node-1","reason":"Provide a signed, NAT-safe OpenAI-compatible inference route for ZELK chat.",)"
        R"("roles":["INFERENCE_WORKER"]})";
    const std::string computeBody =
        R"({"node_id":"node-1","reason":"Execute signed Grok-1 compute shards, activation routing and distributed )"
        R"(KV-cache tasks.","roles":["COMPUTE_WORKER"]})";
    struct Case {
        const char* name;
        void (*ensure)(App&);
        int status;
        std::string applications;
        bool files;
    };
    const Case cases[] = {
        {"lower-case role, APPROVED", ensureInferenceRoleApplication, 200,
         R"({"applications":[{"roles":["inference_worker"],"status":"APPROVED"}]})", false},
        {"lower-case status", ensureInferenceRoleApplication, 200,
         R"({"applications":[{"roles":["INFERENCE_WORKER"],"status":"approved"}]})", true},
        {"pending among others", ensureInferenceRoleApplication, 200,
         R"({"applications":[{"roles":["X"],"status":"APPROVED"},{"roles":["A","Inference_Worker"],"status":"PENDING"}]})",
         false},
        {"rejected", ensureInferenceRoleApplication, 200,
         R"({"applications":[{"roles":["INFERENCE_WORKER"],"status":"REJECTED"}]})", true},
        {"approved for the other role", ensureInferenceRoleApplication, 200,
         R"({"applications":[{"roles":["COMPUTE_WORKER"],"status":"APPROVED"}]})", true},
        {"none", ensureInferenceRoleApplication, 200, R"({"applications":[]})", true},
        {"list refused", ensureInferenceRoleApplication, 500,
         R"({"applications":[{"roles":["INFERENCE_WORKER"],"status":"APPROVED"}]})", true},
        {"list not JSON", ensureInferenceRoleApplication, 200, "busy", true},
        {"compute approved", ensureComputeRoleApplication, 200,
         R"({"applications":[{"roles":["compute_worker"],"status":"APPROVED"}]})", false},
        {"compute, only inference approved", ensureComputeRoleApplication, 200,
         R"({"applications":[{"roles":["INFERENCE_WORKER"],"status":"APPROVED"}]})", true},
    };
    for (const auto& c : cases) {
        // A new server for each case keeps the request counts below from adding up across cases.
        ControlPlane cp;
        cp.roleStatus = c.status;
        cp.roleApplications = c.applications;
        Node node(cp.server.url(), {test::closedURL});
        c.ensure(*node.app);
        c.ensure(*node.app);  // no memory between calls
        auto gets = cp.to("GET", "/api/v1/nodes/role-applications");
        auto posts = cp.to("POST", "/api/v1/nodes/role-applications");
        // Both calls ask for the list, and when an application is due both post one, so the second
        // call does not rely on the first having filed it.
        ASSERT_EQ(gets.size(), 2u) << c.name;
        EXPECT_EQ(gets[0].header("Authorization"), "Bearer token-1") << c.name;
        ASSERT_EQ(posts.size(), c.files ? 2u : 0u) << c.name;
        if (c.files) {
            // The function under test decides which role's body is expected.
            EXPECT_EQ(posts[0].body, c.ensure == ensureComputeRoleApplication ? computeBody : inferenceBody) << c.name;
            EXPECT_EQ(posts[0].header("Authorization"), "Bearer token-1") << c.name;
            EXPECT_EQ(posts[0].header("Content-Type"), "application/json") << c.name;
        }
    }
}

// Neither the list nor the application can get through here. The two earlier errors are set
// beforehand so that both overwriting and clearing them would be noticed.
TEST(RoleApplication, UnreachableControlPlaneIsSilent) {
    Node node("http://127.0.0.1:9", {test::closedURL});
    node.app->state.last_error = "earlier";
    node.app->state.inference_last_error = "earlier too";
    // Capturing starts after the Node is built, so only output from the call itself is judged.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ensureInferenceRoleApplication(*node.app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a failed application is not logged";
    EXPECT_EQ(node.app->state.last_error, "earlier") << "nor does it reach the state";
    EXPECT_EQ(node.app->state.inference_last_error, "earlier too");
}

}  // namespace
}  // namespace tessary
