// The real tessary-devplane program, serving on a free loopback port, talked to over HTTP.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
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

// Only the id the server gives to a stored object is read from an answer, so these types declare
// just the path object.id.
struct StoredObject {
    struct Object {
        std::string id;
        template <class V> void fields(V& v) { v("id", id); }
    } object;
    template <class V> void fields(V& v) { v("object", object); }
};

// A control plane serving its database, in which one node was enrolled by the enroll command;
// the node's companion configuration names the control plane.
class DevplaneServe : public ::testing::Test {
protected:
    // Enrolls first, because enrolling writes both the database the server opens and the companion
    // configuration read back afterwards. The ASSERTs here leave only this method, so a test must
    // call it inside ASSERT_NO_FATAL_FAILURE or it would go on without a server.
    void serve(const std::string& nodeId, std::vector<std::string> serveFlags) {
        std::ostringstream out, err;
        auto env = [](const std::string&) { return std::string(); };
        ASSERT_EQ(runCommand({"enroll", "--companion-home", dir.str("companion"), "--node-id", nodeId, "--db", db}, env,
                             out, err),
                  0)
            << err.str();
        // The subcommand and its common flags go in front of the test's own. Port 0 lets the
        // system pick a free port, which is known only once the process runs.
        serveFlags.insert(serveFlags.begin(), {"serve", "--listen", "127.0.0.1:0", "--db", db});
        devplane = std::make_unique<DevplaneProcess>(dir, serveFlags);
        const int port = devplane->port();
        ASSERT_GT(port, 0) << devplane->log();
        ASSERT_TRUE(readJSON(dir.str("companion/config.json"), companion).ok());
        companion.server_url = "http://127.0.0.1:" + std::to_string(port) + "/";
        signer = std::make_unique<Ed25519Signer>(*Ed25519Signer::create(*parsePrivate(companion.node_private_path)));
    }

    // Signing comes last, since the signature covers the other members. The timestamp is taken
    // here, so a second call with the same arguments may give a different report.
    TessaryReport report(std::uint64_t sequence, const std::string& kind, json::Value payload) const {
        TessaryReportBody body;
        body.node_id = companion.node_id;
        body.sequence = sequence;
        body.timestamp = now();
        body.kind = kind;
        body.payload = std::move(payload);
        return *signBody(*signer, std::move(body));
    }

    // Declared first because the initializer of db uses it, and because members are destroyed in
    // reverse order: the process object goes before the directory its database is in.
    TempDir dir;
    const std::string db = dir.str("devplane.db");
    std::unique_ptr<DevplaneProcess> devplane;
    CompanionConfig companion;
    std::unique_ptr<Ed25519Signer> signer;
};

// One server run is taken through a node's exchange in order, and the later counts depend on the
// earlier steps. Numbers 1 and 2 are used up by the heartbeat and the evidence, 3 is tried by a
// stranger, and the poll takes 4.
TEST_F(DevplaneServe, ServesNodesOverLoopbackAndStopsOnSignal) {
    // With 100 seconds the poll at the end cannot run out by itself within the 5 seconds allowed
    // for its answer, so an answer in that time comes from the stop.
    ASSERT_NO_FATAL_FAILURE(serve("node-e2e", {"--long-poll-seconds", "100"}));
    HttpClient client(10s);
    const std::string reports = apiURL(companion, "/api/v1/tessary/reports");

    auto beat = apiJSON(client, "POST", apiURL(companion, "/api/v1/tessary/heartbeat"), companion.auth_token,
                        report(1, "HEARTBEAT", json::Object{{"status", "ONLINE"}}));
    EXPECT_TRUE(beat.ok()) << beat.error().message();
    StoredObject stored;
    // Kept in a variable because the retry below must repeat the same signed report, timestamp
    // included.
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

    auto page = client.send(HttpRequest{"GET", companion.server_url, {}, std::nullopt});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("node-e2e"), std::string::npos);
    EXPECT_NE(page->body.find("p-e2e"), std::string::npos);
    auto listed = apiRequest(client, "GET", apiURL(companion, "/admin/api/reports?node_id=node-e2e"), "", std::nullopt);
    ASSERT_TRUE(listed.ok());
    auto reportList = json::parse(*listed)->find("reports")->asArray();
    ASSERT_EQ(reportList.size(), 2u);
    EXPECT_EQ(reportList[0].find("object_id")->asString(), stored.object.id) << "newest first";

    // A ready node's poll waits for a task; stopping answers it at once instead of after 100 s.
    test::TestNode node{companion.node_id, companion.auth_token, {}, std::make_shared<Ed25519Signer>(*signer)};
    // Launched on a thread of its own, since a deferred call would not send the poll until get().
    // The future is declared after the client and the node and its destructor waits for the
    // thread, so what the lambda refers to outlives it even if an ASSERT ends the test early.
    auto waiting = std::async(std::launch::async, [&] {
        return apiRequest(client, "POST", apiURL(companion, "/api/v1/inference/worker/poll"), companion.auth_token,
                          test::signedObject(*signer, test::inferencePoll(node, 4, true)));
    });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the poll waits";
    EXPECT_EQ(devplane->stop(SIGTERM), 0) << devplane->log();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto answered = waiting.get();
    ASSERT_TRUE(answered.ok()) << answered.error().message() << devplane->log();
    EXPECT_TRUE(json::parse(*answered)->find("task")->isNull()) << *answered;
    EXPECT_NE(devplane->log().find("tessary-devplane stopped"), std::string::npos) << devplane->log();
    EXPECT_EQ(devplane->log().find(companion.auth_token), std::string::npos) << "the token is never logged";
}

