/*
 * Puts signed node messages and admin requests to the service and checks the answers together with
 * what the store holds afterwards. A test builds a message as JSON, signs it with a node's key and
 * hands it to post or send along with a bearer token; the peer address is an argument too, so
 * requests from other hosts can be tried. The nodes a and b are enrolled before a test begins. A
 * node's sequence numbers are shared by reports, heartbeats and polls, so a message meant to be
 * accepted needs a number its node has not used yet.
 */
#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "devplane/admin_page.h"
#include "devplane/ids.h"
#include "devplane/json_helpers.h"
#include "devplane_fixture.h"

namespace tessary::devplane::test {
namespace {

constexpr const char* reportsPath = "/api/v1/tessary/reports";
constexpr const char* heartbeatPath = "/api/v1/tessary/heartbeat";

// The phase name is the part tests vary or look for: tampering replaces it inside a signed text,
// and concurrent copies differ by it alone.
json::Value phase(const std::string& project, const std::string& name) {
    return json::Object{{"message", "m"}, {"phase", name}, {"project_id", project}, {"status", "RUNNING"}};
}

// Leaves out the signature, which signedObject adds. The sequence is any JSON value, so that a
// text, a negative number or a fraction can be signed correctly and is refused for its type, not
// for its signature.
json::Object reportObject(const TestNode& node, json::Value sequence, const std::string& kind = "PROJECT_PHASE") {
    return {{"schema", "ZELK_TESSARY_REPORT_V1"}, {"node_id", node.id}, {"sequence", std::move(sequence)},
            {"timestamp", now()}, {"kind", kind}, {"payload", phase("p1", "COLLECTING")}};
}

// Changes the first occurrence only. A text that is not found fails the test and comes back
// unchanged, since replace() would throw at npos.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Heartbeat and report go to different endpoints yet draw on one sequence, hence 1 and 2; the
// store lists both in order of arrival.
TEST_F(DevplaneTest, AcceptsSignedHeartbeatsAndReports) {
    json::Value beat = json::Object{{"display_name", "Lab Tessary"}, {"mode", "RESEARCH"}, {"status", "ONLINE"}};
    auto heartbeat = post(heartbeatPath, signedReport(a, 1, "HEARTBEAT", beat), a);
    EXPECT_EQ(heartbeat.status, 200) << heartbeat.body;
    auto phaseReport = post(reportsPath, signedReport(a, 2, "PROJECT_PHASE", phase("p1", "DISCOVERING")), a);
    EXPECT_EQ(phaseReport.status, 200) << phaseReport.body;
    EXPECT_EQ(phaseReport.headers.front().second, "application/json");

    auto nodes = *store->nodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].node_id, "node-a");
    EXPECT_FALSE(nodes[0].last_heartbeat_at.empty());
    EXPECT_NE(nodes[0].last_heartbeat.find("Lab Tessary"), std::string::npos);
    EXPECT_TRUE(nodes[1].last_heartbeat_at.empty());

    auto messages = stored();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].kind, "HEARTBEAT");
    EXPECT_EQ(messages[1].kind, "PROJECT_PHASE");
    EXPECT_EQ(messages[1].project_id, "p1");
    EXPECT_EQ(messages[1].sequence, 2u);
    EXPECT_NE(messages[1].body.find("\"signature_b64\""), std::string::npos) << "the envelope is kept whole";
}

// The service puts an id of its own into the object it returns and stores the message under the
// same id; the one the node chose is dropped.
TEST_F(DevplaneTest, EvidenceAndKnowledgeComeBackWithAFreshId) {
    for (const std::string kind : {"EVIDENCE", "KNOWLEDGE"}) {
        SCOPED_TRACE(kind);
        json::Value payload = json::Object{{"ID", "chosen-by-node"}, {"project_id", "p1"}, {"title", "a<b"}};
        auto response = post(reportsPath, signedReport(a, kind == "EVIDENCE" ? 1 : 2, kind, payload), a);
        ASSERT_EQ(response.status, 200) << response.body;
        const json::Value reply = answer(response);
        const json::Value* object = reply.find("object");
        ASSERT_TRUE(object && object->isObject()) << response.body;
        std::string id = object->find("id")->asString();
        EXPECT_TRUE(id.starts_with(kind == "EVIDENCE" ? "evidence-" : "knowledge-")) << id;
        EXPECT_EQ(object->find("ID"), nullptr) << "no other spelling of id may win on the node";
        // The sign < may travel as an escape, but has to read back as the same text.
        EXPECT_EQ(object->find("title")->asString(), "a<b");
        EXPECT_EQ(stored().back().object_id, id);
    }
    auto notAnObject = post(reportsPath, signedReport(a, 3, "EVIDENCE", "text"), a);
    EXPECT_EQ(notAnObject.status, 400);
}

