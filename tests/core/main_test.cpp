#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <filesystem>
#include <iostream>

#include "core/app.h"
#include "core/config.h"
#include "platform/http_client.h"
#include "support/agent_process.h"
#include "support/fake_server.h"
#include "support/node_fixture.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using test::AgentProcess;
using test::NodeFixture;

TEST(Main, VersionNeedsNoCompanion) {
    for (const char* arg : {"version", "--version"}) {
        AgentProcess agent({{"ZELK_COMPANION_HOME", "/nonexistent"}}, {arg, "ignored"});
        EXPECT_EQ(agent.wait(), 0);
        EXPECT_EQ(agent.stdoutText(), std::string(versionText) + "\n");
    }
}

// --help says how to run the agent and where its files are, and creates nothing; on a machine
// without Windows' variables the homes are under the XDG data home, never a relative path.
TEST(Main, HelpCreatesNothing) {
    test::TempDir home;
    for (const char* arg : {"--help", "-h", "help"}) {
        AgentProcess agent({{"HOME", home.str()}}, {arg});
        EXPECT_EQ(agent.wait(), 0) << arg;
        EXPECT_NE(agent.stdoutText().find("usage: zelk-tessary"), std::string::npos) << agent.stdoutText();
        EXPECT_NE(agent.stdoutText().find("ZELK_TESSARY_HOME      the agent's home (now " + home.str() +
                                          "/.local/share/ZELK/Tessary)"),
                  std::string::npos)
            << agent.stdoutText();
        EXPECT_EQ(agent.stderrText(), "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(Main, StartUpMessagesSayWhatToDo) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        std::string says;
    };
    test::TempDir dir;
    NodeFixture node;
    auto portOnly = node.vars;
    portOnly["ZELK_TESSARY_LISTEN"] = "8793";
    const Case cases[] = {
        {"no companion", {{"ZELK_COMPANION_HOME", dir.str("none")}, {"ZELK_TESSARY_HOME", dir.str("home")}},
         "enrol this machine first: start the companion application, or run `tessary-devplane enroll "
         "--companion-home " + dir.str("none") + "`"},
        {"a port without a host", portOnly, "ZELK_TESSARY_LISTEN=8793: expected host:port (for example 127.0.0.1:8793)"},
    };
    for (const auto& c : cases) {
        AgentProcess agent(c.vars);
        EXPECT_EQ(agent.wait(), 1) << c.name;
        EXPECT_NE(agent.stderrText().find(c.says), std::string::npos) << c.name << ": " << agent.stderrText();
    }
}

TEST(Main, StartUpFailureEndsWithStatusOne) {
    NodeFixture node;
    node.writeCompanion(R"({"server_url":"http://x"})");
    AgentProcess agent(node.vars);
    EXPECT_EQ(agent.wait(), 1);
    const std::string log = agent.stderrText();
    EXPECT_TRUE(test::matchesDigitPattern(log.substr(0, log.find('\n') + 1),
                                          "9999/99/99 99:99:99 Companion must be configured before Tessary\n"))
        << log;
    EXPECT_NE(log.find("enrol this machine first"), std::string::npos) << log;
}

// The address is taken before anything starts, so an agent that cannot have it ends at once
// without a cycle: nothing reaches the control plane.
TEST(Main, AnAddressInUseEndsTheAgentAtOnce) {
    test::FakeServer controlPlane;
    test::FakeServer occupant;
    NodeFixture node(controlPlane.url());
    const std::string address = "127.0.0.1:" + std::to_string(occupant.port());
    node.vars["ZELK_TESSARY_LISTEN"] = address;
    auto start = std::chrono::steady_clock::now();
    AgentProcess refused(node.vars);
    EXPECT_EQ(refused.wait(std::chrono::seconds(3)), 1) << refused.stderrText();
    std::cout << "ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    EXPECT_TRUE(test::matchesDigitPattern(refused.stderrText(), "9999/99/99 99:99:99 listen tcp " + address +
                                                                    ": bind: Address already in use\n"))
        << refused.stderrText();
    EXPECT_TRUE(controlPlane.requests().empty());
}

TEST(Main, ServesTheListenAddress) {
    NodeFixture node;
    // Find a free port by binding and releasing one, then serve on it.
    int port;
    {
        test::FakeServer probe;
        port = probe.port();
    }
    std::string address = "127.0.0.1:" + std::to_string(port);
    node.vars["ZELK_TESSARY_LISTEN"] = address;
    AgentProcess agent(node.vars);
    std::string expected = std::string("ZELK Tessary ") + versionText + " listening on http://" + address +
                           " home=" + node.home();
    ASSERT_TRUE(agent.waitForLog(expected)) << agent.stderrText();

    HttpClient client(std::chrono::seconds(10));
    struct Case { const char* target; int status; const char* contentType; };
    for (const auto& c : {Case{"/", 200, "text/html; charset=utf-8"}, Case{"/api/status", 200, "application/json"},
                          Case{"/api/status/", 404, "text/plain; charset=utf-8"}}) {
        HttpRequest request;
        request.url = "http://" + address + c.target;
        auto response = client.send(request);
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_EQ(response->status, c.status) << c.target;
        EXPECT_EQ(response->header("Content-Type"), c.contentType) << c.target;
    }
}

TEST(Main, TerminationEndsTheAgentWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        NodeFixture node;  // the control plane at port 9 refuses every cycle
        node.vars["ZELK_TESSARY_LISTEN"] = "127.0.0.1:0";
        AgentProcess agent(node.vars);
        ASSERT_TRUE(agent.waitForLog("Tessary run: POST http://127.0.0.1:9/api/v1/tessary/heartbeat")) << agent.stderrText();
        agent.signal(sig);
        EXPECT_EQ(agent.wait(std::chrono::seconds(10)), 0) << agent.stderrText();
        EXPECT_TRUE(agent.stderrText().ends_with(" ZELK Tessary stopped\n")) << agent.stderrText();
        LocalState state;
        LocalConfig config;
        EXPECT_TRUE(readJSON(node.dir.str("home/state.json"), state).ok());
        EXPECT_TRUE(readJSON(node.dir.str("home/config.json"), config).ok());
        EXPECT_GE(state.sequence, 1u);
    }
}

}  // namespace
}  // namespace tessary