// A binary STL of count triangles, each facing the viewer, on a grid.
std::string gridMesh(std::uint32_t count) {
    // Binary STL has an 80-byte header, a four-byte count and 50 bytes per triangle: 12 for the
    // normal, 36 for three corners, 2 for attributes. A million triangles take 50,000,084 bytes,
    // which Base64 turns into 66,666,780 symbols.
    std::string stl(84 + std::size_t{50} * count, '\0');
    std::memcpy(stl.data() + 80, &count, 4);  // the test machine is little-endian, as the format is
    for (std::uint32_t i = 0; i < count; ++i) {
        // Rows of 1000 cells: triangle 1234 lies at x 234, y 1. Its sides of 0.8 keep it within
        // its own cell.
        const float x = static_cast<float>(i % 1000), y = static_cast<float>(i / 1000);
        const float corners[9] = {x, y, 0, x + 0.8f, y, 0, x, y + 0.8f, 0};
        // Starts 12 bytes into the record, past the normal, which stays zero like the two
        // attribute bytes at the end.
        std::memcpy(stl.data() + 84 + std::size_t{50} * i + 12, corners, sizeof corners);
    }
    return stl;
}

// The longest body the server reads is a design artifact's, and only reports may be that long:
// a mesh of a million triangles (66.7 MB in Base64) is stored and drawn once, as it arrives.
TEST_F(DevplaneServe, TakesDesignArtifactsLongerThanOtherBodies) {
    ASSERT_NO_FATAL_FAILURE(serve("node-big", {}));
    HttpClient client(300s);
    const std::string reports = apiURL(companion, "/api/v1/tessary/reports");

    std::string body;
    {  // built by moves: an initializer list would copy the 66.7 MB of Base64
        json::Value file = json::Object{{"mime_type", "model/stl"}};
        file.set("data_base64", base64Encode(gridMesh(1000000)));
        json::Value payload = json::Object{{"project_id", "p-big"}, {"name", "Grid"}};
        json::Array files;
        files.push_back(std::move(file));
        payload.set("files", std::move(files));
        body = *json::encode(report(1, "DESIGN_ARTIFACT", std::move(payload)));
    }
    // The mesh must lie between the two limits, or its acceptance would not show that reports may
    // be longer than other bodies.
    ASSERT_GT(body.size(), maxBodyBytes);
    ASSERT_LE(body.size(), maxDesignArtifactBodyBytes);
    auto sent = apiRequest(client, "POST", reports, companion.auth_token, std::move(body));
    EXPECT_TRUE(sent.ok()) << sent.error().message() << devplane->log();

    // Blanks are not JSON, so an answer of 413 instead of 400 shows that the length is judged
    // before the content.
    auto heartbeat = apiRequest(client, "POST", apiURL(companion, "/api/v1/tessary/heartbeat"), companion.auth_token,
                                std::string(maxBodyBytes + 1, ' '));
    EXPECT_EQ(heartbeat.ok() ? "" : heartbeat.error().message(),
              "HTTP 413: request body exceeds " + std::to_string(maxBodyBytes) + " bytes");
    auto overLimit = apiRequest(client, "POST", reports, companion.auth_token,
                                std::string(maxDesignArtifactBodyBytes + 1, ' '));
    EXPECT_TRUE(!overLimit.ok() && overLimit.error().message().starts_with("HTTP 413")) << "refused before it is read";

    auto listed = apiRequest(client, "GET", apiURL(companion, "/admin/api/reports"), "", std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    const auto list = json::parse(*listed)->find("reports")->asArray();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].find("body")->isNull()) << "too long to list";
    const std::int64_t id = std::stoll(list[0].find("id")->numberText());
    auto store = Store::open(db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto picture = (*store)->designPicture(id);
    ASSERT_TRUE(picture.ok() && picture->has_value()) << "drawn as it arrived";
    EXPECT_NE((*picture)->find("mesh of 1000000 triangles"), std::string::npos);
    auto page = apiRequest(client, "GET", apiURL(companion, "/"), "", std::nullopt);
    ASSERT_TRUE(page.ok());
    EXPECT_NE(page->find(**picture), std::string::npos) << "the page shows the picture kept";
}

