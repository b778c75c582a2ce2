/*
 * Runs the compute bootstrap against local fakes and checks what it leaves behind: the published
 * phase, message and error, the stored configuration, the files on disk and the requests the
 * control plane received. A test prepares the fake answers and a shell script, then either runs
 * the bootstrap on its own thread with run() or starts it in the background and waits with
 * waitForTasks or eventually. Two locks matter here: app->mu guards state and config and is held
 * only briefly, while bootstrapMu is held for the length of a run. State is read back as a copy,
 * or from state.json once the App is gone.
 */
#include "compute/bootstrap.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/lifecycle.h"
#include "api/serve.h"
#include "compute/bootstrap_fakes.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using namespace test;

const std::string submitPath = "/api/v1/compute/bootstrap/tensor-index";
const std::string submittedText =
    "Physical Tensor Index was signed, submitted, and used to create the Compute Manifest and topology-aware "
    "Compute Group.";

// The control plane's tensor-index route; every other path answers {}.
struct IndexControlPlane {
    // Taken by the handler, which serves requests on a thread other than the test's, while it
    // reads status and answer. The tests assign those two fields only while no run is in progress.
    std::mutex mu;
    int status = 200;
    std::string answer = R"({"ok":true,"tensor_index":{"id":"ti-1"},"compute_group":{"id":"cg-1","status":"FORMING"}})";

    // Declared after the fields its handler reads: they exist before the first request can arrive
    // and are destroyed only after the server.
    FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        if (req.path != submitPath) return res.set_content("{}", "application/json");
        res.status = status;
        res.set_content(answer, "application/json");
    }};
    // Counts only POSTs to submitPath, so whatever else the node sends to this server does not
    // disturb the expected number of submissions.
    std::vector<RecordedRequest> submissions() const { return requestsTo(server, "POST", submitPath); }
};

// A node with its companion service and control plane.
struct Rig {
    IndexControlPlane cp;
    Companion companion;
    // Must follow the two servers, whose URLs its initialiser reads. Destruction goes in reverse,
    // so the App ends while both servers still answer.
    BootstrapNode node{cp.server.url(), companion.server.url()};
};

