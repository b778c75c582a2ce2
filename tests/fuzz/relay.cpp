// The inference relay's handling of a backend answer: the first byte picks the status, the
// rest is the answer, served over loopback. Every answer is relayed: an empty one as nothing,
// one JSON value as the response, anything else as the error "backend answer is not JSON: …",
// kept short.
#include <mutex>

#include "fuzz_check.h"
#include "inference/worker.h"
#include "json/parse.h"
#include "loopback_server.h"

using namespace tessary;
using tessary::fuzz::require;

namespace {

constexpr int statuses[] = {200, 400, 429, 500};

// The error quotes a few dozen bytes of the answer, each escaped in at most four.
constexpr std::size_t maxErrorBytes = 300;

struct Relay {
    std::mutex mu;
    int status = 200;
    std::string answer;
    LoopbackServer server{[this](const ServerRequest&, ServerResponse& res) {
        std::lock_guard lock(mu);
        res.status = status;
        res.body = answer;
    }};
    App app;
    InferenceTask task;

    Relay() {
        app.client = std::make_unique<HttpClient>(std::chrono::seconds(10));
        app.companion.node_id = "fuzz-node";
        app.signer = std::make_unique<Ed25519Signer>(*Ed25519Signer::create(ed25519Generate()));
        task.id = "task-1";
        task.request = *json::parse(R"({"messages":[{"role":"user","content":"hi"}]})");
    }
};

Relay& relay() {
    static Relay r;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Relay& r = relay();
    const int status = statuses[data[0] % std::size(statuses)];
    const std::string answer(fuzz::asText(data + 1, size - 1));
    {
        std::lock_guard lock(r.mu);
        r.status = status;
        r.answer = answer;
    }
    const InferenceProbeResult probe{true, r.server.url() + "/v1/chat/completions", "fuzz-model", ""};
    auto got = relayInferenceTask(r.app, Context::background(), "lease", r.task, probe);
    require(got.ok(), "every answer is relayed");
    const InferenceWorkerCompleteBody& body = got->body;
    require(body.status_code == status, "the status is relayed");
    auto value = json::parseWhole(answer);
    if (answer.empty()) {
        require(body.error.empty() && !body.response, "an empty answer is relayed as nothing");
    } else if (value.ok()) {
        require(body.error.empty() && body.response == *value, "one JSON value, null too, is the response");
    } else {
        require(body.error.starts_with("backend answer is not JSON: ") && body.error.size() <= maxErrorBytes &&
                    !body.response,
                "anything else is a short error");
    }
    return 0;
}