// No refusal may leave a trace: after all the cases the store is empty and the good message,
// number 5, is still accepted, so a refused message must not use up its number.
TEST_F(DevplaneTest, RefusesBadMessagesAndStoresNothing) {
    const std::string good = signedReport(a, 5, "PROJECT_PHASE", phase("p1", "COLLECTING"));
    // The signature is the last member, so cutting there leaves an object without its closing
    // brace; a case adds a signature of its own, or only the brace.
    const std::string unsigned_ = good.substr(0, good.find(",\"signature_b64\""));
    TestNode stranger = makeNode("node-a");  // same id, key never enrolled
    struct Case {
        const char* name;
        std::string path, body, token;
        int status;
        std::string error;
    };
    // The expected errors also fix the order of the checks. A changed phase is reported as an
    // invalid signature, but a changed schema or a kind turned into a number breaks the signature
    // too and is still reported by name: these members are checked before the signature. Likewise
    // a message properly signed by node b fails on its node_id under node a's token.
    const Case cases[] = {
        {"tampered payload", reportsPath, replaced(good, "COLLECTING", "COMPLETED!"), a.token, 400, "invalid signature"},
        {"tampered sequence", reportsPath, replaced(good, "\"sequence\":5", "\"sequence\":6"), a.token, 400,
         "invalid signature"},
        {"signed by another key", reportsPath, signedReport(stranger, 5, "PROJECT_PHASE", phase("p1", "X")), a.token,
         400, "invalid signature"},
        {"signature not base64", reportsPath, unsigned_ + R"(,"signature_b64":"!!!!"})", a.token, 400,
         "invalid signature"},
        {"signature too short", reportsPath, unsigned_ + R"(,"signature_b64":"AAAA"})", a.token, 400,
         "invalid signature"},
        {"no token", reportsPath, good, "", 401, "missing bearer token"},
        {"unknown token", reportsPath, good, "token-of-nobody", 401, "unknown bearer token"},
        {"body of another node", reportsPath, signedReport(b, 5, "PROJECT_PHASE", phase("p1", "X")), a.token, 403,
         "node_id does not match the bearer token"},
        {"unknown node in body", reportsPath, signedReport(makeNode("ghost"), 5, "PROJECT_PHASE", phase("p", "X")),
         a.token, 403, "node_id does not match the bearer token"},
        {"malformed JSON", reportsPath, R"({"schema":)", a.token, 400, "malformed JSON"},
        {"empty body", reportsPath, "", a.token, 400, "malformed JSON"},
        {"not an object", reportsPath, "[1,2]", a.token, 400, "the body must be a JSON object"},
        {"sequence as text", reportsPath, signedObject(*a.signer, reportObject(a, "5")), a.token, 400,
         "member \"sequence\" must be an unsigned integer"},
        {"negative sequence", reportsPath, signedObject(*a.signer, reportObject(a, json::Value::number("-5"))),
         a.token, 400, "member \"sequence\" must be an unsigned integer"},
        {"fractional sequence", reportsPath, signedObject(*a.signer, reportObject(a, json::Value::number("5.0"))),
         a.token, 400, "member \"sequence\" must be an unsigned integer"},
        {"sequence past 64 bits", reportsPath,
         signedObject(*a.signer, reportObject(a, json::Value::number("18446744073709551616"))), a.token, 400,
         "member \"sequence\" must be an unsigned integer"},
        {"kind as number", reportsPath, replaced(good, "\"kind\":\"PROJECT_PHASE\"", "\"kind\":7"), a.token, 400,
         "member \"kind\" must be a text"},
        {"missing signature", reportsPath, unsigned_ + "}", a.token, 400, "missing member \"signature_b64\""},
        {"wrong schema", reportsPath, replaced(good, "ZELK_TESSARY_REPORT_V1", "ZELK_TESSARY_REPORT_V2"), a.token, 400,
         "schema must be \"ZELK_TESSARY_REPORT_V1\""},
        {"heartbeat sent as report", reportsPath, signedReport(a, 5, "HEARTBEAT", json::Object{}), a.token, 400,
         "heartbeats go to /api/v1/tessary/heartbeat"},
        {"report sent as heartbeat", heartbeatPath, good, a.token, 400, "a heartbeat must have kind \"HEARTBEAT\""},
        {"heartbeat payload not an object", heartbeatPath, signedReport(a, 5, "HEARTBEAT", json::Array{}), a.token, 400,
         "the payload of kind HEARTBEAT must be an object"},
        {"oversized body", reportsPath, good + std::string(maxBodyBytes + 1 - good.size(), ' '), a.token, 413,
         "request body exceeds 50397184 bytes"},
    };
    for (const auto& c : cases) {
        auto response = send("POST", c.path, c.body, c.token);
        EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
        EXPECT_TRUE(error(response).starts_with(c.error)) << c.name << ": " << response.body;
    }
    EXPECT_TRUE(stored().empty());
    // The same sequence number is still free after all those refusals.
    EXPECT_EQ(post(reportsPath, good, a).status, 200);
}