// Takes one node through a full run, a second run stopped by the stored result, and a forced
// third. The script mixes plain text, phase objects, one padded with spaces and a carriage return,
// an earlier result, an ok:false object and a numeric phase. None of these may end the run, and
// the last good result line must win: index.json is submitted, not /earlier/result.
TEST(Bootstrap, ScriptPhasesResultSubmissionAndConfiguration) {
    Rig r;
    // The phase must be published while the script still runs: it waits to see it in state.json.
    r.node.script(
        "cp \"$TEST_HOME/state.json\" \"$TEST_DIR/at-start.json\"\n"
        "echo 'Preparing tools...'\n"
        "echo '{\"phase\":\"BUILDING_INVENTORY\",\"message\":\"Reading shards\"}'\n"
        "i=0; until grep -q BUILDING_INVENTORY \"$TEST_HOME/state.json\" || [ $i -gt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "grep -q BUILDING_INVENTORY \"$TEST_HOME/state.json\" && echo seen > \"$TEST_DIR/seen\"\n"
        "printf '  {\"phase\":\"INDEXING\"}  \\r\\n'\n"
        "echo '{\"ok\":true,\"tensor_index_path\":\"/earlier/result\"}'\n"
        "echo '{\"ok\":false,\"tensor_index_path\":\"/not/a/result\"}'\n"
        "echo '{\"phase\":7}'\n" +
        succeedingScript());
    ASSERT_TRUE(r.node.run().ok());

    // The script's loop gives up after 201 sleeps of 0.05 s, about 10 seconds, and writes seen
    // only if the phase is then in the file. A phase held back until the script ends therefore
    // fails here instead of hanging the test.
    EXPECT_EQ(fileText(r.node.fixture.dir.str("seen")), "seen\n");
    // Copying state.json is the script's first command, so this copy shows what was already saved
    // when the process started: the DETECTING phase and the running mark.
    LocalState atStart;
    ASSERT_TRUE(readJSON(r.node.fixture.dir.str("at-start.json"), atStart).ok());
    EXPECT_EQ(atStart.compute_bootstrap_phase, "DETECTING");
    EXPECT_EQ(atStart.compute_bootstrap_message, "Detecting the Full-Weight archive and compute toolchain.");
    EXPECT_TRUE(atStart.compute_bootstrap_running);
    // The fake powershell.exe executes its fifth argument, so the script path must stay right
    // after -File. It prints one argument a line, which makes "/archive/src dir" on a single line
    // proof that the space did not split it.
    const std::vector<std::string> args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", r.node.scriptPath(),
                                           "-CheckpointRoot", "/archive/src dir", "-ArchiveManifest",
                                           "/archive/manifest.json", "-OutputRoot", r.node.toolsRoot() + "/ignition",
                                           "-ToolsRoot", r.node.toolsRoot()};
    std::string expectedArgs;
    for (const auto& a : args) expectedArgs += a + "\n";
    EXPECT_EQ(fileText(r.node.fixture.dir.str("bin/args")), expectedArgs);
    EXPECT_EQ(fileMode(r.node.toolsRoot() + "/ignition") & 0777, 0700);

    auto submissions = r.cp.submissions();
    ASSERT_EQ(submissions.size(), 1u);
    // The body is searched as raw text because parsing could hide a change: as a double,
    // 123456789012345678901234567890 loses digits and 1.50 becomes 1.5. The index has to travel
    // with its numbers exactly as the script wrote them.
    const std::string& wire = submissions[0].body;
    EXPECT_EQ(submissions[0].header("Authorization"), "Bearer token-1");
    EXPECT_TRUE(signatureVerifies(wire, r.node.fixture.key));
    EXPECT_EQ(keysOf(parsed(wire)), (std::vector<std::string>{"schema", "node_id", "timestamp", "auto_build",
                                                              "activation_requested", "tensor_index", "signature_b64"}));
    // The submission carries the node's own id, node-1, although the companion's answer calls the
    // node companion-node.
    EXPECT_NE(wire.find(R"("schema":"ZELK_COMPUTE_BOOTSTRAP_TENSOR_INDEX_V1","node_id":"node-1")"), std::string::npos);
    EXPECT_NE(wire.find(R"("auto_build":true,"activation_requested":true,"tensor_index":{"tensors":[{"name":"w",)"
                        R"("bytes":123456789012345678901234567890,"scale":1.50}]})"),
              std::string::npos)
        << wire;

    const LocalState s = r.node.state();
    EXPECT_EQ(s.compute_bootstrap_phase, "SUBMITTED");
    EXPECT_EQ(s.compute_bootstrap_message, submittedText + " Current group status: FORMING.");
    EXPECT_EQ(s.compute_bootstrap_error, "");
    EXPECT_FALSE(s.compute_bootstrap_running);
    EXPECT_EQ(s.compute_tensor_index_id, "ti-1");
    EXPECT_EQ(s.compute_group_bootstrap_id, "cg-1");
    EXPECT_EQ(s.compute_tensor_index_path, r.node.fixture.dir.str("index.json"));
    EXPECT_EQ(s.compute_inventory_path, r.node.fixture.dir.str("inventory.json"));
    // A successful run also configures the worker: it turns compute on, points the launcher into
    // the tools root, and stores the archive's manifest digest in lower case, so ABCDEF0123
    // becomes abcdef0123.
    const LocalConfig c = r.node.config();
    EXPECT_TRUE(c.compute_enabled);
    EXPECT_EQ(c.compute_launcher, r.node.toolsRoot() + "/zelk-grok1-compute-worker.py");
    EXPECT_EQ(c.compute_runtime_class, "GROK1_JAX_SHARD");
    EXPECT_EQ(c.compute_checkpoint_id, "ZELK-ONDREL-GROK1");
    EXPECT_EQ(c.compute_manifest_sha256, "abcdef0123");
    // Both files were saved.
    EXPECT_NE(fileText(r.node.fixture.home() + "/state.json").find("\"compute_tensor_index_id\": \"ti-1\""),
              std::string::npos);
    EXPECT_NE(fileText(r.node.fixture.home() + "/config.json").find("zelk-grok1-compute-worker.py"), std::string::npos);

    // A stored Tensor Index ends a run without force at once, publishing nothing.
    const std::string before = r.node.state().compute_bootstrap_updated_at;
    ASSERT_TRUE(r.node.run().ok());
    EXPECT_EQ(r.node.state().compute_bootstrap_updated_at, before);
    // The fake adds a line to bin/runs at each start, so a count of 1 shows that the second call
    // never reached the script.
    EXPECT_EQ(r.node.runs(), 1);

    // An answer without a group status leaves the first sentence alone.
    r.cp.answer = R"({"tensor_index":{"id":"ti-2"},"compute_group":{"id":"cg-2"}})";
    // Force gets past the stored ti-1, and the new id replaces it. This answer has no "ok" member
    // either, and the run still succeeds on status 200.
    ASSERT_TRUE(r.node.run(true).ok());
    EXPECT_EQ(r.node.state().compute_bootstrap_message, submittedText);
    EXPECT_EQ(r.node.state().compute_tensor_index_id, "ti-2");
}

