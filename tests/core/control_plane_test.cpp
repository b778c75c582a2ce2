/*
 * Runs the control plane's JSON calls and signed reports against an HTTP server inside the test
 * process and checks both the errors that come back and the exact bytes that go out. Calls through
 * apiJSON show how a status and a body become an error message, how much of a large answer is kept
 * and which headers are sent. Reports build on that: newApp takes its settings from a node
 * fixture, signedReport takes the next sequence number and signs, and report also sends the
 * result. The sequence lives in the app's state and is reserved in blocks in the node's state
 * file, so the order of reports within a test matters.
 */
#include "core/control_plane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "core/peak_memory.h"
#include "support/fake_server.h"
#include "support/node_fixture.h"

namespace tessary {
namespace {

using test::FakeServer;
using test::NodeFixture;

// The fields template names each JSON member beside the variable it fills, which is how the answer
// {"id":"x"} ends up in id.
struct Answer {
    std::string id;
    template <class V> void fields(V& v) { v("id", id); }
};

TEST(ApiJSON, StatusAndErrorRules) {
    struct Case {
        int status;
        std::string body, contentType;
        // False passes a null answer, and then a 200 body of "not json" still counts as success;
        // true makes even an empty 200 body a parse error.
        bool withAnswer;
        std::string error;  // empty: success
    };
    // An error member that is empty or not a string is passed over, and the raw body is shown
    // instead. Messages keep at most 1024 bytes of text and are not cut inside a character: 1023
    // x's and the two-byte é would make 1025, so the é is dropped whole and 1023 bytes remain
    // before " [cut]".
    const Case cases[] = {
        {409, R"({"error":"duplicate"})", "application/json", false, "HTTP 409: duplicate"},
        {502, "Bad gateway", "text/plain", false, "HTTP 502: Bad gateway"},
        {500, "", "text/plain", false, "HTTP 500: "},
        {400, R"({"error":5})", "application/json", false, R"(HTTP 400: {"error":5})"},
        {404, R"({"error":""})", "application/json", false, R"(HTTP 404: {"error":""})"},
        {500, std::string(20 << 10, 'x'), "text/plain", false, "HTTP 500: " + std::string(1024, 'x') + " [cut]"},
        {500, std::string(1023, 'x') + "é" + std::string(100, 'x'), "text/plain", false,
         "HTTP 500: " + std::string(1023, 'x') + " [cut]"},
        {409, R"({"error":")" + std::string(5000, 'e') + R"("})", "application/json", false,
         "HTTP 409: " + std::string(1024, 'e') + " [cut]"},
        // The error member is found anywhere in the first 64 KiB; an answer cut there no longer
        // parses and gives its first bytes.
        {409, R"({"detail":")" + std::string(60000, 'd') + R"(","error":"late"})", "application/json", false,
         "HTTP 409: late"},
        {409, R"({"error":"early","detail":")" + std::string(70000, 'd') + R"("})", "application/json", false,
         "HTTP 409: " + (R"({"error":"early","detail":")" + std::string(1024, 'd')).substr(0, 1024) + " [cut]"},
        {201, R"({"id":"x"})", "application/json", true, ""},
        {204, "", "text/plain", false, ""},
        {200, "", "text/plain", true, "unexpected end of JSON input"},
        {200, "not json", "text/plain", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeServer server([&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, c.contentType.c_str());
        });
        HttpClient client(std::chrono::seconds(10));
        Answer answer;
        auto s = apiJSON(client, "POST", server.url() + "/x", "t", NoBody{}, c.withAnswer ? &answer : nullptr);
        EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error);
        if (c.status == 201) {
            EXPECT_EQ(answer.id, "x");
        }
    }
}

TEST(ApiJSON, AHugeErrorAnswerCostsLittleMemory) {
    const std::string huge = R"({"error":")" + std::string(64u << 20, 'e') + R"("})";
    FakeServer server([&](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(huge, "application/json");
    });
    HttpClient client(std::chrono::seconds(60));
    // The lambda's result tells whether the call gave the expected error; without a value in
    // growth, the memory figure means nothing, hence the assertion before the comparison.
    auto growth = test::peakGrowthOf([&] {
        auto s = apiJSON(client, "POST", server.url() + "/x", "t");
        // The answer is far longer than the part that is parsed, so the message shows the raw
        // body: 10 bytes of {"error":" and then 1014 e's make up the 1024.
        return !s.ok() && s.error().message() == "HTTP 500: " + huge.substr(0, 1024) + " [cut]";
    });
    ASSERT_TRUE(growth.has_value()) << "the child failed or got another error";
    // The bound equals the number of e's in the body, so a client that held the whole answer in
    // memory would exceed it.
    EXPECT_LT(*growth, std::int64_t{64} << 20);  // holds under sanitizers too: little is ever allocated
}

TEST(ApiJSON, SendsOnlyTheHeadersItMust) {
    FakeServer server;
    HttpClient client(std::chrono::seconds(10));
    // An empty token must leave out Authorization, and a call without a body must leave out
    // Content-Type.
    ASSERT_TRUE(apiJSON(client, "GET", server.url() + "/a", "").ok());
    ASSERT_TRUE(apiJSON(client, "POST", server.url() + "/b", "tok", std::map<std::string, std::string>{{"k", "<"}}).ok());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Content-Type"), "");
    EXPECT_EQ(requests[0].header("Authorization"), "");
    EXPECT_EQ(requests[0].header("User-Agent"), "");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[1].body, R"({"k":"\u003c"})");
    EXPECT_FALSE(apiJSON(client, "GET", "http://127.0.0.1:1/refused", "").ok());
}

struct StoredAnswer {
    Answer object;
    template <class V> void fields(V& v) { v("object", object); }
};

// The DER prefix of an Ed25519 SubjectPublicKeyInfo, followed by the 32 key bytes.
std::string publicKeyPem(const Ed25519PrivateKey& key) {
    // The length is given because the last prefix byte is zero; without it the string would end
    // one byte early.
    std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    // The private key holds its public half from byte 32 on, and only that half goes into the PEM.
    der.append(key.begin() + 32, key.end());
    return "-----BEGIN PUBLIC KEY-----\n" + base64Encode(der) + "\n-----END PUBLIC KEY-----\n";
}

TEST(Report, SignedReportsVerifyWithOpenSSL) {
    std::string stateAtArrival;
    // The node needs the server's URL and the handler needs the node's directory, so the handler
    // goes through this pointer, which must be set before the first report is sent.
    NodeFixture* nodePtr = nullptr;
    FakeServer server([&](const httplib::Request&, httplib::Response& res) {
        // Reading the file while the request is being served shows what was on disk before the
        // report got its answer.
        stateAtArrival = nodePtr->dir.read("home/state.json");
        res.set_content(R"({"object":{"id":"evidence-9"}})", "application/json");
    });
    // The extra slashes must not reach the request: the target checked below starts with a single
    // one.
    NodeFixture node(server.url() + "//");
    nodePtr = &node;
    auto app = newApp(node.env());
    ASSERT_TRUE(app.ok()) << app.error().message();

    StoredAnswer answer;
    std::map<std::string, std::string> payload{
        {"status", "RUNNING"}, {"phase", "COLLECTING"}, {"project_id", "p1"}, {"message", "a<b & c"}};
    ASSERT_TRUE(report(**app, "PROJECT_PHASE", payload, &answer).ok());
    EXPECT_EQ(answer.object.id, "evidence-9");
    EXPECT_NE(stateAtArrival.find("\"sequence_reserved\": 64"), std::string::npos) << "reserved before sending";

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/v1/tessary/reports");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
    auto wire = *json::parse(requests[0].body);
    std::string timestamp = wire.find("timestamp")->asString();
    std::string signature = wire.find("signature_b64")->asString();
    // The envelope keeps its own member order while the payload's keys are sorted. The timestamp
    // and signature are copied from the request because they are not known beforehand.
    EXPECT_EQ(requests[0].body,
              R"({"schema":"ZELK_TESSARY_REPORT_V1","node_id":"node-1","sequence":1,"timestamp":")" + timestamp +
                  R"(","kind":"PROJECT_PHASE","payload":{"message":"a\u003cb \u0026 c","phase":"COLLECTING",)"
                  R"("project_id":"p1","status":"RUNNING"},"signature_b64":")" + signature + R"("})");
    // A signature of 64 bytes is 21 groups of three and one byte over, so base64 gives 22 * 4 = 88
    // characters ending in two pads.
    EXPECT_EQ(signature.size(), 88u);
    EXPECT_TRUE(signature.ends_with("=="));