// The service remembers the nodes it met; enrolling a node again (the enroll command is another
// process) must still void its former token and key at once, for every signed message.
TEST_F(DevplaneTest, ANodeEnrolledAgainIsRefusedUnderItsFormerCredentials) {
    const std::string inferencePoll_ = "/api/v1/inference/worker/poll";
    // Leases a task to the node first, so that its former credentials can later try to complete a
    // lease that really exists.
    ASSERT_TRUE(*store->addTask(Worker::inference, "t1", R"({"id":"t1"})", "", {}));
    auto leased = post(inferencePoll_, signedObject(*a.signer, inferencePoll(a, 1, true)), a);
    ASSERT_EQ(leased.status, 200) << leased.body;
    const json::Value lease = answer(leased);
    ASSERT_EQ(post(reportsPath, signedReport(a, 2, "PROJECT_PHASE", phase("p1", "COLLECTING")), a).status, 200);

    struct Case {
        const char* name;
        bool newToken;
    };
    std::uint64_t sequence = 10;
    // Each pass enrolls node-a once more and moves a to the new identity, so the former node of
    // the second pass is the one the first pass enrolled.
    for (const Case& c : {Case{"new token and key", true}, Case{"same token, new key", false}}) {
        SCOPED_TRACE(c.name);
        const TestNode former = a;
        a = makeNode("node-a");
        if (c.newToken) a.token = former.token + "-renewed";
        ASSERT_TRUE(store->enroll(enrollmentOf(a)).ok());
        const std::size_t kept = stored().size();

        const std::string task = textMember(*lease.find("task"), "id"), leaseToken = textMember(lease, "lease_token");
        // Every numbered message takes a fresh number; otherwise a refusal could come from a used
        // number and say nothing about the credentials. The completion names the real task and
        // lease token for the same reason.
        const std::pair<std::string, std::string> formerMessages[] = {
            {reportsPath, signedReport(former, sequence++, "PROJECT_PHASE", phase("p1", "WRITING"))},
            {heartbeatPath, signedReport(former, sequence++, "HEARTBEAT", json::Object{})},
            {inferencePoll_, signedObject(*former.signer, inferencePoll(former, sequence++, true))},
            {"/api/v1/inference/worker/complete",
             signedObject(*former.signer, completion(former, "ZELK_INFERENCE_WORKER_COMPLETE_V1", task, leaseToken))},
        };
        for (const auto& [path, body] : formerMessages) {
            auto refused = post(path, body, former);
            // A token that is no longer known gives 401. Where the pass does not renew the token,
            // 400 from the signature check is accepted as well.
            EXPECT_TRUE(refused.status == 401 || (!c.newToken && refused.status == 400)) << path << ": " << refused.body;
        }
        EXPECT_EQ(stored().size(), kept) << "nothing is kept under former credentials";
        EXPECT_EQ(store->tasks()->front().status, "LEASED");

        auto renewed = post(reportsPath, signedReport(a, sequence++, "PROJECT_PHASE", phase("p1", "WRITING")), a);
        EXPECT_EQ(renewed.status, 200) << renewed.body;
    }
}

