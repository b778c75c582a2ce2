// The real tessary-devplane program, serving on a free loopback port, talked to over HTTP.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/app.h"
#include "core/control_plane.h"
#include "devplane/commands.h"
#include "devplane/service.h"
#include "devplane_fixture.h"
#include "devplane_process.h"
#include "support/temp_dir.h"

namespace tessary::devplane {
namespace {

using namespace std::chrono_literals;
using tessary::test::TempDir;

struct StoredObject {
    struct Object {
        std::string id;
        template <class V> void fields(V& v) { v("id", id); }
    } object;
    template <class V> void fields(V& v) { v("object", object); }
};

TEST(DevplaneServe, ServesNodesOverLoopbackAndStopsOnSignal) {
    TempDir dir;
    const std::string db = dir.str("devplane.db");
    std::ostringstream out, err;
    auto env = [](const std::string&) { return std::string(); };
    ASSERT_EQ(runCommand({"enroll", "--companion-home", dir.str("companion"), "--node-id", "node-e2e", "--db", db},
                         env, out, err),
              0)
        << err.str();

    DevplaneProcess devplane(dir, {"serve", "--listen", "127.0.0.1:0", "--db", db, "--long-poll-seconds", "100"});
    const int port = devplane.port();
    ASSERT_GT(port, 0) << devplane.log();

    CompanionConfig companion;
    ASSERT_TRUE(readJSON(dir.str("companion/config.json"), companion).ok());
    companion.server_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto signer = *Ed25519Signer::create(*parsePrivate(companion.node_private_path));
    HttpClient client(10s);
    auto report = [&](std::uint64_t sequence, const std::string& kind, json::Value payload) {
        TessaryReportBody body;
        body.node_id = companion.node_id;
        body.sequence = sequence;
        body.timestamp = now();
        body.kind = kind;
        body.payload = std::move(payload);
        return *signBody(signer, std::move(body));
    };
    const std::string reports = apiURL(companion, "/api/v1/tessary/reports");

    auto beat = apiJSON(client, "POST", apiURL(companion, "/api/v1/tessary/heartbeat"), companion.auth_token,
                        report(1, "HEARTBEAT", json::Object{{"status", "ONLINE"}}));
    EXPECT_TRUE(beat.ok()) << beat.error().message();
    StoredObject stored;
    auto evidence = report(2, "EVIDENCE", json::Object{{"project_id", "p-e2e"}, {"url", "https://example.org/a"}});
    auto sent = apiJSON(client, "POST", reports, companion.auth_token, evidence, &stored);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_TRUE(stored.object.id.starts_with("evidence-")) << stored.object.id;

    StoredObject again;
    auto retry = apiJSON(client, "POST", reports, companion.auth_token, evidence, &again);
    ASSERT_TRUE(retry.ok()) << retry.error().message();
    EXPECT_EQ(again.object.id, stored.object.id) << "a transport retry is answered as the first time";
    auto replay = apiJSON(client, "POST", reports, companion.auth_token, report(2, "PROJECT_PHASE", json::Object{}));
    EXPECT_EQ(replay.ok() ? "" : replay.error().message(), "HTTP 409: duplicate sequence");
    auto stranger = apiJSON(client, "POST", reports, "not-a-token", report(3, "PROJECT_PHASE", json::Object{}));
    EXPECT_EQ(stranger.ok() ? "" : stranger.error().message(), "HTTP 401: unknown bearer token");
    auto huge = apiRequest(client, "POST", reports, companion.auth_token, std::string(maxBodyBytes + 1, ' '));
    EXPECT_TRUE(!huge.ok() && huge.error().message().starts_with("HTTP 413")) << "refused before it is read";

    auto page = client.send(HttpRequest{"GET", companion.server_url, {}, std::nullopt});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("node-e2e"), std::string::npos);
    EXPECT_NE(page->body.find("p-e2e"), std::string::npos);
    auto listed = apiRequest(client, "GET", apiURL(companion, "/admin/api/reports?node_id=node-e2e"), "", std::nullopt);
    ASSERT_TRUE(listed.ok());
    auto reportList = json::parse(*listed)->find("reports")->asArray();
    ASSERT_EQ(reportList.size(), 2u);
    EXPECT_EQ(reportList[1].find("object_id")->asString(), stored.object.id);

    // A ready node's poll waits for a task; stopping answers it at once instead of after 100 s.
    test::TestNode node{companion.node_id, companion.auth_token, {}, std::make_shared<Ed25519Signer>(signer)};
    auto waiting = std::async(std::launch::async, [&] {
        return apiRequest(client, "POST", apiURL(companion, "/api/v1/inference/worker/poll"), companion.auth_token,
                          test::signedObject(signer, test::inferencePoll(node, 4, true)));
    });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the poll waits";
    EXPECT_EQ(devplane.stop(SIGTERM), 0) << devplane.log();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto answered = waiting.get();
    ASSERT_TRUE(answered.ok()) << answered.error().message() << devplane.log();
    EXPECT_TRUE(json::parse(*answered)->find("task")->isNull()) << *answered;
    EXPECT_NE(devplane.log().find("tessary-devplane stopped"), std::string::npos) << devplane.log();
    EXPECT_EQ(devplane.log().find(companion.auth_token), std::string::npos) << "the token is never logged";
}

}  // namespace
}  // namespace tessary::devplane
