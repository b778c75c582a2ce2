// The reference experiment launcher in scripts/: the experiment runs without network, or not
// at all.
#include <gtest/gtest.h>

#include <filesystem>

#include "json/parse.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

const std::string launcherScript = std::string(TESSARY_SOURCE_DIR) + "/scripts/experiment_launcher.py";

struct LauncherRun {
    test::TempDir dir;
    CapturedOutput output;
    Result<ProcessExit> run(std::vector<std::string> env) {
        dir.write("project.json", R"({"id":"p-1","objective":"Passive heat sinks","questions":["which fins"]})");
        Command command;
        command.program = "/usr/bin/python3";
        command.args = {launcherScript, "--project", dir.str("project.json"), "--output", dir.str("out")};
        command.env = std::move(env);
        command.out = command.err = &output;
        return runProcess(Context::background(), command);
    }
};

TEST(ReferenceLauncher, RefusesWithoutIsolation) {
    LauncherRun r;
    auto exit = r.run({"PATH=/nonexistent"});
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    EXPECT_EQ(exit->code, 2u);
    EXPECT_EQ(r.output.bytes(),
              "experiment refused: cannot isolate the experiment from the network: unshare (util-linux) is not "
              "installed\n");
    EXPECT_FALSE(std::filesystem::exists(r.dir.str("out")));
}

TEST(ReferenceLauncher, RunsInANetworkNamespace) {
    LauncherRun r;
    auto exit = r.run({"ZELK_EXPERIMENT_NETWORK=disabled"});
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    if (exit->code == 2) GTEST_SKIP() << "no user namespaces here: " << r.output.bytes();
    ASSERT_EQ(exit->code, 0u) << r.output.bytes();
    auto result = json::parse(r.dir.read("out/result.json"));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->find("network_reachable")->asBool(), false);
    EXPECT_EQ(result->find("network")->asString(), "disabled");
    EXPECT_EQ(result->find("project_id")->asString(), "p-1");
    EXPECT_NE(r.dir.read("out/experiment.log").find("network namespace entered"), std::string::npos);
}

}  // namespace
}  // namespace tessary