// A message without a sequence number is told apart from its copies by its signature, so every
// other spelling of the same 64 bytes must be refused rather than stored as a new message.
TEST_F(DevplaneTest, OnlyTheCanonicalSpellingOfASignatureIsAccepted) {
    const std::string path = "/api/v1/compute/bootstrap/tensor-index";
    const std::string body = signedObject(*a.signer, {{"schema", "ZELK_COMPUTE_BOOTSTRAP_TENSOR_INDEX_V1"},
                                                      {"node_id", "node-a"},
                                                      {"timestamp", now()},
                                                      {"auto_build", true},
                                                      {"activation_requested", false},
                                                      {"tensor_index", json::Object{{"tensors", json::Array{}}}}});
    const std::string signature = textMember(*json::parse(body), "signature_b64");
    // 64 bytes make 21 groups of three, which is 84 symbols, and one byte left over, which takes
    // two symbols and "==": 88 in all, with the last real symbol at index 85.
    ASSERT_EQ(signature.size(), 88u);
    ASSERT_TRUE(signature.ends_with("=="));
    // The last symbol before "==" carries two bits of the signature and four unused bits.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Keeps the two used bits and sets the other four. For the symbol Q, value 16 or 010000,
    // unused bits 0001 give 17, the symbol R; a lenient decoder reads the same byte from both.
    auto lastSymbolWith = [&](std::size_t unusedBits) {
        std::string s = signature;
        std::size_t value = alphabet.find(s[85]);
        s[85] = alphabet[(value & ~std::size_t{15}) | unusedBits];
        return s;
    };
    // Taken from the real signature, so that flipping one or all four of these bits with ^ always
    // yields a symbol other than the genuine one.
    const std::size_t usedUnused = alphabet.find(signature[85]) & 15;
    struct Spelling {
        const char* name;
        std::string text;
    };
    const Spelling spellings[] = {
        {"unused bits 0001", lastSymbolWith(usedUnused ^ 1)},
        {"unused bits 1111", lastSymbolWith(usedUnused ^ 15)},
        {"four leading blanks", "    " + signature},
        {"four leading tabs", "				" + signature},
        {"blanks and tabs", " 	 	" + signature},
        {"four trailing blanks", signature + "    "},
        {"one padding sign", signature.substr(0, 87)},
        {"no padding", signature.substr(0, 86)},
        {"line break inside", signature.substr(0, 44) + "\n" + signature.substr(44)},
    };
    // Writes the text as a JSON string and strips the quotes, as those around the signature are
    // already in the body. Tabs and the line break are thereby escaped, so the body stays valid
    // JSON and the signature check is what refuses it.
    auto spelledAs = [&](const std::string& text) {
        const std::string quoted = json::write(json::Value(text));
        return replaced(body, signature, quoted.substr(1, quoted.size() - 2));
    };
    // Tried before and after the genuine message is stored: first a variant must not be accepted
    // as a new message, then not as a repeat of the stored one either.
    for (bool afterTheOriginal : {false, true}) {
        for (const auto& s : spellings) {
            auto response = post(path, spelledAs(s.text), a);
            EXPECT_EQ(response.status, 400) << s.name << ": " << response.body;
            EXPECT_EQ(error(response), "invalid signature") << s.name;
        }
        if (!afterTheOriginal) {
            EXPECT_EQ(post(path, body, a).status, 200);
        }
    }
    EXPECT_EQ(post(path, body, a).status, 200) << "the same bytes again are a repeat, answered as the first";
    EXPECT_EQ(store->computeGroups()->size(), 1u);
    EXPECT_EQ(stored().size(), 1u);
}

// The largest completion a node can send, an 8 MiB backend answer whose every byte the node's
// writer spells as a six-byte escape, fits in the body limit. The completion is measured with a
// smaller answer: its size grows by exactly six bytes per byte of the answer.
TEST_F(DevplaneTest, TheWorstCaseCompletionFitsTheBodyLimit) {
    // Measures a signed completion whose backend answer has exactly the given length. The frame
    // around the content takes 14 bytes, so an answer of 1000 bytes carries 986 signs <, each of
    // which the writer spells as a six-byte escape.
    auto completionSize = [&](std::size_t answerBytes) {
        const std::string prefix = R"({"content":")", suffix = R"("})";
        const std::string answer = prefix + std::string(answerBytes - prefix.size() - suffix.size(), '<') + suffix;
        json::Object members = completion(a, "ZELK_INFERENCE_WORKER_COMPLETE_V1", "task-" + freshToken(), freshToken());
        for (auto& [key, value] : members) {
            if (key == "response") value = *json::parse(answer);
            if (key == "timestamp") value = "2026-12-15T08:00:00.123456789Z";  // its longest form
        }
        // Adds to the length outside the answer: a long error text, and a latency of 19 digits,
        // the most an int64 can have.
        members.emplace_back("error", std::string(1000, 'e'));
        members.emplace_back("latency_ms", num(INT64_MAX));
        return signedObject(*a.signer, members).size();
    };
    const std::size_t small = completionSize(1000), larger = completionSize(2000);
    // The growth has to be exactly linear before the next line may extend it: 1000 more bytes of
    // answer, 6000 more of message.
    ASSERT_EQ(larger - small, longestEscapeBytes * 1000);
    // For 8 MiB the escapes alone make 6 x 8,388,608 = 50,331,648 bytes. The limit of 50,397,184
    // leaves 65,536 for the rest of the message.
    const std::size_t worstCase = small + longestEscapeBytes * (backendAnswerBytes - 1000);
    EXPECT_LE(worstCase, maxBodyBytes);
    // What is left of the small completion after taking six bytes for each byte of its answer
    // counts as the envelope.
    EXPECT_LE(small - longestEscapeBytes * 1000, envelopeAllowanceBytes);
}

