// Fakes for the compute worker's tests: a control plane serving role applications and the
// compute poll and completion, the companion's status service, launcher scripts written into
// a temporary directory, and an enrolled node pointed at them.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "compute/worker.h"
#include "inference/inference_fakes.h"

namespace tessary::test {

struct ComputeControlPlane {
    std::mutex mu;
    std::string roleApplications = R"({"applications":[{"roles":["COMPUTE_WORKER"],"status":"APPROVED"}]})";
    int pollStatus = 200;
    std::string pollAnswer = R"({"ok":true,"task":null})";
    std::deque<std::string> queuedAnswers;  // given to the next polls, one each, before pollAnswer
    int completeStatus = 200;

    FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        if (req.path == "/api/v1/nodes/role-applications") {
            if (req.method == "GET") res.set_content(roleApplications, "application/json");
        } else if (req.path == "/api/v1/compute/worker/poll") {
            res.status = pollStatus;
            std::string answer = pollAnswer;
            if (!queuedAnswers.empty()) {
                answer = std::move(queuedAnswers.front());
                queuedAnswers.pop_front();
            }
            res.set_content(pollStatus == 200 ? answer : R"({"error":"control plane busy"})", "application/json");
        } else if (req.path == "/api/v1/compute/worker/complete") {
            res.status = completeStatus;
            res.set_content(completeStatus == 200 ? R"({"ok":true})" : R"({"error":"lease expired"})",
                            "application/json");
        } else {
            res.status = 404;
        }
    }};

    void answerPolls(std::string answer) {
        std::lock_guard lock(mu);
        pollAnswer = std::move(answer);
    }
    std::vector<RecordedRequest> to(const std::string& method, const std::string& path) const {
        return requestsTo(server, method, path);
    }
    std::vector<RecordedRequest> polls() const { return requestsTo(server, "POST", "/api/v1/compute/worker/poll"); }
    std::vector<RecordedRequest> completions() const {
        return requestsTo(server, "POST", "/api/v1/compute/worker/complete");
    }
};

// The companion application's status service.
struct CompanionStatus {
    std::mutex mu;
    std::string answer =
        R"({"metrics":{"gpu_name":"RTX 4090","gpu_count":2,"vram_bytes":25769803776,"ram_bytes":68719476736}})";
    std::chrono::milliseconds delay{0};

    FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::string body;
        std::chrono::milliseconds wait;
        {
            std::lock_guard lock(mu);
            body = answer;
            wait = delay;
        }
        if (wait.count() > 0) server.hold(wait);
        if (req.path == "/api/status") res.set_content(body, "application/json");
        else res.status = 404;
    }};
};

// Times short enough for tests.
inline ComputeWorkerTimes quickTimes() {
    ComputeWorkerTimes t;
    t.period = std::chrono::milliseconds(50);
    t.errorPause = std::chrono::milliseconds(50);
    t.probeDeadline = std::chrono::milliseconds(1500);
    t.syncDeadline = std::chrono::milliseconds(1500);
    return t;
}

// An enrolled node whose companion status service is companion and whose launchers are
// scripts in scripts.
struct ComputeNode {
    ComputeControlPlane cp;
    CompanionStatus companion;
    Node node{cp.server.url(), {closedURL}};
    App& app = *node.app;
    TempDir scripts;

    ComputeNode() { app.endpoints.companion = companion.server.url(); }

    // Writes an executable script and returns its path.
    std::string script(const std::string& name, const std::string& text) const {
        scripts.write(name, text);
        std::filesystem::permissions(scripts.str(name), std::filesystem::perms::owner_all);
        return scripts.str(name);
    }
    // A launcher answering every request by body (a shell fragment), configured as the node's.
    std::string useLauncher(const std::string& body) {
        std::string path = script("launcher.sh", "#!/bin/sh\n" + body + "\n");
        std::unique_lock lock(app.mu);
        app.config.compute_launcher = path;
        return path;
    }
    std::string launcherInput() const { return scripts.read("stdin.json"); }
};

}  // namespace tessary::test
