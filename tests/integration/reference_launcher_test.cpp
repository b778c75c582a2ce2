// The reference experiment launcher in scripts/: the experiment runs without network, or not
// at all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "json/parse.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

const std::string launcherScript = std::string(TESSARY_SOURCE_DIR) + "/scripts/experiment_launcher.py";

// One run of the launcher in its own directory, which keeps the project file, the results and the
// captured output together for the checks afterwards.
struct LauncherRun {
    test::TempDir dir;
    CapturedOutput output;
    Result<ProcessExit> run(std::vector<std::string> env) {
        dir.write("project.json", R"({"id":"p-1","objective":"Passive heat sinks","questions":["which fins"]})");
        Command command;
        // Named by its full path, so Python starts even when a test hands over a PATH that leads
        // nowhere.
        command.program = "/usr/bin/python3";
        command.args = {launcherScript, "--project", dir.str("project.json"), "--output", dir.str("out")};
        command.env = std::move(env);
        // Both streams go into one capture, so the checks need not know which of them carried a
        // message.
        command.out = command.err = &output;
        return runProcess(Context::background(), command);
    }
};

TEST(ReferenceLauncher, RefusesWithoutIsolation) {
    LauncherRun r;
    // With this PATH the launcher finds neither bwrap nor unshare. The refusal is an exit code of
    // 2, while the result itself is ok because the process did run.
    auto exit = r.run({"PATH=/nonexistent"});
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    EXPECT_EQ(exit->code, 2u);
    EXPECT_EQ(r.output.bytes(),
              "experiment refused: cannot isolate the experiment: neither bubblewrap (bwrap) nor unshare (util-linux) "
              "is installed\n");
    // The launcher refuses before it creates the output directory.
    EXPECT_FALSE(std::filesystem::exists(r.dir.str("out")));
}

// A service of the host, on loopback TCP or on a UNIX socket under /tmp, is out of reach from
// inside; the launcher's own check says so, and would refuse otherwise.
TEST(ReferenceLauncher, RunsInASandbox) {
    test::FakeServer tcpService;
    // The process id keeps test runs at the same time from using one another's socket.
    const std::string socketPath = "/tmp/tessary-launcher-test-" + std::to_string(::getpid()) + ".sock";
    const int unixService = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ::unlink(socketPath.c_str());
    // Binding fails if the path already exists, which is why a leftover file is removed first.
    ASSERT_EQ(::bind(unixService, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough: the kernel completes connections without an accept, so a sandbox that
    // could reach this socket would succeed in connecting.
    ASSERT_EQ(::listen(unixService, 4), 0);
    LauncherRun r;
    auto exit = r.run({"ZELK_EXPERIMENT_NETWORK=disabled", "ZELK_EXPERIMENT_CHECK_ENDPOINTS=127.0.0.1:" +
                                                              std::to_string(tcpService.port()) + ",unix:" + socketPath});
    ::close(unixService);
    ::unlink(socketPath.c_str());
    // The socket is closed and its file removed before the run is judged, so a failed check here
    // leaves neither behind.
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    // A host that permits no namespaces skips the test. Both the code and the text must match, so
    // any other refusal still fails below.
    if (exit->code == 2 && r.output.bytes().find("cannot isolate") != std::string::npos)
        GTEST_SKIP() << "no namespaces here: " << r.output.bytes();
    ASSERT_EQ(exit->code, 0u) << r.output.bytes();
    EXPECT_EQ(r.output.bytes().find("falling back to unshare"), std::string::npos) << "bubblewrap is installed by setup";
    auto result = json::parse(r.dir.read("out/result.json"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->find("network_reachable")->asBool(), false);
    EXPECT_EQ(result->find("network")->asString(), "disabled");
    EXPECT_EQ(result->find("project_id")->asString(), "p-1");
    // The log line shows that the experiment got as far as running inside the sandbox.
    EXPECT_NE(r.dir.read("out/experiment.log").find("sandbox entered"), std::string::npos);
    // Results and log are readable and writable by their owner alone.
    EXPECT_EQ(fileMode(r.dir.str("out/result.json")), 0600);
    EXPECT_EQ(fileMode(r.dir.str("out/experiment.log")), 0600);
}

}  // namespace
}  // namespace tessary