TEST_F(DevplaneTest, SequenceNumbersAreUsedOncePerNodeAcrossEndpoints) {
    const std::string first = signedReport(a, 7, "PROJECT_PHASE", phase("p1", "COLLECTING"));
    ASSERT_EQ(post(reportsPath, first, a).status, 200);

    struct Replay {
        const char* name;
        std::string path, body;
    };
    // All carry number 7 and are signed correctly, but none has the bytes of the first report, so
    // none may pass as a retry of it.
    const Replay replays[] = {
        {"other report", reportsPath, signedReport(a, 7, "SOURCE_CANDIDATE", json::Object{})},
        {"heartbeat", heartbeatPath, signedReport(a, 7, "HEARTBEAT", json::Object{})},
        {"inference poll", "/api/v1/inference/worker/poll", signedObject(*a.signer, inferencePoll(a, 7, true))},
        {"compute poll", "/api/v1/compute/worker/poll", signedObject(*a.signer, computePoll(a, 7, true))},
    };
    for (const auto& r : replays) {
        auto response = post(r.path, r.body, a);
        EXPECT_EQ(response.status, 409) << r.name << ": " << response.body;
        EXPECT_EQ(error(response), "duplicate sequence") << r.name;
    }
    EXPECT_EQ(post(reportsPath, signedReport(b, 7, "PROJECT_PHASE", phase("p1", "X")), b).status, 200)
        << "each node has its own numbers";
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(DevplaneTest, ConcurrentCopiesOfOneSequenceNumberAreStoredOnce) {
    constexpr int threads = 8;
    // Ten numbers in turn give a race ten chances to show.
    for (std::uint64_t sequence = 100; sequence < 110; ++sequence) {
        // The copies differ in their phase name: equal bodies would be retries, answered with 200
        // like the first, and could not show that a single one was stored. They are signed before
        // the threads start, to leave only the posts to compete.
        std::vector<std::string> bodies;
        for (int i = 0; i < threads; ++i)
            bodies.push_back(signedReport(a, sequence, "PROJECT_PHASE", phase("p1", "copy " + std::to_string(i))));
        std::atomic<int> accepted = 0, duplicates = 0;
        std::latch start(threads);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                start.arrive_and_wait();
                int status = post(reportsPath, bodies[static_cast<std::size_t>(i)], a).status;
                if (status == 200) ++accepted;
                if (status == 409) ++duplicates;
            });
        }
        for (auto& t : pool) t.join();
        // One 200 and seven 409; an answer with another status would leave one of the counts
        // short.
        EXPECT_EQ(accepted, 1) << "sequence " << sequence;
        EXPECT_EQ(duplicates, threads - 1) << "sequence " << sequence;
    }
    EXPECT_EQ(stored().size(), 10u);
}

TEST_F(DevplaneTest, RoutesByExactPathAndMethod) {
    struct Case {
        const char* method;
        std::string target;
        std::string peer;
        int status;
        std::string allow;
    };
    // Paths are compared as sent: a trailing slash or %72 for the letter r does not find the
    // route. A known path with a wrong method answers 405 and names the allowed ones, a broken
    // percent escape in the query answers 400, and the admin pages refuse the two outside peers
    // but answer loopback, over IPv6 as well.
    const Case cases[] = {
        {"GET", "/nothing-here", "127.0.0.1", 404, ""},
        {"POST", "/api/v1/tessary/reports/", "127.0.0.1", 404, ""},
        {"POST", "/api/v1/tessary/%72eports", "127.0.0.1", 404, ""},
        {"GET", "/api/v1/tessary/reports", "127.0.0.1", 405, "POST"},
        {"DELETE", "/api/v1/nodes/role-applications", "127.0.0.1", 405, "GET, POST"},
        {"PROPFIND", "/", "127.0.0.1", 405, "GET"},
        {"GET", "/api/v1/tessary/projects/poll?node_id=%zz", "127.0.0.1", 400, ""},
        {"GET", "/api/v1/tessary/projects/poll?node_id=%4", "127.0.0.1", 400, ""},
        {"GET", "/", "10.1.2.3", 403, ""},
        {"GET", "/admin/api/reports", "192.168.0.9", 403, ""},
        {"GET", "/admin/api/nodes", "::1", 200, ""},
        {"GET", "/", "127.0.0.1", 200, ""},
    };
    for (const auto& c : cases) {
        auto response = send(c.method, c.target, "", a.token, c.peer);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target << " from " << c.peer;
        std::string allow;
        for (const auto& [k, v] : response.headers)
            if (k == "Allow") allow = v;
        EXPECT_EQ(allow, c.allow) << c.method << " " << c.target;
        if (c.status >= 400) {
            EXPECT_NE(error(response), "<no error member>") << c.target;
        }
    }
}