TEST(Bootstrap, ANodeThatIsNotFullWeightWaits) {
    Rig r;
    r.node.script(succeedingScript());
    // One false flag is enough to make the node wait, so each turn starts from the eligible answer
    // and switches off a single flag. Waiting counts as success: run() returns ok and the error
    // stays empty. As no Tensor Index gets stored, the next unforced run asks the companion again.
    for (const char* flag : {"full_weight", "archive_full_verified", "archive_attestation_accepted"}) {
        std::string answer = fullWeightAnswer;
        const std::string on = std::string("\"") + flag + "\":true";
        // The quotes and ":true" are part of the search text, so only that exact member matches.
        // If the flag were missing from the answer, find would return npos and replace would
        // throw.
        answer.replace(answer.find(on), on.size(), std::string("\"") + flag + "\":false");
        r.companion.set(200, answer);
        ASSERT_TRUE(r.node.run().ok()) << flag;
        EXPECT_EQ(r.node.phase(), "WAITING_FULL_WEIGHT_NODE") << flag;
        EXPECT_EQ(r.node.state().compute_bootstrap_message,
                  "This node is not an accepted Full-Weight Archive node. Compute tools remain installed; Inventory "
                  "generation will run automatically on an eligible Full-Weight node.");
        EXPECT_FALSE(r.node.state().compute_bootstrap_running);
        EXPECT_EQ(r.node.state().compute_bootstrap_error, "");
    }
    EXPECT_EQ(r.node.runs(), 0);
    EXPECT_TRUE(r.cp.submissions().empty());
}