// Reports acknowledged by a control plane that is then killed are all in its database: an
// answer leaves only after the commit that holds its report, however many reports that commit
// holds.
TEST(DevplaneKill, NoAcknowledgedReportIsLostToSIGKILL) {
    TempDir dir;
    const std::string db = dir.str("devplane.db");
    std::vector<test::TestNode> nodes;
    {
        // This store lives only to the end of the block, so enrollment is finished before the
        // first server starts on the database.
        auto store = Store::open(db);
        ASSERT_TRUE(store.ok()) << store.error().message();
        for (int i = 0; i < 8; ++i) {
            nodes.push_back(test::makeNode("node-" + std::to_string(i)));
            ASSERT_TRUE((*store)->enroll(test::enrollmentOf(nodes.back())).ok());
        }
    }
    HttpClient client(10s);
    // The leading 0 gives back() a value before the first answer and is skipped in the final
    // count. Each sender writes only to its own node's list, so no lock is needed.
    std::vector<std::vector<std::uint64_t>> acknowledged(nodes.size(), {0});  // each node's, in order
    // Later rounds start a new server on the database the killed one left behind, so recovery is
    // tried as well.
    for (int round = 0; round < 3; ++round) {
        DevplaneProcess devplane(dir, {"serve", "--listen", "127.0.0.1:0", "--db", db},
                                 "devplane-" + std::to_string(round) + ".log");
        const int port = devplane.port();
        ASSERT_GT(port, 0) << devplane.log();
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/tessary/reports";
        std::atomic<bool> killed = false;
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            senders.emplace_back([&, i] {
                // A number whose answer did not come may be stored or not; the next one is fresh.
                for (std::uint64_t sequence = acknowledged[i].back() + 2; !killed; ++sequence) {
                    auto body = test::signedReport(nodes[i], sequence, "SOURCE_CANDIDATE", json::Object{{"n", sequence}});
                    if (apiRequest(client, "POST", url, nodes[i].token, body).ok()) acknowledged[i].push_back(sequence);
                }
            });
        }
        std::this_thread::sleep_for(700ms + std::chrono::milliseconds(round * 150));
        EXPECT_EQ(devplane.stop(SIGKILL), -1);
        // Set only after the kill: stopping the senders sooner would leave no reports in flight
        // when the server dies.
        killed = true;
        for (auto& t : senders) t.join();
    }
    auto store = Store::open(db);
    ASSERT_TRUE(store.ok()) << store.error().message();
    MessageFilter all;
    all.limit = 1'000'000;
    auto stored = (*store)->messages(all);
    ASSERT_TRUE(stored.ok());
    std::map<std::string, std::set<std::uint64_t>> kept;
    for (const auto& m : *stored) kept[m.node_id].insert(*m.sequence);
    std::size_t total = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Checked in one direction only: a report may be stored without its answer having got out,
        // so extra numbers in kept are no failure.
        for (std::uint64_t sequence : acknowledged[i]) {
            if (sequence == 0) continue;
            EXPECT_TRUE(kept[nodes[i].id].contains(sequence)) << nodes[i].id << " lost " << sequence;
            ++total;
        }
    }
    // Without this the test would also pass if no report had been acknowledged at all.
    EXPECT_GT(total, 0u) << "reports were acknowledged";
}

}  // namespace
}  // namespace tessary::devplane