TEST_F(DevplaneTest, ProjectsAreHandedOutOnceInQueueOrder) {
    // An id with a blank and an ampersand has to be escaped in the query: lab+node%261 below is
    // read as lab node&1, the + as a blank and %26 as &.
    TestNode spaced = makeNode("lab node&1");
    ASSERT_TRUE(store->enroll(enrollmentOf(spaced)).ok());
    ASSERT_TRUE(*store->addProject("first", R"({"id":"first","name":"One","budget":{"max_sources":3}})"));
    ASSERT_TRUE(*store->addProject("second", R"({"id":"second","name":"Two"})"));
    EXPECT_FALSE(*store->addProject("first", R"({"id":"first"})"));

    const std::string poll = "/api/v1/tessary/projects/poll?node_id=lab+node%261";
    std::vector<std::string> handedOut;
    // Three polls for two projects, so the last one finds the queue empty and must answer with an
    // empty list.
    for (int i = 0; i < 3; ++i) {
        auto response = send("GET", poll, "", spaced.token);
        ASSERT_EQ(response.status, 200) << response.body;
        const json::Array projects = answer(response).find("projects")->asArray();
        ASSERT_LE(projects.size(), 1u) << "the node runs only the first project of an answer";
        if (!projects.empty()) handedOut.push_back(projects[0].find("id")->asString());
    }
    EXPECT_EQ(handedOut, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(answer(send("GET", poll, "", spaced.token)).find("projects")->asArray().size(), 0u);

    auto projects = *store->projects();
    EXPECT_EQ(projects[0].status, "ASSIGNED");
    EXPECT_EQ(projects[0].node_id, "lab node&1");

    EXPECT_EQ(send("GET", poll, "", a.token).status, 403) << "the query names another node";
    // The blank may be spelled %20 as well as +; a request without any node_id is refused.
    EXPECT_EQ(send("GET", "/api/v1/tessary/projects/poll?node_id=lab%20node%261", "", spaced.token).status, 200);
    EXPECT_EQ(send("GET", "/api/v1/tessary/projects/poll", "", spaced.token).status, 400);
}

TEST_F(DevplaneTest, InferenceTasksAreLeasedOnceAndCompletedOnce) {
    // The text holds a number too large for 64 bits and a status of its own: the lease must pass
    // the number on digit by digit but replace QUEUED with LEASED.
    ASSERT_TRUE(*store->addTask(Worker::inference, "t1",
                                R"({"id":"t1","request":{"model":"x","max_tokens":123456789012345678901},"status":"QUEUED"})",
                                "", {}));
    const std::string pollPath = "/api/v1/inference/worker/poll";
    const std::string completePath = "/api/v1/inference/worker/complete";

    auto notReady = post(pollPath, signedObject(*a.signer, inferencePoll(a, 1, false)), a);
    ASSERT_EQ(notReady.status, 200) << notReady.body;
    EXPECT_TRUE(answer(notReady).find("task")->isNull()) << "a node without a backend gets no task";

    auto leased = post(pollPath, signedObject(*a.signer, inferencePoll(a, 2, true)), a);
    ASSERT_EQ(leased.status, 200) << leased.body;
    json::Value lease = answer(leased);
    ASSERT_TRUE(lease.find("task")->isObject()) << leased.body;
    EXPECT_EQ(lease.find("task")->find("id")->asString(), "t1");
    EXPECT_EQ(lease.find("task")->find("status")->asString(), "LEASED");
    EXPECT_NE(leased.body.find("123456789012345678901"), std::string::npos) << "numbers keep every digit";
    const std::string token = lease.find("lease_token")->asString();
    EXPECT_EQ(token.size(), 64u);

    auto nothingLeft = post(pollPath, signedObject(*b.signer, inferencePoll(b, 1, true)), b);
    EXPECT_TRUE(answer(nothingLeft).find("task")->isNull()) << nothingLeft.body;

    const std::string schema = "ZELK_INFERENCE_WORKER_COMPLETE_V1";
    // A lease is found only by task, token and node together: each of these three completions has
    // one of them wrong and gets the same 404.
    EXPECT_EQ(post(completePath, signedObject(*a.signer, completion(a, schema, "t1", "wrong")), a).status, 404);
    EXPECT_EQ(post(completePath, signedObject(*a.signer, completion(a, schema, "t2", token)), a).status, 404);
    EXPECT_EQ(post(completePath, signedObject(*b.signer, completion(b, schema, "t1", token)), b).status, 404)
        << "the lease belongs to node-a";
    auto done = post(completePath, signedObject(*a.signer, completion(a, schema, "t1", token)), a);
    EXPECT_EQ(done.status, 200) << done.body;
    // Unlike a wrong lease, one already used is recognised and answered with 409.
    auto again = post(completePath, signedObject(*a.signer, completion(a, schema, "t1", token)), a);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error(again), "task already completed");

    auto tasks = *store->tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].status, "COMPLETED");
    EXPECT_EQ(tasks[0].node_id, "node-a");
    EXPECT_NE(tasks[0].result.find("\"choices\""), std::string::npos);
}