TEST(Bootstrap, EachFailurePublishesItsPhaseMessageAndError) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        const char* message;
        std::string error;     // the published error text; a trailing "*" matches any rest, {tools} is the tools root
        std::string returned;  // the run's error, when it differs from the published text
    };
    // Replaces {tools}, seven characters, before it looks at the trailing star, so a pattern may
    // use both. "json: *" accepts any text that begins with "json: ", and a lone "*" accepts even
    // an empty text, which is why the loop checks separately that the error is not empty.
    auto matches = [](const std::string& text, std::string pattern, const std::string& tools) {
        if (auto at = pattern.find("{tools}"); at != std::string::npos) pattern.replace(at, 7, tools);
        return pattern.ends_with("*") ? text.starts_with(pattern.substr(0, pattern.size() - 1)) : text == pattern;
    };
    // The cases follow the order of a run, from reading the companion to submitting the index, so
    // a later case needs the earlier steps to work. Text from outside is trimmed before it is
    // published: "  busy\n" ends the message as "busy", and the script's "  archive broken\n\n"
    // becomes "archive broken".
    const Case cases[] = {
        {"companion down",
         [](Rig& t) { t.node.app->endpoints.companion = "http://127.0.0.1:9"; },
         "Unable to read the local Companion compute bootstrap information.", "*", ""},
        {"companion refuses", [](Rig& t) { t.companion.set(503, "  busy\n"); },
         "Unable to read the local Companion compute bootstrap information.",
         "Companion bootstrap endpoint returned 503: busy", ""},
        {"companion answers HTML", [](Rig& t) { t.companion.set(200, "<html>hi</html>"); },
         "Unable to read the local Companion compute bootstrap information.", "json: *", ""},
        {"companion answers 2 MiB + 1 (cut to 2 MiB)",
         [](Rig& t) {
             std::string big = R"({"full_weight":true,"pad":")";
             // The 27 characters before the padding and the 2 after it leave 2097124 x's, for a
             // total of 2097153. Read whole, this would be valid JSON; cut at 2097152 it loses its
             // closing brace, so the failure shows that the limit applies.
             big += std::string((2u << 20) + 1 - big.size() - 2, 'x') + "\"}";
             ASSERT_EQ(big.size(), (2u << 20) + 1);
             t.companion.set(200, big);
         },
         "Unable to read the local Companion compute bootstrap information.", "*", ""},
        {"companion answers wrong types", [](Rig& t) { t.companion.set(200, R"({"full_weight":"yes"})"); },
         "Unable to read the local Companion compute bootstrap information.",
         "json: cannot read string into field full_weight of type boolean", ""},
        {"blank manifest digest",
         [](Rig& t) {
             std::string a = fullWeightAnswer;
             // Puts two spaces where the 10 digest characters were and leaves the flags true. The
             // node still counts as eligible, and a blank digest must be treated like a missing
             // one.
             a.replace(a.find("ABCDEF0123"), 10, "  ");
             t.companion.set(200, a);
         },
         "Full-Weight archive metadata is incomplete.", "verified archive Manifest SHA-256 is missing", ""},
        {"script missing", [](Rig&) {}, "The one-click ignition tool is not installed.",
         "stat {tools}/Auto-ZELK-Grok1-Ignition.ps1: No such file or directory", ""},
        {"workspace blocked by a file",
         [](Rig& t) {
             t.node.script(succeedingScript());
             t.node.fixture.dir.write("companion/compute/ignition", "a file");
         },
         "Unable to create the ignition workspace.", "mkdir {tools}/ignition: Not a directory", ""},
        {"powershell.exe not found",
         [](Rig& t) {
             t.node.script(succeedingScript());
             // powershell.exe is looked up on the PATH given in scriptEnv, so replacing that list
             // hides the fake although the file still lies in bin/.
             t.node.settings.scriptEnv = {"PATH=/nonexistent"};
         },
         "Unable to start the one-click ignition process.", "start powershell.exe: executable file not found in PATH",
         ""},
        {"exit status 1 after a result, with standard error",
         [](Rig& t) { t.node.script(succeedingScript() + "printf '  archive broken\\n\\n' >&2\nexit 1\n"); },
         "The local Inventory or Tensor Index build failed.", "archive broken", "ignition bootstrap: archive broken"},
        {"exit status 3 without standard error", [](Rig& t) { t.node.script("exit 3\n"); },
         "The local Inventory or Tensor Index build failed.", "powershell.exe exited with status 3",
         "ignition bootstrap: powershell.exe exited with status 3"},
        {"a 5 MiB line",
         [](Rig& t) { t.node.script("head -c 5242880 /dev/zero | tr '\\0' a\necho\n" + succeedingScript()); },
         "The local Inventory or Tensor Index build failed.", "read ignition output: line longer than 4194304 bytes",
         "ignition bootstrap: read ignition output: line longer than 4194304 bytes"},
        {"never ends",
         [](Rig& t) {
             t.node.script("exec sleep 30\n");
             // run() builds its deadline from this setting, so the script is killed after 0.3 s
             // instead of sleeping for 30.
             t.node.settings.runLimit = 300ms;
         },
         "The local Inventory or Tensor Index build failed.", "powershell.exe killed: context deadline exceeded",
         "ignition bootstrap: powershell.exe killed: context deadline exceeded"},
        {"no result line",
         [](Rig& t) { t.node.script("echo '{\"ok\":false,\"tensor_index_path\":\"/x\"}'\necho '{\"ok\":true}'\n"); },
         "The local build did not return a Tensor Index.", "ignition bootstrap completed without a Tensor Index result",
         ""},
        {"result file missing",
         [](Rig& t) { t.node.script("echo '{\"ok\":true,\"tensor_index_path\":\"/no/such/index.json\"}'\n"); },
         "Unable to read the generated Tensor Index.", "open /no/such/index.json: No such file or directory", ""},
        {"result file is a FIFO, which no writer would ever fill",
         [](Rig& t) {
             t.node.script("mkfifo \"$TEST_DIR/index.json\"\n"
                           "echo '{\"ok\":true,\"tensor_index_path\":\"'$TEST_DIR'/index.json\"}'\n");
         },
         "Unable to read the generated Tensor Index.", "read *", ""},
        {"result file not JSON",
         [](Rig& t) {
             // The good result line is printed before the file is overwritten, so the case relies
             // on the index being read only once the script has ended.
             t.node.script(succeedingScript() + "echo 'not json' > \"$TEST_DIR/index.json\"\n");
         },
         "The generated Tensor Index is invalid JSON.", "*", ""},
        {"control plane refuses",
         [](Rig& t) {
             t.node.script(succeedingScript());
             t.cp.status = 403;
             t.cp.answer = R"({"error":"signature does not verify"})";
         },
         "Signed Tensor Index submission to the Control Plane failed.", "HTTP 403: signature does not verify", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        {
            // Seeds the results of an earlier bootstrap, which a failed run must leave untouched.
            // The block releases the lock before the run, because state() and config() take the
            // same mutex.
            std::unique_lock lock(t.node.app->mu);
            t.node.app->state.compute_tensor_index_id = "ti-old";
            t.node.app->state.compute_inventory_path = "/old/inventory";
            t.node.app->config.compute_launcher = "/old/launcher";
        }
        c.setup(t);
        // Forced, since the seeded ti-old would otherwise end the run at once with success.
        Status result = t.node.run(true);
        ASSERT_FALSE(result.ok());
        const LocalState s = t.node.state();
        EXPECT_EQ(s.compute_bootstrap_phase, "FAILED");
        EXPECT_EQ(s.compute_bootstrap_message, c.message);
        EXPECT_FALSE(s.compute_bootstrap_running);
        EXPECT_FALSE(s.compute_bootstrap_error.empty());
        EXPECT_TRUE(matches(s.compute_bootstrap_error, c.error, t.node.toolsRoot())) << s.compute_bootstrap_error;
        // An empty returned field means both texts agree. They differ when the build itself fails:
        // the state shows "archive broken" while the caller gets "ignition bootstrap: archive
        // broken".
        EXPECT_EQ(result.error().message(), c.returned.empty() ? s.compute_bootstrap_error : c.returned);
        EXPECT_EQ(s.compute_tensor_index_id, "ti-old");
        EXPECT_EQ(s.compute_inventory_path, "/old/inventory");
        EXPECT_EQ(t.node.config().compute_launcher, "/old/launcher");
        EXPECT_FALSE(fileText(t.node.fixture.home() + "/state.json").find("\"FAILED\"") == std::string::npos);
    }
}

