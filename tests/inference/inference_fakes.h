// Fakes for the inference worker's tests: a control plane that serves role applications and
// the worker's poll and completion, an OpenAI-compatible model server, and an enrolled node
// whose probe list points at chosen servers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "json/canon.h"
#include "json/parse.h"
#include "platform/crypto.h"
#include "support/fake_server.h"
#include "support/node_fixture.h"

namespace tessary::test {

// Nobody listens here.
inline const std::string closedURL = "http://127.0.0.1:9/v1/chat/completions";

// Copies out the requests whose method and path both match exactly, in the order the server lists
// them, so a test can index the nth call to one endpoint and ignore the rest.
inline std::vector<RecordedRequest> requestsTo(const FakeServer& server, const std::string& method,
                                               const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

// A file that cannot be opened gives an empty string, since a stream iterator over an unopened
// file is already at its end. Binary mode keeps the bytes as they are on disk.
inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls cond every 10 ms for up to 10 seconds.
template <class Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more check after the last sleep, so a condition that turned true during it still counts.
    return cond();
}

// The answer fields are read anew for each request, so a test can change them between ticks and
// the next call sees the change.
struct ControlPlane {
    std::mutex mu;
    int roleStatus = 200;
    std::string roleApplications = R"({"applications":[{"roles":["INFERENCE_WORKER"],"status":"APPROVED"}]})";
    int pollStatus = 200;
    std::string pollAnswer = R"({"ok":true,"task":null})";
    std::deque<std::string> queuedAnswers;  // given to the next polls, one each, before pollAnswer
    int completeStatus = 200;
    std::string homeAtPoll;             // when set, state.json there is read as each poll arrives
    // Gains one entry per poll, in order of arrival, and stays empty while homeAtPoll is empty.
    std::vector<std::string> stateAtPoll;

    // Declared after the fields its handler reaches through this: members are destroyed in reverse
    // order, so the server goes first and no request can touch a field that is already gone.
    FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        // Held for the whole handler. nextAnswer relies on this and takes no lock of its own.
        std::lock_guard lock(mu);
        if (req.path == "/api/v1/nodes/role-applications") {
            res.status = roleStatus;
            // Only the GET carries a body; a posted application gets just the status.
            if (req.method == "GET") res.set_content(roleApplications, "application/json");
        } else if (req.path == "/api/v1/inference/worker/poll") {
            // Read before the answer is sent, so the text is what the node had on disk while its
            // poll was still in flight.
            if (!homeAtPoll.empty()) stateAtPoll.push_back(fileText(homeAtPoll + "/state.json"));
            res.status = pollStatus;
            // nextAnswer runs only on status 200, so a refused poll uses up none of the queued
            // answers.
            res.set_content(pollStatus == 200 ? nextAnswer() : "control plane busy", "application/json");
        } else if (req.path == "/api/v1/inference/worker/complete") {
            res.status = completeStatus;
            res.set_content(completeStatus == 200 ? R"({"ok":true})" : R"({"error":"lease expired"})",
                            "application/json");
        } else {
            res.set_content("{}", "application/json");
        }
    }};

    std::vector<RecordedRequest> to(const std::string& method, const std::string& path) const {
        return requestsTo(server, method, path);
    }
    std::vector<RecordedRequest> polls() const { return to("POST", "/api/v1/inference/worker/poll"); }
    std::vector<RecordedRequest> completions() const { return to("POST", "/api/v1/inference/worker/complete"); }

    // Call with mu held. Once the queue is empty, each further poll gets pollAnswer, which is not
    // used up.
    std::string nextAnswer() {
        if (queuedAnswers.empty()) return pollAnswer;
        std::string answer = std::move(queuedAnswers.front());
        queuedAnswers.pop_front();
        return answer;
    }

};