    // The signed text differs from the one sent: keys are sorted at the top level too, and
    // signature_b64 is left out.
    std::string canonical =
        R"({"kind":"PROJECT_PHASE","node_id":"node-1","payload":{"message":"a\u003cb \u0026 c","phase":"COLLECTING",)"
        R"("project_id":"p1","status":"RUNNING"},"schema":"ZELK_TESSARY_REPORT_V1","sequence":1,"timestamp":")" +
        timestamp + R"("})";
    node.dir.write("verify/message", canonical);
    node.dir.write("verify/signature", *base64Decode(signature));
    node.dir.write("verify/public.pem", publicKeyPem(node.key));
    std::string command = "openssl pkeyutl -verify -pubin -inkey " + node.dir.str("verify/public.pem") +
                          " -rawin -in " + node.dir.str("verify/message") + " -sigfile " +
                          node.dir.str("verify/signature") + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << "openssl does not verify the signature";
    // One added blank must break the signature; otherwise a command that accepts everything would
    // pass the check above.
    node.dir.write("verify/message", canonical + " ");
    EXPECT_NE(std::system(command.c_str()), 0) << "openssl verifies anything";
}

TEST(Report, SequencesAndFailures) {
    NodeFixture node;
    auto app = std::move(*newApp(node.env()));
    auto first = signedReport(*app, "HEARTBEAT", json::Value(json::Object{}));
    auto second = signedReport(*app, "HEARTBEAT", json::Value(json::Object{}));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->body.sequence, 1u);
    EXPECT_EQ(second->body.sequence, 2u);

    TessaryReportBody body = first->body;
    // Signing a copy of the same body again must give the same signature, so no randomness may
    // enter it.
    EXPECT_EQ(signBody(*app->signer, body)->signature_b64, first->signature_b64) << "signing is deterministic";

    auto refused = report(*app, "HEARTBEAT", json::Value(json::Object{}));  // nobody listens on port 9
    EXPECT_FALSE(refused.ok());
    // Two signed reports and the refused one make 3: the number is taken before sending and stays
    // used when sending fails.
    EXPECT_EQ(app->state.sequence, 3u) << "a number is not given back";

    std::filesystem::remove_all(node.home());
    // Without this the next number would be 4, still inside the reserved block, and the missing
    // directory would go unnoticed because nothing had to be written.
    app->state.sequence = sequenceBlock;  // the block reserved at the first report is used up
    auto unsaved = signedReport(*app, "HEARTBEAT", json::Value(json::Object{}));
    ASSERT_FALSE(unsaved.ok());
    EXPECT_TRUE(unsaved.error().message().starts_with("persist report sequence: open ")) << unsaved.error().message();

    auto bad = signedReport(*app, "HEARTBEAT", std::vector<double>{std::nan("")});
    EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace tessary