// A script that notes each run's start and end, failing loudly when two runs overlap.
std::string noteRunsScript() {
    // The busy file exists for the 0.3 s of the sleep, so a second script starting in that window
    // finds it and writes to overlaps. This part runs ahead of the usual index and result line.
    return succeedingScript(
        "[ -e \"$TEST_DIR/busy\" ] && echo overlap >> \"$TEST_DIR/overlaps\"\n"
        "touch \"$TEST_DIR/busy\"; sleep 0.3; rm \"$TEST_DIR/busy\"\n");
}

bool runEnded(const BootstrapNode& node, int runs) {
    return eventually([&] {
        const LocalState s = node.state();
        // All three conditions are needed. The count rises as soon as the script starts, and
        // SUBMITTED may be left from an earlier run, so neither alone shows that the latest run
        // has finished.
        return node.runs() == runs && !s.compute_bootstrap_running && s.compute_bootstrap_phase == "SUBMITTED";
    });
}

TEST(Bootstrap, StartsCloseTogetherTakeTurns) {
    Rig r;
    r.node.script(noteRunsScript());
    // Both starts pass before either run has marked itself running: the runs wait for the lock.
    auto startTwo = [&](bool force) {
        std::lock_guard holdRuns(r.node.app->bootstrapMu);
        ASSERT_TRUE(startComputeBootstrap(*r.node.app, force, r.node.settings).ok());
        ASSERT_TRUE(startComputeBootstrap(*r.node.app, force, r.node.settings).ok());
    };
    // Without force the second run finds the first one's Tensor Index and ends at once.
    startTwo(false);
    // The wait has to stand outside startTwo: the lambda holds bootstrapMu until it returns, and
    // the runs cannot proceed before that.
    ASSERT_TRUE(r.node.app->waitForTasks(10s));
    EXPECT_TRUE(runEnded(r.node, 1));
    EXPECT_EQ(r.cp.submissions().size(), 1u);
    // Forced, each runs, one after the other.
    startTwo(true);
    ASSERT_TRUE(r.node.app->waitForTasks(10s));
    // The count carries on from the unforced pair: 1 run there plus 2 forced ones makes 3, and
    // likewise for the submissions.
    EXPECT_TRUE(runEnded(r.node, 3));
    EXPECT_EQ(r.cp.submissions().size(), 3u);
    EXPECT_EQ(fileText(r.node.fixture.dir.str("overlaps")), "");
}