struct ModelServer {
    std::mutex mu;
    int modelsStatus = 200;
    std::string models = R"({"object":"list","data":[{"id":"m"}]})";
    int chatStatus = 200;
    std::string chatAnswer = R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"hi"}}]})";
    std::string chatType = "application/json";
    // Atomic because the handler reads both flags before it takes mu.
    std::atomic<bool> chatHangs{false};    // the chat call holds until the server goes
    std::atomic<bool> modelsHang{false};

    FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1/models") {
            // Waits before taking mu, so a held model list does not block a chat call, nor the
            // other way round.
            if (modelsHang) server.hold(std::chrono::seconds(30));
            std::lock_guard lock(mu);
            res.status = modelsStatus;
            res.set_content(models, "application/json");
            return;
        }
        if (req.path == "/v1/chat/completions") {
            if (chatHangs) server.hold(std::chrono::seconds(30));
            std::lock_guard lock(mu);
            res.status = chatStatus;
            res.set_content(chatAnswer, chatType);
            return;
        }
        res.status = 404;
    }};

    std::string chatURL() const { return server.url() + "/v1/chat/completions"; }
    std::vector<RecordedRequest> modelLists() const { return requestsTo(server, "GET", "/v1/models"); }
    std::vector<RecordedRequest> chats() const { return requestsTo(server, "POST", "/v1/chat/completions"); }
};

// An enrolled node talking to controlPlane, whose probe list is probes (comma-separated).
struct Node {
    NodeFixture fixture;
    // Declared after fixture, so the app is destroyed while the fixture it was built from still
    // exists.
    std::unique_ptr<App> app;

    Node(const std::string& controlPlane, const std::vector<std::string>& probes) : fixture(controlPlane) {
        std::string list;
        // The comma goes in front of each entry but the first: a and b give "a,b", and no probes
        // give an empty list.
        for (const auto& p : probes) list += (list.empty() ? "" : ",") + p;
        fixture.vars["ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES"] = list;
        auto made = newApp(fixture.env());
        // Throws because gtest's ASSERT macros return from the function and so cannot be used in a
        // constructor.
        if (!made.ok()) throw std::runtime_error(made.error().message());
        app = std::move(*made);
    }

    LocalConfig savedConfig() const {
        LocalConfig c;
        EXPECT_TRUE(readJSON(fixture.home() + "/config.json", c).ok());
        return c;
    }
    // state.json as the next save leaves it: the loops write their per-tick state at most every
    // few seconds, and a save writes what is pending.
    LocalState savedState() const {
        // A failed save or read marks the test as failed without stopping it, and the caller still
        // gets a LocalState.
        EXPECT_TRUE(app->save().ok());
        LocalState s;
        EXPECT_TRUE(readJSON(fixture.home() + "/state.json", s).ok());
        return s;
    }
};

// Malformed text fails the test and yields a default Value, so callers can go on without checking.
inline json::Value parsed(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(*v) : json::Value();
}

// A missing member and one that is not a string both read as "<absent>", which keeps them apart
// from a member holding an empty string.
inline std::string text(const json::Value& object, const char* key) {
    const json::Value* v = object.find(key);
    return v && v->isString() ? v->asString() : std::string("<absent>");
}

// Keeps the object's own member order, so a test can compare it with a written-out list. Anything
// but an object gives no keys.
inline std::vector<std::string> keysOf(const json::Value& object) {
    std::vector<std::string> keys;
    if (object.isObject())
        for (const auto& [k, v] : object.asObject()) keys.push_back(k);
    return keys;
}

// Whether the signed request's signature_b64 verifies under key over the canonical JSON of
// the rest of the object.
inline bool signatureVerifies(const std::string& wire, const Ed25519PrivateKey& key) {
    json::Value v = parsed(wire);
    if (!v.isObject()) return false;
    std::string signature;
    json::Object rest;
    // The signature cannot cover itself, so it is taken out and the other members are rebuilt into
    // the object whose canonical bytes are checked.
    for (auto& [k, member] : v.asObject()) {
        if (k == "signature_b64") signature = member.isString() ? member.asString() : "";
        else rest.emplace_back(k, member);
    }
    auto raw = base64Decode(signature);
    auto bytes = canon::JSON(json::Value(std::move(rest)));
    if (!raw.ok() || !bytes.ok()) return false;
    Ed25519PublicKey pub{};
    // The private key holds its public key from byte 32 on, so the signing key alone is enough to
    // verify.
    std::copy(key.begin() + 32, key.end(), pub.begin());
    return ed25519Verify(pub, *bytes, *raw);
}

}  // namespace tessary::test
