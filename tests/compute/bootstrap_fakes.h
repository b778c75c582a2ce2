// Fakes for the compute bootstrap's tests: the companion's bootstrap service, a powershell.exe
// that runs the ignition script as a shell script, and a node whose tools lie in its companion
// home.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "compute/bootstrap.h"
#include "inference/inference_fakes.h"
#include "support/fake_server.h"
#include "support/node_fixture.h"

namespace tessary::test {

// An eligible Full-Weight Archive node, as the companion describes it.
inline const std::string fullWeightAnswer =
    R"({"format":"ZELK_COMPANION_BOOTSTRAP_V1","node_id":"companion-node","checkpoint_id":"ZELK-ONDREL-GROK1",)"
    R"("ondrel_source_dir":"/archive/src dir","archive_manifest_path":"/archive/manifest.json",)"
    R"("archive_manifest_sha256":"ABCDEF0123","archive_full_verified":true,"archive_attestation_accepted":true,)"
    R"("full_weight":true,"gpu_name":"gpu","vram_bytes":1})";

struct Companion {
    std::mutex mu;
    int status = 200;
    std::string answer = fullWeightAnswer;

    FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        if (req.path != "/api/tessary/bootstrap") return void(res.status = 404);
        res.status = status;
        res.set_content(answer, "application/json");
    }};
    void set(int s, std::string a) {
        std::lock_guard lock(mu);
        status = s;
        answer = std::move(a);
    }
};

// A node whose companion service is `companion`, whose control plane is `controlPlane`, and
// whose ignition script is a shell script run by the fake powershell.exe in bin/. That program
// writes its arguments, one a line, to bin/args and counts its runs in bin/runs.
struct BootstrapNode {
    NodeFixture fixture;
    std::unique_ptr<App> app;
    ComputeBootstrapSettings settings;

    BootstrapNode(const std::string& controlPlane, const std::string& companion) : fixture(controlPlane) {
        fixture.vars["ZELK_TESSARY_ENDPOINT_COMPANION"] = companion;
        fixture.dir.write("bin/powershell.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                                                "echo run >> \"$(dirname \"$0\")/runs\"\nexec /bin/sh \"$5\"\n");
        ::chmod(fixture.dir.str("bin/powershell.exe").c_str(), 0755);
        auto made = newApp(fixture.env());
        if (!made.ok()) throw std::runtime_error(made.error().message());
        app = std::move(*made);
        settings = computeBootstrapSettings(*app);
        const char* path = std::getenv("PATH");
        settings.scriptEnv = {"PATH=" + fixture.dir.str("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                              "TEST_HOME=" + fixture.home(), "TEST_DIR=" + fixture.dir.str()};
    }

    std::string toolsRoot() const { return settings.toolsRoot; }
    std::string scriptPath() const { return toolsRoot() + "/" + ignitionScriptName; }
    // The ignition script: shell text run with TEST_HOME (the agent home) and TEST_DIR set.
    void script(const std::string& body) const { fixture.dir.write("companion/compute/" + std::string(ignitionScriptName), body); }
    int runs() const {
        const std::string text = fileText(fixture.dir.str("bin/runs"));
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // One run on this thread, bound to the settings' run limit.
    Status run(bool force = false) {
        auto [ctx, release] = Context::withTimeout(Context::background(), settings.runLimit);
        Status result = runComputeBootstrap(*app, ctx, force, settings);
        release();
        return result;
    }
    LocalState state() const {
        std::shared_lock lock(app->mu);
        return app->state;
    }
    LocalConfig config() const {
        std::shared_lock lock(app->mu);
        return app->config;
    }
    std::string phase() const { return state().compute_bootstrap_phase; }
};

// A script that writes a Tensor Index with exact numbers and prints its result line.
inline std::string succeedingScript(const std::string& before = "") {
    return before +
           "printf '{\"tensors\":[{\"name\":\"w\",\"bytes\":123456789012345678901234567890,\"scale\":1.50}]}' "
           "> \"$TEST_DIR/index.json\"\n"
           "echo '{\"ok\":true,\"inventory_path\":\"'$TEST_DIR'/inventory.json\",\"tensor_index_path\":\"'$TEST_DIR'/index.json\"}'\n";
}

}  // namespace tessary::test
