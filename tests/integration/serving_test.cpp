// The agent's local API and the control plane under many connections at once, over loopback.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "api/serve.h"
#include "integration/control_plane.h"
#include "support/fake_server.h"
#include "support/served.h"

namespace tessary {
namespace {

using test::RawConnection;
using test::statusOf;

constexpr int idleConnections = 2000;
// Decodes to the node id "lab node &1": the plus signs are spaces and %26 is the ampersand, so the
// decoding of the query is exercised as well.
const std::string pollTarget = "/api/v1/tessary/projects/poll?node_id=lab+node+%261";

void raiseDescriptorLimit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Both ends of each connection live in this process: 2 servers times 2000 connections times 2
    // ends is 8000 descriptors, with 200 to spare, so the hard limit must be at least 8200.
    ASSERT_GE(limit.rlim_cur, rlim_t{4 * idleConnections + 200}) << "too few file descriptors for this test";
}

// One request on a new connection: the answer and how long it took.
std::pair<std::string, std::chrono::microseconds> timed(int port, const std::string& request) {
    auto start = std::chrono::steady_clock::now();
    std::string answer = test::rawExchange(port, request, std::chrono::seconds(10));
    return {answer, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)};
}

// extra goes in as it is, so each header in it must end in CRLF. Connection: close asks the server
// to end the connection after its answer.
std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

// Members are built in the order they are declared, so cp and node exist when enrolledAgent uses
// them. api comes last because its handler reaches into app; it is also destroyed first, before
// app goes.
struct Services {
    Services() : app(enrolledAgent(cp, node)) {}
    ControlPlane cp;
    test::NodeFixture node;
    std::unique_ptr<App> app;
    test::Served api{[this](const ServerRequest& request, ServerResponse& response) {
        serveHTTP(*app, request, response);
    }};
};

TEST(Serving, IdleConnectionsLeaveRoomForRequests) {
    raiseDescriptorLimit();
    Services s;
    // The vector owns the connections and so keeps them open until the test ends; being declared
    // after s, it closes them before the servers go.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int port : {s.api.port(), s.cp.port})
        for (int i = 0; i < idleConnections; ++i) {
            idle.push_back(std::make_unique<RawConnection>(port));
            ASSERT_TRUE(idle.back()->connected());
        }

    // The first requests wait while the servers take in the connections just opened; the
    // figures that count are those once every idle connection is held.
    const std::string status = get("/api/status"), poll = get(pollTarget, "Authorization: Bearer token-1\r\n");
    auto [firstStatus, firstStatusTime] = timed(s.api.port(), status);
    auto [firstPoll, firstPollTime] = timed(s.cp.port, poll);
    EXPECT_EQ(statusOf(firstStatus), 200) << firstStatus;
    EXPECT_EQ(statusOf(firstPoll), 200) << firstPoll;
    std::chrono::microseconds slowestStatus{}, slowestPoll{};
    for (int i = 0; i < 10; ++i) {
        auto [statusAnswer, statusTime] = timed(s.api.port(), status);
        auto [pollAnswer, pollTime] = timed(s.cp.port, poll);
        EXPECT_EQ(statusOf(statusAnswer), 200) << statusAnswer;
        EXPECT_EQ(statusOf(pollAnswer), 200) << pollAnswer;
        slowestStatus = std::max(slowestStatus, statusTime);
        slowestPoll = std::max(slowestPoll, pollTime);
    }
    // The times are printed, not checked; what can fail is the status, or an answer that does not
    // come within the 10 seconds given to rawExchange.
    std::cout << "with " << idleConnections << " idle connections to each: first /api/status " << firstStatusTime.count()
              << " us, first poll " << firstPollTime.count() << " us; then the slowest of 10 /api/status "
              << slowestStatus.count() << " us, of 10 polls " << slowestPoll.count() << " us\n";
}

TEST(Serving, KeepAliveClientsPollingTheControlPlaneAllGetAnswers) {
    Services s;
    constexpr int clients = 64, pollsEach = 20;
    const std::string poll = "GET " + pollTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer token-1\r\n\r\n";
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            RawConnection conn(s.cp.port);
            for (int i = 0; i < pollsEach && conn.send(poll); ++i) {
                std::string answer;
                // A read may bring part of an answer. It counts as whole once the blank line after
                // the headers has come and the text ends in a closing brace, which fits a poll
                // that answers with a JSON object.
                while (answer.find("\r\n\r\n") == std::string::npos || !answer.ends_with("}")) {
                    std::string more = conn.receive(std::chrono::milliseconds(50));
                    // An empty read alone may only mean that 50 ms passed; the thread gives up
                    // when the peer has closed too, and its missing answers keep the total below
                    // 64 * 20 = 1280.
                    if (more.empty() && conn.closedByPeer()) return;
                    answer += more;
                }
                if (statusOf(answer) == 200) ++answered;
            }
        });
    // Joined before answered is read, and before the locals the threads refer to go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), clients * pollsEach);
}

// The admin pages of the control plane follow the agent's rule for Host and frames.
TEST(Serving, AdminPagesRefuseForeignHostsAndFrames) {
    Services s;
    struct Case {
        std::string host;
        int status;
    };
    // A host with a port is accepted, but the last case puts a name where the port belongs, so
    // comparing just the part before the colon would not be enough. The two headers are expected
    // on refusals as well.
    for (const auto& c : {Case{"127.0.0.1:8791", 200}, Case{"localhost", 200}, Case{"evil.example", 403},
                          Case{"127.0.0.1:evil.example", 403}}) {
        SCOPED_TRACE(c.host);
        std::string answer = test::rawExchange(s.cp.port, "GET /admin/api/nodes HTTP/1.1\r\nHost: " + c.host +
                                                              "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(answer), c.status) << answer;
        EXPECT_NE(answer.find("X-Frame-Options: DENY\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Content-Security-Policy: frame-ancestors 'none'\r\n"), std::string::npos) << answer;
    }
}

}  // namespace
}  // namespace tessary