TEST_F(DevplaneTest, ComputePollsCarryTheAssignment) {
    // c1 is queued without a group or shards, so its assignment falls back to
    // devplane-compute-group and the shard_id in its text; c2 names both, and its list is sent
    // instead of the single shard_id.
    ASSERT_TRUE(*store->addTask(Worker::compute, "c1", R"({"id":"c1","shard_id":"shard-3","attempt":1})", "", {}));
    ASSERT_TRUE(*store->addTask(Worker::compute, "c2", R"({"id":"c2","shard_id":"shard-4"})", "group-9",
                                {"shard-4", "shard-5"}));
    const std::string pollPath = "/api/v1/compute/worker/poll";
    struct Expect {
        std::string task, group;
        std::vector<std::string> shards;
    };
    // The rows follow the queue; the last is the poll that finds no task and gets an empty group
    // and no shards.
    const Expect expected[] = {
        {"c1", "devplane-compute-group", {"shard-3"}},
        {"c2", "group-9", {"shard-4", "shard-5"}},
        {"", "", {}},
    };
    std::uint64_t sequence = 0;
    for (const auto& e : expected) {
        auto response = post(pollPath, signedObject(*a.signer, computePoll(a, ++sequence, true)), a);
        ASSERT_EQ(response.status, 200) << response.body;
        json::Value v = answer(response);
        const json::Value* task = v.find("task");
        EXPECT_EQ(task->isNull() ? "" : task->find("id")->asString(), e.task);
        EXPECT_EQ(v.find("compute_group_id")->asString(), e.group) << e.task;
        std::vector<std::string> shards;
        for (const auto& s : v.find("assigned_shard_ids")->asArray()) shards.push_back(s.asString());
        EXPECT_EQ(shards, e.shards) << e.task;
        if (e.task.empty()) continue;
        const std::string lease = v.find("lease_token")->asString();
        auto done = post("/api/v1/compute/worker/complete",
                         signedObject(*a.signer, completion(a, "ZELK_COMPUTE_WORKER_COMPLETE_V1", e.task, lease)), a);
        EXPECT_EQ(done.status, 200) << done.body;
    }
    const auto tasks = *store->tasks();
    for (const auto& t : tasks) EXPECT_EQ(t.status, "COMPLETED") << t.id;

    json::Object illTyped = computePoll(a, ++sequence, true);
    // Relies on ready being the last member computePoll writes. The change is made before signing,
    // so only the type of the member is wrong.
    illTyped[illTyped.size() - 1].second = "yes";  // ready
    auto refused = post(pollPath, signedObject(*a.signer, illTyped), a);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error(refused), "member \"ready\" must be a boolean");
}

TEST_F(DevplaneTest, RoleApplications) {
    const std::string path = "/api/v1/nodes/role-applications";
    auto list = [&] { return answer(send("GET", path, "", a.token)).find("applications")->asArray(); };
    EXPECT_TRUE(list().empty());

    auto filed = post(path, R"({"node_id":"node-a","reason":"serve chat","roles":["INFERENCE_WORKER"]})", a);
    ASSERT_EQ(filed.status, 200) << filed.body;
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].find("status")->asString(), "PENDING");
    EXPECT_EQ(list()[0].find("roles")->asArray()[0].asString(), "INFERENCE_WORKER");
    EXPECT_TRUE(answer(send("GET", path, "", b.token)).find("applications")->asArray().empty())
        << "a node sees only its own applications";

    // The result is the number of applications approved. The role is found in lower case too; one
    // that node-a did not apply for gives 0.
    EXPECT_EQ(*store->approve("node-a", "inference_worker"), 1);
    EXPECT_EQ(list()[0].find("status")->asString(), "APPROVED");
    EXPECT_EQ(*store->approve("node-a", "COMPUTE_WORKER"), 0);

    struct Case {
        std::string body;
        int status;
    };
    // Another node's id is a matter of rights, 403; the others are faulty in form, 400: no roles,
    // a blank role, roles as a text, no reason.
    const Case refused[] = {
        {R"({"node_id":"node-b","reason":"r","roles":["X"]})", 403},
        {R"({"node_id":"node-a","reason":"r","roles":[]})", 400},
        {R"({"node_id":"node-a","reason":"r","roles":[" "]})", 400},
        {R"({"node_id":"node-a","reason":"r","roles":"X"})", 400},
        {R"({"node_id":"node-a","roles":["X"]})", 400},
    };
    for (const auto& c : refused) EXPECT_EQ(post(path, c.body, a).status, c.status) << c.body;
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(DevplaneTest, TensorIndexSubmissionCreatesAComputeGroup) {
    // Takes a new timestamp at each call, so a repeat has to resend a kept body rather than call
    // this again.
    auto submission = [&](json::Value index) {
        return signedObject(*a.signer, {{"schema", "ZELK_COMPUTE_BOOTSTRAP_TENSOR_INDEX_V1"},
                                        {"node_id", "node-a"},
                                        {"timestamp", now()},
                                        {"auto_build", true},
                                        {"activation_requested", true},
                                        {"tensor_index", std::move(index)}});
    };
    const std::string path = "/api/v1/compute/bootstrap/tensor-index";
    // Thirty digits exceed 64 bits and the precision of a double, so they show whether the number
    // reaches the store as it was written.
    const std::string body =
        submission(json::Object{{"tensors", json::Array{json::Value::number("123456789012345678901234567890")}}});
    auto response = post(path, body, a);
    ASSERT_EQ(response.status, 200) << response.body;
    json::Value v = answer(response);
    EXPECT_TRUE(v.find("tensor_index")->find("id")->asString().starts_with("tensor-index-"));
    EXPECT_EQ(v.find("compute_group")->find("status")->asString(), "FORMING");
    auto groups = *store->computeGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].id, v.find("compute_group")->find("id")->asString());
    EXPECT_NE(stored().back().body.find("123456789012345678901234567890"), std::string::npos);

    // The answers are compared whole, so the ids must be those of the first time.
    EXPECT_EQ(post(path, body, a).body, response.body) << "a repeated submission is answered as the first";
    EXPECT_EQ(post(path, submission(nullptr), a).status, 400);
    EXPECT_EQ(store->computeGroups()->size(), 1u);
}