TEST(Bootstrap, AMarkedRunRefusesAStartAndAStaleMarkIsCleared) {
    Rig r;
    r.node.script(succeedingScript());
    {
        std::unique_lock lock(r.node.app->mu);
        r.node.app->state.compute_bootstrap_running = true;
    }
    {
        // A run of this process holds the bootstrap lock: the mark is live.
        std::lock_guard running(r.node.app->bootstrapMu);
        // Force does not override the running mark. The refusal also comes without waiting for
        // bootstrapMu, which this thread is holding.
        Status refused = startComputeBootstrap(*r.node.app, true, r.node.settings);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "compute bootstrap is already running");
        EXPECT_FALSE(recoverInterruptedComputeBootstrap(*r.node.app));
    }
    // No run holds the lock: a process that ended during its run left the mark.
    EXPECT_TRUE(recoverInterruptedComputeBootstrap(*r.node.app));
    LocalState s = r.node.state();
    EXPECT_EQ(s.compute_bootstrap_phase, "FAILED");
    EXPECT_EQ(s.compute_bootstrap_message, "The previous compute bootstrap was interrupted before it finished.");
    EXPECT_FALSE(s.compute_bootstrap_error.empty());
    EXPECT_FALSE(s.compute_bootstrap_running);
    // The first recovery removed the mark, so a repeated call finds nothing to do and returns
    // false.
    EXPECT_FALSE(recoverInterruptedComputeBootstrap(*r.node.app));
}

// A node that ended during a run left the mark in state.json; the agent's start clears it.
TEST(Bootstrap, TheAgentsStartClearsAMarkLeftByAnEndedProcess) {
    IndexControlPlane cp;
    Companion companion;
    NodeFixture fixture(cp.server.url());
    // Both files must be in place before newApp loads them, which is why this test builds the node
    // by hand: Rig creates its App in the constructor. Automatic bootstrap is off so that no new
    // run replaces the FAILED phase checked below.
    fixture.dir.write("home/state.json", R"({"compute_bootstrap_running":true,"compute_bootstrap_phase":"INDEXING"})");
    fixture.dir.write("home/config.json", R"({"compute_bootstrap_auto":false})");
    auto app = newApp(fixture.env());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(start(**app).ok());
    EXPECT_TRUE(eventually([&] { return fileText(fixture.home() + "/state.json").find("\"FAILED\"") != std::string::npos; }));
    std::shared_lock lock((*app)->mu);
    EXPECT_FALSE((*app)->state.compute_bootstrap_running);
    EXPECT_EQ((*app)->state.compute_bootstrap_message, "The previous compute bootstrap was interrupted before it finished.");
}

