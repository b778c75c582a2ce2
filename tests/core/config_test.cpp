/*
 * Starts the app from a temporary node folder and checks what it holds in memory against what it
 * leaves on disk. A test first arranges files and variables in a NodeFixture, then calls newApp,
 * through startApp where the start should succeed and directly where it should fail. The tables
 * take a new fixture for each row, so no row sees files from another. Settings pass from the file
 * through migration, environment and limits and are written back, so the load table applies its
 * checks to both copies. The remaining tests call the helpers for folders, time, hashes and
 * endpoints without starting an app.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/app.h"
#include "json/parse.h"
#include "support/node_fixture.h"

namespace tessary {
namespace {

using test::NodeFixture;

// Returns null after noting the failure, so a caller must assert the pointer before using it.
std::unique_ptr<App> startApp(const NodeFixture& node) {
    auto app = newApp(node.env());
    if (!app.ok()) ADD_FAILURE() << app.error().message();
    return app.ok() ? std::move(*app) : nullptr;
}

TEST(NewApp, FreshFilesFollowTheTables) {
    NodeFixture node;
    // The blanks around both values and the capitals of the hash must be gone from the file that
    // is written below.
    node.vars["ZELK_TESSARY_GITHUB_TOKEN"] = "  gh-token  ";
    node.vars["ZELK_TESSARY_INFERENCE_MANIFEST_SHA256"] = " ABCDEF ";
    auto app = startApp(node);
    ASSERT_TRUE(app);
    // Only the owner may enter the folder or read the files, one of which holds the token in plain
    // text.
    EXPECT_EQ(fileMode(node.home()), 0700);
    EXPECT_EQ(fileMode(node.dir.str("home/config.json")), 0600);
    EXPECT_EQ(fileMode(node.dir.str("home/state.json")), 0600);

    std::string config = node.dir.read("home/config.json");
    const auto& c = app->config;
    EXPECT_EQ(c.created_at, c.updated_at);
    // The whole text is compared, which fixes the order of the members, the indentation and the
    // final line break, and shows that settings without a value are left out. The user agent and
    // the time are taken from the app itself; the former has its own check further down.
    std::string expected = "{\n"
        "  \"format\": \"ZELK_TESSARY_CONFIG_V7\",\n"
        "  \"enabled\": true,\n"
        "  \"mode\": \"AUTONOMOUS_EVOLUTION\",\n"
        "  \"poll_seconds\": 30,\n"
        "  \"max_source_bytes\": 16777216,\n"
        "  \"user_agent\": \"" + c.user_agent + "\",\n"
        "  \"github_token\": \"gh-token\",\n"
        "  \"search_request_delay_ms\": 250,\n"
        "  \"spatial_design_enabled\": true,\n"
        "  \"inference_enabled\": true,\n"
        "  \"inference_model_manifest_sha256\": \"abcdef\",\n"
        "  \"compute_enabled\": true,\n"
        "  \"compute_max_concurrent\": 1,\n"
        "  \"compute_bootstrap_auto\": true,\n"
        "  \"created_at\": \"" + c.created_at + "\",\n"
        "  \"updated_at\": \"" + c.created_at + "\"\n"
        "}\n";
    EXPECT_EQ(config, expected);
    EXPECT_TRUE(c.user_agent.starts_with("ZELK-Tessary/0.3.0D (+http")) << c.user_agent;

    // Counters and switches are written even at 0 or false, whereas empty texts and lists do not
    // appear.
    EXPECT_EQ(node.dir.read("home/state.json"),
              "{\n  \"sequence\": 0,\n  \"running\": false,\n  \"paused\": false,\n  \"sources_captured\": 0,\n"
              "  \"evidence_created\": 0,\n  \"experiments_run\": 0,\n  \"datasets_created\": 0,\n"
              "  \"inference_ready\": false,\n  \"inference_completed_tasks\": 0,\n  \"inference_tokens\": 0,\n"
              "  \"compute_ready\": false,\n  \"compute_completed_tasks\": 0,\n"
              "  \"compute_bootstrap_running\": false\n}\n");
}

// One way to start: the variables and the config file to start with, and what must hold
// afterwards. check is called for the loaded config and again for the one read back, so it may
// only test values that survive saving.
struct LoadCase {
    const char* name;
    const char* configJson;  // null: no config.json
    std::map<std::string, std::string> env;
    std::function<void(const LocalConfig&)> check;
};

// Migration needs a format that is present and not the current one. A file without a format is
// only normalised, which is why the same "research_only" ends as RESEARCH in the first row and as
// AUTONOMOUS_EVOLUTION in the second. Numbers out of range fall back to the default and not to the
// nearest limit: a delay of 10001 becomes 250, not 10000.
TEST(NewApp, MigrationNormalisationLimitsAndEnvironment) {
    const LoadCase cases[] = {
        {"no format: not migrated, still normalised and limited",
         R"({"enabled":false,"mode":"research_only","compute_max_concurrent":9,"poll_seconds":0})", {},
         [](const LocalConfig& c) {
             EXPECT_EQ(c.format, "ZELK_TESSARY_CONFIG_V7");
             EXPECT_FALSE(c.enabled);
             EXPECT_EQ(c.mode, "RESEARCH");
             // 9 is over the limit of 8 and becomes 1, the default.
             EXPECT_EQ(c.compute_max_concurrent, 1);
             // Zero is kept as it is, although a fresh file gets 30.
             EXPECT_EQ(c.poll_seconds, 0);
         }},
        {"older format migrates",
         R"({"format":"ZELK_TESSARY_CONFIG_V6","enabled":false,"compute_bootstrap_auto":false,"mode":"research_only"})", {},
         [](const LocalConfig& c) {
             EXPECT_EQ(c.format, "ZELK_TESSARY_CONFIG_V7");
             // Migration turns this and the bootstrap switch back on, even where the older file
             // had them off.
             EXPECT_TRUE(c.enabled);
             EXPECT_TRUE(c.compute_bootstrap_auto);
             EXPECT_EQ(c.mode, "AUTONOMOUS_EVOLUTION");
         }},
        {"older format with a blank mode", R"({"format":"old","mode":"  "})", {},
         [](const LocalConfig& c) { EXPECT_EQ(c.mode, "AUTONOMOUS_EVOLUTION"); }},
        {"current format, Research_Only", R"({"format":"ZELK_TESSARY_CONFIG_V7","mode":"Research_Only","enabled":false})", {},
         [](const LocalConfig& c) {
             // research_only is recognised in any case. The plain word is not: "research" in lower
             // case, in the next row, ends as the default mode.
             EXPECT_EQ(c.mode, "RESEARCH");
             EXPECT_FALSE(c.enabled);
         }},
        {"current format, lower-case research", R"({"format":"ZELK_TESSARY_CONFIG_V7","mode":"research"})", {},
         [](const LocalConfig& c) { EXPECT_EQ(c.mode, "AUTONOMOUS_EVOLUTION"); }},
        {"delay -5", R"({"search_request_delay_ms":-5})", {},
         [](const LocalConfig& c) { EXPECT_EQ(c.search_request_delay_ms, 250); }},
        {"delay 10001", R"({"search_request_delay_ms":10001})", {},
         [](const LocalConfig& c) { EXPECT_EQ(c.search_request_delay_ms, 250); }},
        {"delay 0", R"({"search_request_delay_ms":0})", {},
         [](const LocalConfig& c) { EXPECT_EQ(c.search_request_delay_ms, 0); }},
        {"delay 10000", R"({"search_request_delay_ms":10000})", {},
         [](const LocalConfig& c) { EXPECT_EQ(c.search_request_delay_ms, 10000); }},
        {"concurrency 0", R"({"compute_max_concurrent":0})", {},
         [](const LocalConfig& c) { EXPECT_EQ(c.compute_max_concurrent, 1); }},
        {"concurrency 8", R"({"compute_max_concurrent":8})", {},
         [](const LocalConfig& c) { EXPECT_EQ(c.compute_max_concurrent, 8); }},
        {"forced switches", R"({"inference_enabled":false,"compute_enabled":false,"spatial_design_enabled":false})", {},
         [](const LocalConfig& c) {
             // These three cannot be turned off in the file; a false is overwritten at the start,
             // and true is what gets saved.
             EXPECT_TRUE(c.inference_enabled);
             EXPECT_TRUE(c.compute_enabled);
             EXPECT_TRUE(c.spatial_design_enabled);
         }},
        {"blank token counts as unset", R"({"github_token":"from-file"})", {{"ZELK_TESSARY_GITHUB_TOKEN", " \t "}},
         [](const LocalConfig& c) { EXPECT_EQ(c.github_token, "from-file"); }},
        {"override wins over the file", R"({"github_token":"from-file","compute_launcher":"a"})",
         {{"ZELK_TESSARY_GITHUB_TOKEN", "env"}, {"ZELK_GROK1_COMPUTE_LAUNCHER", " /opt/launch "},
          {"ZELK_GROK1_COMPUTE_MANIFEST_SHA256", "ABC"}, {"ZELK_GROK1_COMPUTE_RUNTIME_CLASS", "cuda"}},
         [](const LocalConfig& c) {
             // Variables of this kind beat the file and are trimmed. The hash is also lower-cased,
             // but the runtime class is not changed in case.
             EXPECT_EQ(c.github_token, "env");
             EXPECT_EQ(c.compute_launcher, "/opt/launch");
             EXPECT_EQ(c.compute_manifest_sha256, "abc");
             EXPECT_EQ(c.compute_runtime_class, "cuda");
         }},
        {"default-only variable loses to the file, even to an empty value",
         R"({"research_model_url":"http://file","experiment_launcher":""})",
         {{"ZELK_TESSARY_RESEARCH_MODEL_URL", "http://env"}, {"ZELK_TESSARY_EXPERIMENT_LAUNCHER", "env-launcher"},
          {"ZELK_TESSARY_RESEARCH_MODEL_API_KEY", " key "}},
         [](const LocalConfig& c) {
             EXPECT_EQ(c.research_model_url, "http://file");
             // The file has this member, and that it is empty makes no difference: the variable
             // steps in only where the member is missing, as with the key below.
             EXPECT_EQ(c.experiment_launcher, "");
             EXPECT_EQ(c.research_model_api_key, "key");
         }},
        {"created_at is kept from the file", R"({"created_at":"2020-01-01T00:00:00Z"})", {},
         [](const LocalConfig& c) {
             EXPECT_EQ(c.created_at, "2020-01-01T00:00:00Z");
             // The old creation time stays, while the time of the update is set anew on loading.
             EXPECT_NE(c.updated_at, c.created_at);
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        NodeFixture node;
        for (const auto& [k, v] : tc.env) node.vars[k] = v;
        if (tc.configJson) node.dir.write("home/config.json", tc.configJson);
        auto app = startApp(node);
        ASSERT_TRUE(app);
        tc.check(app->config);
        // A second, independent reading of the file: a value corrected only in memory would pass
        // the first check and fail this one.
        LocalConfig saved;
        ASSERT_TRUE(readJSON(node.dir.str("home/config.json"), saved).ok());
        tc.check(saved);  // what was loaded is what was written back
    }
}

TEST(NewApp, StartUpFailures) {
    struct Case {
        const char* name;
        // Gets a fixture that would start and breaks one thing in it, so the error can only come
        // from that.
        std::function<void(NodeFixture&)> arrange;
        std::string message;  // a prefix of the error; "$D" stands for the fixture's folder
    };
    const Case cases[] = {
        {"no companion config", [](NodeFixture& n) { std::filesystem::remove(n.dir.path() / "companion/config.json"); },
         "load Companion config: open "},
        {"malformed companion config", [](NodeFixture& n) { n.writeCompanion("{"); },
         "load Companion config: $D/companion/config.json: unexpected end of JSON input"},
        {"wrongly typed companion config", [](NodeFixture& n) { n.writeCompanion(R"({"server_url":1})"); },
         "load Companion config: $D/companion/config.json: server_url: expected a string"},
        {"empty field", [](NodeFixture& n) {
             n.writeCompanion(R"({"server_url":"http://x","auth_token":"t","node_id":"","node_private_path":"/k"})");
         }, "Companion must be configured before Tessary"},
        {"missing key file", [](NodeFixture& n) { std::filesystem::remove(n.keyPath()); }, "open "},
        {"no PEM block", [](NodeFixture& n) { n.dir.write("companion/node.pem", "not a key"); },
         "$D/companion/node.pem: invalid node private key PEM"},
        {"neither PKCS #8 nor 64 bytes", [](NodeFixture& n) { n.writeKeyPem("PRIVATE KEY", std::string(32, 'x')); },
         "$D/companion/node.pem: unsupported Ed25519 private key"},
        {"64 bytes whose halves do not match",
         [](NodeFixture& n) {
             // The 64 bytes are a seed of 32 followed by the public key of 32. Byte 40 lies in the
             // second half, so flipping one of its bits leaves the seed as it was but makes the
             // public key disagree with it. The length is right, and only a comparison of the
             // halves can find this.
             std::string raw(n.key.begin(), n.key.end());
             raw[40] ^= 1;
             n.writeKeyPem("WHATEVER", raw);
         },
         "$D/companion/node.pem: unsupported Ed25519 private key: "},
        {"malformed config.json", [](NodeFixture& n) { n.dir.write("home/config.json", "{\"mode\":"); },
         "$D/home/config.json: unexpected end of JSON input"},
        {"wrongly typed config.json", [](NodeFixture& n) { n.dir.write("home/config.json", R"({"poll_seconds":"30"})"); },
         "$D/home/config.json: poll_seconds: expected an integer"},
        {"wrongly typed list entry",
         [](NodeFixture& n) { n.dir.write("home/config.json", R"({"additional_allowed_domains":["a.example",7]})"); },
         "$D/home/config.json: additional_allowed_domains[1]: expected a string"},
        {"config.json not an object", [](NodeFixture& n) { n.dir.write("home/config.json", "[]"); },
         "$D/home/config.json: expected an object"},
        {"home cannot be created", [](NodeFixture& n) { n.vars["ZELK_TESSARY_HOME"] = n.keyPath() + "/home"; }, "mkdir "},
    };
    // Most rows damage a file. The last one instead places the home below the key file, where no
    // folder can be made because a parent in the path is not a folder.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        NodeFixture node;
        tc.arrange(node);
        // Read after the arrangement, so it holds the damaged text where there is one; a failed
        // start must not replace that with defaults.
        std::string configBefore = node.dir.read("home/config.json");
        auto app = newApp(node.env());
        ASSERT_FALSE(app.ok());
        std::string message = tc.message;
        // Only the first "$D" is replaced, and no row has more than one. Rows without it begin
        // with the failed operation, such as "open " or "mkdir ".
        if (auto at = message.find("$D"); at != std::string::npos) message.replace(at, 2, node.dir.path().string());
        EXPECT_TRUE(app.error().message().starts_with(message)) << app.error().message();
        EXPECT_EQ(node.dir.read("home/config.json"), configBefore);  // nothing on disk is lost
    }
}

TEST(NewApp, AcceptsRawKeysAndRecoversFromABadState) {
    NodeFixture node;
    // The 64 raw bytes are accepted under any PEM label, so the length decides and not the name.
    node.writeKeyPem("ANY LABEL", std::string(node.key.begin(), node.key.end()));
    // The text breaks off inside "true", so nothing of it can be used. The start goes on with an
    // empty state, and the 41 is given up for 0, in memory as well as on disk. A damaged
    // config.json, by contrast, stops the start.
    node.dir.write("home/state.json", "{\"sequence\": 41, \"running\": tr");
    auto app = startApp(node);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->privateKey, node.key);
    EXPECT_EQ(app->state.sequence, 0u);
    EXPECT_NE(node.dir.read("home/state.json").find("\"sequence\": 0"), std::string::npos);

    NodeFixture typed;
    // This is valid JSON with one value of the wrong type. Only that field falls back to empty,
    // and the log names it, while the fields before and after it are read.
    typed.dir.write("home/state.json", R"({"sequence":12,"last_error":5,"paused":true})");
    // The warning is written during the start, so the capture has to begin before it and end right
    // after.
    testing::internal::CaptureStderr();
    app = startApp(typed);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app);
    EXPECT_NE(log.find("load state: " + typed.dir.str("home/state.json") + ": last_error: expected a string"),
              std::string::npos) << log;
    EXPECT_EQ(app->state.sequence, 12u);  // one wrongly typed field does not lose the rest
    EXPECT_TRUE(app->state.paused);
    EXPECT_EQ(app->state.last_error, "");
}

TEST(NewApp, WorkerErrorsOfTheRunBeforeReadAsSuch) {
    NodeFixture node;
    node.dir.write("home/state.json", R"({"compute_last_error":"launcher gone","compute_last_poll_at":"2026-01-02T03:04:05Z",)"
                                      R"("inference_last_error":"no backend"})");
    // The second round reads the file that the first one left, in which the texts already have
    // their prefix; it must not be put on twice.
    for (int start = 0; start < 2; ++start) {  // marked once, however often the agent starts
        auto app = startApp(node);
        ASSERT_TRUE(app);
        // The time in brackets is that of the last poll from the same file. The inference error
        // has no such time to go with it, so its brackets are left out.
        EXPECT_EQ(app->state.compute_last_error, "before this start (2026-01-02T03:04:05Z): launcher gone");
        EXPECT_EQ(app->state.inference_last_error, "before this start: no backend");
    }
}

// An own variable for the home comes first, then LOCALAPPDATA, then USERPROFILE for the agent
// alone, and at last a relative path. The companion does not look at USERPROFILE, which is why the
// third row gives it plain "ZELK". Paths are trimmed and tidied as text: "/users/me/./x/.."
// becomes "/users/me" although no such folder exists.
TEST(Homes, ResolveFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string agent, companion;
    };
    const Case cases[] = {
        {{{"ZELK_TESSARY_HOME", "  /srv/tess  "}, {"ZELK_COMPANION_HOME", " /srv/comp "}}, "/srv/tess", "/srv/comp"},
        {{{"LOCALAPPDATA", "/data/local/"}, {"USERPROFILE", "/users/me"}}, "/data/local/ZELK/Tessary", "/data/local/ZELK"},
        {{{"USERPROFILE", "/users/me/./x/.."}}, "/users/me/ZELK/Tessary", "ZELK"},
        {{}, "ZELK/Tessary", "ZELK"},
    };
    for (const auto& tc : cases) {
        // Names that a row does not list read as empty, so variables of the machine running the
        // tests have no influence.
        Environment env = [&](const std::string& n) { return tc.env.count(n) ? tc.env.at(n) : std::string(); };
        EXPECT_EQ(defaultHome(env), tc.agent);
        EXPECT_EQ(companionHome(env), tc.companion);
    }
}

TEST(Helpers, NowAndShaHex) {
    // Repeated because the fraction of a second changes from call to call, and with it the length
    // of the text.
    for (int i = 0; i < 20; ++i) {
        std::string t = now();
        // The shortest form, such as 2026-01-02T03:04:05Z, has 20 characters, and the cuts below
        // rely on at least that many.
        ASSERT_GE(t.size(), 20u);
        EXPECT_TRUE(test::matchesDigitPattern(t.substr(0, 19), "9999-99-99T99:99:99")) << t;
        EXPECT_TRUE(t.ends_with("Z")) << t;
        // Leaves what stands between the seconds and the Z. A text ending in "05.123Z" has 24
        // characters, so 24 - 20 = 4 are taken: ".123".
        std::string fraction = t.substr(19, t.size() - 20);
        if (!fraction.empty()) {
            // A dot and one to nine digits, so down to nanoseconds, with no zero at the end. A
            // whole second has no fraction at all, not even the dot.
            EXPECT_TRUE(fraction.size() >= 2 && fraction.size() <= 10 && fraction[0] == '.' && fraction.back() != '0') << t;
            EXPECT_TRUE(test::matchesDigitPattern(fraction.substr(1), std::string(fraction.size() - 1, '9'))) << t;
        }
    }
    EXPECT_EQ(shaHex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A known SHA-256 value, which also fixes the output as lower-case hex.
    EXPECT_EQ(shaHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// An override loses its blanks and its final slash, so paths can be appended to it directly. A
// blank one counts as unset and leaves the default in place.
TEST(Endpoints, DefaultsAndOverrides) {
    std::map<std::string, std::string> vars{{"ZELK_TESSARY_ENDPOINT_GITHUB", " http://127.0.0.1:5/gh/ "},
                                            {"ZELK_TESSARY_ENDPOINT_DOI", "  "},
                                            {"ZELK_TESSARY_ENDPOINT_INFERENCE_PROBES", "http://a/v1, ,http://b/v1"}};
    auto e = endpointsFrom([&](const std::string& n) { return vars.count(n) ? vars.at(n) : std::string(); });
    EXPECT_EQ(e.github, "http://127.0.0.1:5/gh");
    EXPECT_EQ(e.doi, "https://doi.org");
    EXPECT_EQ(e.braveWeb, "https://api.search.brave.com");
    // The list is split at commas and its blank entry is dropped, so three pieces give two
    // addresses. They replace the defaults and are not added to them.
    EXPECT_EQ(e.inferenceProbes, (std::vector<std::string>{"http://a/v1", "http://b/v1"}));
    // With nothing set, the three built-in addresses are used.
    EXPECT_EQ(endpointsFrom([](const std::string&) { return std::string(); }).inferenceProbes.size(), 3u);
}

}  // namespace
}  // namespace tessary