TEST_F(DevplaneTest, AdminPageGroupsReportsAndEscapesText) {
    // The name comes from a node, so the page must show it as text; as markup it would run in the
    // browser of whoever opens the page.
    const std::string hostile = "<script>alert('x')</script>";
    json::Value beat = json::Object{{"display_name", hostile}, {"status", "ONLINE"}};
    ASSERT_EQ(post(heartbeatPath, signedReport(a, 1, "HEARTBEAT", beat), a).status, 200);
    // Sent out of order and with the kinds mixed, so that neither the order of arrival nor plain
    // number order can pass for the grouping checked below.
    const std::pair<std::uint64_t, const char*> arrivals[] = {
        {5, "PROJECT_PHASE"}, {3, "SOURCE_CANDIDATE"}, {4, "PROJECT_PHASE"}, {2, "SOURCE_CANDIDATE"}};
    for (auto [sequence, kind] : arrivals) {
        json::Value payload = json::Object{{"marker", "mark-" + std::to_string(sequence)}, {"project_id", "p<1>"}};
        ASSERT_EQ(post(reportsPath, signedReport(a, sequence, kind, payload), a).status, 200);
    }

    auto page = send("GET", "/");
    ASSERT_EQ(page.status, 200);
    const std::string& html = page.body;
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(html.find("<script"), html.rfind("<script")) << "only the page's own script";
    EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("Project p&lt;1&gt;"), std::string::npos);
    // The page has to stand alone: none of these ways to load or link to something outside may
    // appear in it.
    for (const char* outside : {"src=", "href=", "<link", "@import", "url("})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    // The comparisons below chain the positions into one order: the PROJECT_PHASE heading, 4, 5,
    // the SOURCE_CANDIDATE heading, 2, 3.
    auto at = [&](const std::string& s) { return html.find(s); };
    EXPECT_LT(at("<h4>PROJECT_PHASE"), at("mark-4"));
    EXPECT_LT(at("mark-4"), at("mark-5"));
    EXPECT_LT(at("mark-5"), at("<h4>SOURCE_CANDIDATE"));
    EXPECT_LT(at("<h4>SOURCE_CANDIDATE"), at("mark-2"));
    EXPECT_LT(at("mark-2"), at("mark-3"));

    auto reports = answer(send("GET", "/admin/api/reports?node_id=node-a&kind=SOURCE_CANDIDATE"));
    const auto& list = reports.find("reports")->asArray();
    ASSERT_EQ(list.size(), 2u);
    // The listing puts the newest arrival first, unlike the page: 2 came in after 3.
    EXPECT_EQ(list[0].find("sequence")->numberText(), "2");
    EXPECT_EQ(list[1].find("body")->find("payload")->find("marker")->asString(), "mark-3");
    auto nodes = answer(send("GET", "/admin/api/nodes"));
    // In JSON the name comes back as it was sent; the escaping belongs to the page alone.
    EXPECT_EQ(nodes.find("nodes")->asArray()[0].find("last_heartbeat")->find("display_name")->asString(), hostile);
}

}  // namespace
}  // namespace tessary::devplane::test
