// Every kind of request the agent sends, read off the wire: the complete header set, in order.
// An HTTP server library would hide blank or extra headers, so a raw socket server records them.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/control_plane.h"
#include "core/model_service.h"
#include "discovery/provider.h"
#include "inference/backend.h"
#include "inference/worker.h"
#include "research/capture.h"
#include "support/raw_server.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using test::RawServer;

// The length must match the two-byte body. The answer is not JSON, so calls that expect JSON may
// fail; the tests drop their results, since only the request that was sent counts.
const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// One agent and one recording server per case. The app is set up by hand without newApp, so it has
// just the settings given here.
struct Fixture {
    Fixture() {
        app.home = dir.str("home");
        app.client = std::make_unique<HttpClient>(std::chrono::seconds(10));
        app.config.user_agent = "tessary-test/1";
        app.config.search_request_delay_ms = 0;
        app.config.brave_search_api_key = "brave-key";
        // Points every search provider at the recording server, so the searches stay on loopback.
        // The loop goes over pointers in order to assign to the fields themselves.
        for (std::string* endpoint : {&app.endpoints.braveWeb, &app.endpoints.github, &app.endpoints.crossref,
                                      &app.endpoints.arxiv, &app.endpoints.openalex})
            *endpoint = server.url();
    }
    // Built for each fixture, because the port belongs to its own server.
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server.port()); }

    test::TempDir dir;
    // Declared before the app, so the server is there first and goes away last; the constructor's
    // body can already ask for its address.
    RawServer server{okAnswer};
    App app;
};

// Runs the one provider with this name. A name that matches none sends nothing, and the test then
// fails on the number of requests.
void search(Fixture& f, const std::string& name) {
    for (const auto& provider : searchProviders())
        if (provider->Name() == name) (void)provider->Search(Context::background(), f.app, "q", 3);
}

TEST(OutgoingRequests, CarryExactlyTheirHeaders) {
    // A case is a call that makes the agent send something, and the headers expected on the wire,
    // with one inner list for each request in the order they arrive.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> send;
        std::vector<std::vector<std::string>> headers;  // per request, after Host and Accept-Encoding
    };
    const std::string json = "Content-Type: application/json";
    // Content-Length counts the bytes of the body: {"a":1} has 7, and a POST without a body still
    // says 0. A user agent of blanks drops the header altogether instead of sending it empty. An
    // inner list that is empty stands for a request with nothing beyond the common headers, not
    // for no request.
    const Case cases[] = {
        {"control plane", [](Fixture& f) { (void)apiJSON(*f.app.client, "POST", f.server.url() + "/api", "tok", NoBody{}); },
         {{"Authorization: Bearer tok", "Content-Length: 0"}}},
        {"control plane with a body",
         [](Fixture& f) {
             (void)apiJSON(*f.app.client, "POST", f.server.url() + "/api", "tok", std::map<std::string, int>{{"a", 1}});
         },
         {{json, "Authorization: Bearer tok", "Content-Length: 7"}}},
        {"brave", [](Fixture& f) { search(f, "BRAVE_WEB"); },
         {{"Accept: application/json", "X-Subscription-Token: brave-key", "User-Agent: tessary-test/1"}}},
        {"github without a token", [](Fixture& f) { search(f, "GITHUB"); },
         {{"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28", "User-Agent: tessary-test/1"}}},
        {"github with a blank user agent", [](Fixture& f) { f.app.config.user_agent = "  "; search(f, "GITHUB"); },
         {{"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"}}},
        {"crossref", [](Fixture& f) { search(f, "CROSSREF"); }, {{"Accept: application/json", "User-Agent: tessary-test/1"}}},
        {"arxiv", [](Fixture& f) { search(f, "ARXIV"); }, {{"User-Agent: tessary-test/1"}}},
        {"openalex", [](Fixture& f) { search(f, "OPENALEX"); },
         {{"Accept: application/json", "User-Agent: tessary-test/1"}}},
        {"capture with robots.txt",
         [](Fixture& f) {
             ResearchProject project;
             project.id = "p";
             // With this set, one capture makes two requests: first robots.txt, with only the user
             // agent, and then the page, with an Accept header as well.
             project.source_policy.respect_robots = true;
             (void)captureSource(Context::background(), f.app, f.server.url() + "/page", project);
         },
         {{"User-Agent: tessary-test/1"},
          {"User-Agent: tessary-test/1",
           "Accept: text/html,application/xhtml+xml,application/json,text/plain,application/xml;q=0.9,*/*;q=0.5"}}},
        {"research model",
         [](Fixture& f) {
             // The body handed over is {}, which is where the expected length of 2 comes from.
             f.app.config.research_model_url = f.server.url() + "/model";
             f.app.config.research_model_api_key = "mk";
             (void)askResearchModel(*f.app.client, f.app.config, "{}", Context::background(), synthesisAnswer);
         },
         {{json, "Authorization: Bearer mk", "Content-Length: 2"}}},
        {"inference probe",
         [](Fixture& f) {
             // Replaces the list of probe addresses with a single one, so exactly one request is
             // expected.
             f.app.endpoints.inferenceProbes = {f.server.url() + "/v1/chat/completions"};
             (void)probeInferenceBackend(f.app, Context::background());
         },
         {{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps a changed setting, such as the blank user agent, from
        // reaching the next case, and its server holds the requests of this case only.
        Fixture f;
        c.send(f);
        auto received = f.server.requests();
        // Has to stop the test on a mismatch, because the loop below uses the index of a received
        // request to read the expected lists.
        ASSERT_EQ(received.size(), c.headers.size());
        for (std::size_t i = 0; i < received.size(); ++i) {
            // Host and Accept-Encoding come first in every request, followed by the case's own.
            // The whole lists are compared, so a header that is missing, added, blank or out of
            // order fails the case.
            std::vector<std::string> want = {f.host(), "Accept-Encoding: gzip"};
            want.insert(want.end(), c.headers[i].begin(), c.headers[i].end());
            EXPECT_EQ(test::headerLines(received[i].head), want) << received[i].head;
        }
    }
}

}  // namespace
}  // namespace tessary
