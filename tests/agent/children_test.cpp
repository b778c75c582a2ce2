// The agent's child processes as an operator's machine sees them: none outlives the agent or the
// run it belongs to, whatever it does to escape, and one home has one agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/fake_server.h"
#include "support/node_fixture.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::NodeFixture;

// A process id that is gone: no such process, or a zombie.
bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(in, line) || line.find(") Z") != std::string::npos;
}

bool allGoneWithin(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool all = true;
        for (pid_t p : pids) all = all && gone(p);
        if (all) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::vector<pid_t> pidsIn(const test::TempDir& dir, const std::string& name) {
    std::istringstream in(dir.read(name));
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
}

int freePort() {
    test::FakeServer probe;
    return probe.port();
}

// An agent whose compute launcher starts a grandchild that leaves its group and session with
// setsid, then hangs; the launcher's id goes to "launchers", the grandchild's to "escaped".
struct AgentWithEscapingLauncher {
    test::FakeServer controlPlane;
    NodeFixture node{controlPlane.url()};
    std::string address = "127.0.0.1:" + std::to_string(freePort());

    AgentWithEscapingLauncher() {
        const std::string dir = node.dir.str();
        node.dir.write("launcher.sh", "#!/bin/sh\necho $$ >> " + dir + "/launchers\nsetsid sh -c 'echo $$ >> " + dir +
                                          "/escaped; exec sleep 300' &\nexec sleep 300\n");
        ::chmod(node.dir.str("launcher.sh").c_str(), 0755);
        node.vars["ZELK_GROK1_COMPUTE_LAUNCHER"] = node.dir.str("launcher.sh");
        node.vars["ZELK_TESSARY_LISTEN"] = address;
    }
    // Waits until the launcher has started its escaping grandchild.
    bool escaped(std::size_t count = 1) const {
        for (int i = 0; i < 1000; ++i) {
            if (pidsIn(node.dir, "escaped").size() >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::vector<pid_t> everyChild() const {
        auto pids = pidsIn(node.dir, "launchers");
        auto escapedPids = pidsIn(node.dir, "escaped");
        pids.insert(pids.end(), escapedPids.begin(), escapedPids.end());
        return pids;
    }
};

TEST(Children, TerminationEndsEveryDescendant) {
    for (int sig : {SIGTERM, SIGINT}) {
        AgentWithEscapingLauncher setup;
        AgentProcess agent(setup.node.vars);
        ASSERT_TRUE(setup.escaped()) << agent.stderrText();
        agent.signal(sig);
        EXPECT_EQ(agent.wait(5s), 0) << agent.stderrText();
        EXPECT_TRUE(allGoneWithin(setup.everyChild(), 5s)) << "signal " << sig;
    }
}

// A SIGKILL gives the agent no chance: its direct children die with it, and what escaped ends
// when the next agent on the home starts, which binds the same address at once.
TEST(Children, AfterSigkillTheNextStartEndsTheLeftovers) {
    AgentWithEscapingLauncher setup;
    {
        AgentProcess first(setup.node.vars);
        ASSERT_TRUE(setup.escaped()) << first.stderrText();
        first.signal(SIGKILL);
        first.wait();
    }
    EXPECT_TRUE(allGoneWithin(pidsIn(setup.node.dir, "launchers"), 2s)) << "the launcher died with the agent";
    const auto leftovers = pidsIn(setup.node.dir, "escaped");

    AgentProcess second(setup.node.vars);
    EXPECT_TRUE(second.waitForLog("listening on http://" + setup.address)) << second.stderrText();
    EXPECT_TRUE(allGoneWithin(leftovers, 5s));
    ASSERT_TRUE(setup.escaped(2));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(5s), 0);
    EXPECT_TRUE(allGoneWithin(setup.everyChild(), 5s));
}

TEST(Children, OneAgentPerHome) {
    test::FakeServer controlPlane;
    NodeFixture node(controlPlane.url());
    node.vars["ZELK_TESSARY_LISTEN"] = "127.0.0.1:" + std::to_string(freePort());
    AgentProcess first(node.vars);
    ASSERT_TRUE(first.waitForLog("listening on")) << first.stderrText();

    node.vars["ZELK_TESSARY_LISTEN"] = "127.0.0.1:" + std::to_string(freePort());
    AgentProcess second(node.vars);
    EXPECT_EQ(second.wait(5s), 1);
    EXPECT_NE(second.stderrText().find("another zelk-tessary is running with home " + node.home() + " (pid " +
                                       std::to_string(first.pid()) + ")\n"),
              std::string::npos)
        << second.stderrText();
    EXPECT_EQ(second.stderrText().find("listening"), std::string::npos);
}

// Started with the common soft limit of 1,024 open files, the agent raises it, and more kept-alive
// connections than it keeps open cost only the longest idle ones: the status page still answers
// and nothing runs out of descriptors.
TEST(Children, ManyKeptAliveConnectionsLeaveTheStatusPageAnswering) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 1300) GTEST_SKIP() << "too few file descriptors for this test";
    test::FakeServer controlPlane;
    NodeFixture node(controlPlane.url());
    const int port = freePort();
    node.vars["ZELK_TESSARY_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    AgentProcess agent(node.vars, {}, 1024);
    ASSERT_TRUE(agent.waitForLog("listening on")) << agent.stderrText();
    const std::string status = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<test::RawConnection>> kept;
    for (int i = 0; i < 1100; ++i) {
        kept.push_back(std::make_unique<test::RawConnection>(port));
        ASSERT_TRUE(kept.back()->connected()) << i;
        kept.back()->send(status);
    }
    std::this_thread::sleep_for(500ms);
    int answered = 0;
    for (auto& connection : kept) {
        std::string answer = connection->receive(5ms);
        if (answer.empty()) answer = connection->receive(1s);  // a busy machine
        answered += answer.starts_with("HTTP/1.1 200") ? 1 : 0;
    }
    EXPECT_EQ(answered, 1100);
    test::RawConnection last(port);
    last.send(status);
    EXPECT_NE(last.receive(std::chrono::milliseconds(500)).find("HTTP/1.1 200"), std::string::npos);
    EXPECT_EQ(agent.stderrText().find("Too many open files"), std::string::npos) << agent.stderrText();
}

}  // namespace
}  // namespace tessary