TEST(Bootstrap, AutomaticStartOnlyWhenEnabledAndNotDone) {
    struct Case {
        const char* name;
        bool autoStart;
        std::string storedIndex;
        bool runs;
    };
    const Case cases[] = {
        {"enabled, nothing stored", true, "", true},
        {"turned off", false, "", false},
        {"a Tensor Index stored", true, "ti-0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.node.script(succeedingScript());
        r.node.settings.autoStartDelay = 50ms;
        {
            std::unique_lock lock(r.node.app->mu);
            r.node.app->config.compute_bootstrap_auto = c.autoStart;
            r.node.app->state.compute_tensor_index_id = c.storedIndex;
        }
        maybeAutoComputeBootstrap(*r.node.app, r.node.settings);
        // The wait covers the delayed start too, so the count read next is final, and a 0 means
        // that no run was started rather than that it is still to come.
        ASSERT_TRUE(r.node.app->waitForTasks(10s));
        EXPECT_EQ(r.node.runs(), c.runs ? 1 : 0);
        EXPECT_EQ(r.node.phase(), c.runs ? "SUBMITTED" : "");
    }
}

// The local API's start is forced: a node that already holds a Tensor Index bootstraps again.
TEST(Bootstrap, TheLocalApiStartRunsAgainOverAStoredIndex) {
    Rig r;
    {
        std::unique_lock lock(r.node.app->mu);
        // An unforced run would stop at this id and publish nothing, so the FAILED phase below can
        // only come from a forced one.
        r.node.app->state.compute_tensor_index_id = "ti-0";
    }
    ServerRequest request;
    request.method = "POST";
    request.target = "/api/compute/bootstrap/start";
    request.headers = {{"Host", "127.0.0.1:8793"}};
    request.remoteAddr = "127.0.0.1";
    ServerResponse response;
    serveHTTP(*r.node.app, request, response);
    // The 202 says only that the run was accepted. It goes on as a background task, and its
    // failure shows up in the state, not in this response.
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(response.body, "{\"ok\":true}\n");
    ASSERT_TRUE(r.node.app->waitForTasks(10s));
    // The API's run uses the node's own tools, where no script lies: it got as far as looking.
    EXPECT_EQ(r.node.phase(), "FAILED");
    EXPECT_EQ(r.node.state().compute_bootstrap_message, "The one-click ignition tool is not installed.");
}

TEST(Bootstrap, ARunGoesOnThroughAPause) {
    Rig r;
    r.node.script(succeedingScript("touch \"$TEST_DIR/started\"\nsleep 0.5\n"));
    {
        std::unique_lock lock(r.node.app->mu);
        // Keeps start() from launching a bootstrap of its own, so the single run expected at the
        // end is the one started explicitly.
        r.node.app->config.compute_bootstrap_auto = false;
    }
    ASSERT_TRUE(start(*r.node.app).ok());
    ASSERT_TRUE(startComputeBootstrap(*r.node.app, false, r.node.settings).ok());
    // Waits until the script is in its half-second sleep, so that the pause falls in the middle of
    // the run. Ending in SUBMITTED then shows that pausing does not cancel it.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(r.node.fixture.dir.str("started")); }));
    pause(*r.node.app);
    EXPECT_TRUE(runEnded(r.node, 1));
}

// Whether process pid has gone (a zombie has gone).
bool gone(const std::string& pidText) {
    return eventually([&] {
        // atoi stops at the newline that echo left after the number. A file that cannot be read
        // means the process is gone; otherwise the state letter follows the bracketed name, as in
        // "123 (sleep) Z". An empty pidText would become pid 0 and also count as gone, so the
        // caller must first make sure the pid was written.
        std::ifstream in("/proc/" + std::to_string(std::atoi(pidText.c_str())) + "/stat");
        std::string line;
        return !std::getline(in, line) || line.find(") Z") != std::string::npos;
    });
}

TEST(Bootstrap, EndingTheProcessEndsTheScriptAndWhatItStarted) {
    Rig r;
    r.node.script("sleep 30 &\necho $! > \"$TEST_DIR/child\"\necho $$ > \"$TEST_DIR/script\"\nwait\n");
    ASSERT_TRUE(startComputeBootstrap(*r.node.app, false, r.node.settings).ok());
    // The script writes its own pid after the child's, so once this file has content both pids are
    // there. Its final wait keeps it running until it is killed.
    ASSERT_TRUE(eventually([&] { return !fileText(r.node.fixture.dir.str("script")).empty(); }));
    const auto started = std::chrono::steady_clock::now();
    r.node.app.reset();  // what the process does as it ends
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(gone(fileText(r.node.fixture.dir.str("script"))));
    EXPECT_TRUE(gone(fileText(r.node.fixture.dir.str("child"))));
    LocalState s;
    // With the App destroyed, state() has nothing to read, so the outcome comes from disk. Reading
    // it without polling requires the failure to be saved before the destructor returns.
    ASSERT_TRUE(readJSON(r.node.fixture.home() + "/state.json", s).ok());
    EXPECT_EQ(s.compute_bootstrap_phase, "FAILED");
    EXPECT_EQ(s.compute_bootstrap_error, "powershell.exe killed: context canceled");
    EXPECT_FALSE(s.compute_bootstrap_running);
}

}  // namespace
}  // namespace tessary
