/*
 * Checks how the agent's local HTTP interface routes, guards and answers requests, mostly by
 * handing request values straight to serveHTTP without a socket and then looking into the app for
 * what changed. The status tests depend on a body cached in the app, which is renewed after a
 * change made under an exclusive hold of app.mu. Another test holds serveWithoutBlocking to the
 * same answers as serveHTTP. The final test puts a real server in front of the app, floods it with
 * manual cycles and compares threads and memory before and after.
 */
#include "api/serve.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/text.h"
#include "json/parse.h"
#include "support/fake_server.h"
#include "support/node_fixture.h"
#include "support/served.h"

namespace tessary {
namespace {

using test::NodeFixture;

// A fresh app with its own node directory, so that changes made through one instance cannot leak
// into the next test or case.
struct Api {
    explicit Api(const std::string& controlPlane = "http://127.0.0.1:9") : node(controlPlane) {
        auto created = newApp(node.env());
        EXPECT_TRUE(created.ok());
        app = std::move(*created);
    }
    // Handles the request on the calling thread, so its effects on app are visible on return. The
    // default Host and peer are loopback, which satisfies the guard even for changes; extra
    // headers are added after Host and do not replace it.
    ServerResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                        HttpHeaders extra = {}, const std::string& peer = "127.0.0.1") {
        ServerRequest request;
        request.method = method;
        request.target = target;
        request.headers = {{"Host", "127.0.0.1:8793"}};
        for (auto& h : extra) request.headers.push_back(h);
        request.body = body;
        request.remoteAddr = peer;
        ServerResponse response;
        serveHTTP(*app, request, response);
        return response;
    }
    NodeFixture node;  // by default the control plane at port 9 refuses every call
    // Declared after node, so it is destroyed first, while the directory and keys it was created
    // from still exist.
    std::unique_ptr<App> app;
};

// Compares names with their exact letter case and returns the first match. A missing header and an
// empty one both give an empty string.
std::string header(const ServerResponse& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

// No answer may be shown in a frame of another page.
void expectFrameProtection(const ServerResponse& r) {
    EXPECT_EQ(header(r, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header(r, "Content-Security-Policy"), "frame-ancestors 'none'");
}

TEST(Routes, MethodsPathsAndTheNotFoundRule) {
    Api api;
    api.app->state.paused = true;  // so a manual cycle does nothing
    api.app->state.compute_bootstrap_running = true;  // and a bootstrap run is going on
    // Holding this mutex together with the flag above makes the bootstrap start answer 409 in
    // place of launching anything.
    std::lock_guard bootstrapRun(api.app->bootstrapMu);
    struct Case { const char* method; const char* target; int status; const char* kind; };
    // The page and the status document answer to any method and ignore the query, while actions
    // need their exact method. Paths are compared byte for byte: a trailing slash, an escaped
    // letter such as %73 or capitals lead to 404, and a wrong method on an action is also 404, not
    // 405.
    const Case cases[] = {
        {"GET", "/", 200, "page"},
        {"POST", "/", 200, "page"},
        {"GET", "/?x=1", 200, "page"},
        {"GET", "/api/status", 200, "status"},
        {"DELETE", "/api/status", 200, "status"},
        {"GET", "/api/status?verbose=1", 200, "status"},
        {"GET", "/api/status/", 404, "none"},
        {"GET", "/api/%73tatus", 404, "none"},
        {"GET", "/API/STATUS", 404, "none"},
        {"GET", "/api/start", 404, "none"},
        {"post", "/api/start", 404, "none"},
        {"FOO", "/api/status", 200, "status"},
        {"FOO", "/api/pause", 404, "none"},
        {"POST", "/api/run-once", 202, "ok"},
        {"GET", "/api/config", 404, "none"},
        {"POST", "/api/config", 404, "none"},
        {"POST", "/api/compute/bootstrap/start", 409, "error"},
        {"GET", "/nothing", 404, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = api.call(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        std::string kind = c.kind;
        if (kind == "none") {
            EXPECT_EQ(r.body, "404 page not found\n");
            EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
        } else if (kind == "page") {
            EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(r.body.find("<title>ZELK Tessary</title>"), std::string::npos);
        } else {
            EXPECT_EQ(header(r, "Content-Type"), "application/json");
            EXPECT_TRUE(r.body.ends_with("}\n"));
            auto doc = json::parse(r.body);
            // Stops the test here on a parse error, because doc is dereferenced below.
            ASSERT_TRUE(doc.ok());
            if (kind == "status") {
                EXPECT_TRUE(doc->find("state"));
            }
            if (kind == "ok") {
                EXPECT_EQ(r.body, "{\"ok\":true}\n");
            }
            if (kind == "error") {
                EXPECT_TRUE(doc->find("error")->isString());
            }
        }
        // Without this header a browser keeps pages of other origins from reading the answer. The
        // name is lower-cased first because header names ignore case.
        for (auto& [name, value] : r.headers) EXPECT_NE(toLowerASCII(name), "access-control-allow-origin");
        expectFrameProtection(r);
    }
}

TEST(Status, MasksSecretsAndKeepsKeyOrder) {
    Api api;
    // Both values contain the word secret, so one search of the whole body below covers them.
    api.app->config.github_token = "ghp_secret";
    api.app->config.inference_backend_api_key = "sk-secret";
    api.app->config.openalex_mailto = "me@example.org";
    auto r = api.call("GET", "/api/status");
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    EXPECT_EQ(r.body.find("token-1"), std::string::npos) << "the companion's token never appears";
    auto doc = *json::parse(r.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.asObject()) keys.push_back(k);
    // The keys come in the order they were written, which is alphabetical; readers of the raw text
    // may rely on it.
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "home", "node_id", "ok", "server_url", "state", "version"}));
    const auto& config = *doc.find("config");
    EXPECT_EQ(config.find("github_token")->asString(), "CONFIGURED");
    EXPECT_EQ(config.find("inference_backend_api_key")->asString(), "CONFIGURED");
    // An unset secret is left out entirely, which lets a client tell it from a configured one
    // without seeing either.
    EXPECT_EQ(config.find("brave_search_api_key"), nullptr);
    EXPECT_EQ(config.find("openalex_mailto")->asString(), "me@example.org");
    EXPECT_EQ(doc.find("node_id")->asString(), "node-1");
    EXPECT_EQ(api.app->config.github_token, "ghp_secret") << "masking works on a copy";
}

std::string statusBodyOf(Api& api) {
    auto r = api.call("GET", "/api/status");
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
    EXPECT_EQ(r.status, 200);
    return r.body;
}

// The status document is written once and reused until config or state change, which they do
// only under an exclusive hold of app.mu.
TEST(Status, ReusedUntilTheStateChanges) {
    Api api;
    const std::string first = statusBodyOf(api);
    // The address of the cached string identifies it. Equal text alone would not show reuse,
    // because a document written again from the same state has the same text.
    const std::string* kept = api.app->statusCache.body.get();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(statusBodyOf(api), first);
    EXPECT_EQ(api.app->statusCache.body.get(), kept) << "the same bytes, not written again";
    // The body comes back even for HEAD, as serveHTTP is called here without an HTTP server around
    // it.
    EXPECT_EQ(api.call("HEAD", "/api/status?x=1").body, first) << "every method and query reads the same document";
    EXPECT_EQ(api.app->statusCache.body.get(), kept);

    // A change behind the lock's back goes unseen: the proof that the body is kept.
    api.app->config.inference_model = "unseen";
    EXPECT_EQ(statusBodyOf(api), first);

    struct Case {
        const char* name;
        std::function<void(App&)> change;
        std::function<void(const json::Value&)> check;
    };
    // These run in order on one app, and every change has to alter the document compared with the
    // case before it, or the inequality check below fails. Two of them go through the API, which
    // must take the lock by itself.
    const Case cases[] = {
        {"config under the lock",
         [](App& app) {
             std::unique_lock lock(app.mu);
             app.config.inference_model = "m1";
         },
         [](const json::Value& doc) {
             EXPECT_EQ(doc.find("config")->find("inference_model")->asString(), "m1");
         }},
        {"state under the lock",
         [](App& app) {
             std::unique_lock lock(app.mu);
             // The byte FF is not valid UTF-8, so it has to arrive as the replacement character,
             // bytes EF BF BD. The markup characters must survive writing and parsing unchanged.
             app.state.inference_last_error = "a <b> & \xFF";
         },
         [](const json::Value& doc) {
             EXPECT_EQ(doc.find("state")->find("inference_last_error")->asString(), "a <b> & \xEF\xBF\xBD");
         }},
        {"a sequence number handed out",
         [](App& app) { ASSERT_TRUE(app.nextSequence().ok()); },
         [](const json::Value& doc) { EXPECT_NE(doc.find("state")->find("sequence"), nullptr); }},
        {"a configuration change through the API",
         [&api](App&) { EXPECT_EQ(api.call("PATCH", "/api/config", R"({"inference_model":"m2"})").status, 200); },
         [](const json::Value& doc) {
             EXPECT_EQ(doc.find("config")->find("inference_model")->asString(), "m2");
         }},
        {"a pause through the API",
         [&api](App&) { EXPECT_EQ(api.call("POST", "/api/pause").status, 200); },
         [](const json::Value& doc) { EXPECT_TRUE(doc.find("state")->find("paused")->asBool()); }},
        {"a secret set, shown masked",
         [](App& app) {
             std::unique_lock lock(app.mu);
             app.config.github_token = "ghp_secret";
         },
         [](const json::Value& doc) {
             EXPECT_EQ(doc.find("config")->find("github_token")->asString(), "CONFIGURED");
         }},
    };
    // Still the kept body, without the unseen model; the first case then replaces that model under
    // the lock.
    std::string before = statusBodyOf(api);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(*api.app);
        const std::string after = statusBodyOf(api);
        // Checked before the content, so a stale cached body shows up as such and not as a wrong
        // field.
        EXPECT_NE(after, before);
        EXPECT_EQ(after.find("secret"), std::string::npos);
        auto doc = json::parse(after);
        ASSERT_TRUE(doc.ok()) << after;
        c.check(*doc);
        // Taken again in every round, since the change has replaced the cached body.
        const std::string* kept = api.app->statusCache.body.get();
        EXPECT_EQ(statusBodyOf(api), after);
        EXPECT_EQ(api.app->statusCache.body.get(), kept) << "kept again until the next change";
        before = after;
    }
}

// Readers on many threads while a writer changes the state: every answer is a whole document, and
// once the writer is done every reader sees its last change.
TEST(Status, ConcurrentReadersSeeTheLastChange) {
    Api api;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // Each reader parses whole answers, so a body torn by a concurrent change would fail to parse.
    // A failed ASSERT inside the lambda ends that reader and not the test.
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done) {
                auto doc = json::parse(statusBodyOf(api));
                ASSERT_TRUE(doc.ok());
                ASSERT_NE(doc->find("state"), nullptr);
            }
        });
    for (int i = 1; i <= 200; ++i) {
        // Locked anew for each value, which lets readers in between the 200 changes and makes the
        // cached body outdated again and again.
        std::unique_lock lock(api.app->mu);
        api.app->state.inference_completed_tasks = i;
    }
    // Set after the last write. The document checked at the end is requested after the join, so it
    // has to show 200 and not a body some reader cached earlier.
    done = true;
    for (auto& r : readers) r.join();
    auto doc = json::parse(statusBodyOf(api));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->find("state")->find("inference_completed_tasks")->numberText(), "200");
}

// What may be answered on the HTTP server's I/O thread is answered exactly as serveHTTP answers
// it; the actions are declined and left untouched.
TEST(Routes, AnsweredWithoutBlockingAsServeHTTPAnswers) {
    Api api;
    struct Case { const char* method; const char* target; const char* host; bool quick; };
    // Whatever ends in a page, a status document or a refusal is quick, even POST /api/pause when
    // its Host is foreign, because no action runs. An action with the right method and an accepted
    // Host is declined and left to serveHTTP.
    const Case cases[] = {
        {"GET", "/", "127.0.0.1:8793", true},
        {"POST", "/?x", "127.0.0.1:8793", true},
        {"GET", "/api/status", "127.0.0.1:8793", true},
        {"DELETE", "/api/status?verbose=1", "127.0.0.1:8793", true},
        {"GET", "/api/status/", "127.0.0.1:8793", true},
        {"GET", "/api/start", "127.0.0.1:8793", true},
        {"post", "/api/start", "127.0.0.1:8793", true},
        {"PATCH", "/api/status", "127.0.0.1:8793", true},
        {"GET", "/api/config", "127.0.0.1:8793", true},
        {"GET", "/api/status", "evil.example", true},
        {"POST", "/api/pause", "evil.example", true},
        {"GET", "http://127.0.0.1:8793/api/status", "127.0.0.1:8793", true},
        {"POST", "/api/start", "127.0.0.1:8793", false},
        {"POST", "/api/pause", "127.0.0.1:8793", false},
        {"POST", "/api/run-once", "127.0.0.1:8793", false},
        {"POST", "/api/compute/bootstrap/start", "127.0.0.1:8793", false},
        {"PATCH", "/api/config?x=1", "127.0.0.1:8793", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " Host " + c.host);
        ServerRequest request;
        request.method = c.method;
        request.target = c.target;
        request.headers = {{"Host", c.host}};
        request.body = "{}";
        request.remoteAddr = "127.0.0.1";
        ServerResponse quick;
        // A marker with two uses: a declined request must leave it in place, and an answered one
        // must have dropped it to equal the full answer's headers.
        quick.headers = {{"X-Untouched", "1"}};
        ASSERT_EQ(serveWithoutBlocking(*api.app, request, quick), c.quick);
        if (!c.quick) {
            EXPECT_EQ(quick.headers, (HttpHeaders{{"X-Untouched", "1"}}));
            EXPECT_EQ(quick.body, "");
            continue;
        }
        // Starts from an empty response and the same request, so any difference comes from the two
        // functions.
        ServerResponse full;
        serveHTTP(*api.app, request, full);
        EXPECT_EQ(quick.status, full.status);
        EXPECT_EQ(quick.headers, full.headers);
        EXPECT_EQ(quick.body, full.body);
    }
}

TEST(ConfigChange, Cases) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;
        std::function<void(const LocalConfig&)> check;
    };
    // A change is applied as a whole or not at all: a valid inference_model beside an invalid mode
    // is not stored. Text is trimmed, so blanks alone clear a key, while null leaves a setting as
    // it is. CONFIGURED is the mask the status document shows, so a client that sends it back must
    // not overwrite the real key. The limits are tested on both sides: concurrency 8 passes and 0
    // and 9 fail, 4096 bytes pass and 4097 fail.
    const Case cases[] = {
        {"empty object", "{}", 200, "", [](const LocalConfig& c) { EXPECT_EQ(c.mode, "AUTONOMOUS_EVOLUTION"); }},
        {"research_only with blanks", R"({"mode":"  research_only "})", 200, "",
         [](const LocalConfig& c) { EXPECT_EQ(c.mode, "RESEARCH"); }},
        {"research in small letters", R"({"mode":"research"})", 200, "",
         [](const LocalConfig& c) { EXPECT_EQ(c.mode, "RESEARCH"); }},
        {"unknown mode", R"({"mode":"turbo","inference_model":"m"})", 400, "invalid mode",
         [](const LocalConfig& c) { EXPECT_EQ(c.inference_model, ""); }},
        {"concurrency 0 refuses the whole change", R"({"inference_model":"m","compute_max_concurrent":0})", 400,
         "compute_max_concurrent must be 1..8", [](const LocalConfig& c) { EXPECT_EQ(c.inference_model, ""); }},
        {"concurrency 9", R"({"compute_max_concurrent":9})", 400, "compute_max_concurrent must be 1..8",
         [](const LocalConfig& c) { EXPECT_EQ(c.compute_max_concurrent, 1); }},
        {"concurrency 8", R"({"compute_max_concurrent":8})", 200, "",
         [](const LocalConfig& c) { EXPECT_EQ(c.compute_max_concurrent, 8); }},
        {"concurrency as a string", R"({"compute_max_concurrent":"8"})", 400,
         "json: cannot read string into field compute_max_concurrent of type integer",
         [](const LocalConfig& c) { EXPECT_EQ(c.compute_max_concurrent, 1); }},
        {"key CONFIGURED keeps the key", R"({"inference_backend_api_key":"CONFIGURED"})", 200, "",
         [](const LocalConfig& c) { EXPECT_EQ(c.inference_backend_api_key, "stored-key"); }},
        {"empty key clears it", R"({"inference_backend_api_key":""})", 200, "",
         [](const LocalConfig& c) { EXPECT_EQ(c.inference_backend_api_key, ""); }},
        {"blank key clears it", R"({"inference_backend_api_key":"   "})", 200, "",
         [](const LocalConfig& c) { EXPECT_EQ(c.inference_backend_api_key, ""); }},
        {"null leaves a setting", R"({"inference_backend_api_key":null,"mode":null})", 200, "",
         [](const LocalConfig& c) { EXPECT_EQ(c.inference_backend_api_key, "stored-key"); }},
        {"runtime class", R"({"compute_runtime_class":"  cuda_grok1_shard "})", 200, "",
         [](const LocalConfig& c) { EXPECT_EQ(c.compute_runtime_class, "CUDA_GROK1_SHARD"); }},
        {"trimmed and lower-cased", R"({"INFERENCE_MODEL":" m ","compute_manifest_sha256":" ABC ","inference_enabled":false})",
         200, "", [](const LocalConfig& c) {
             // The key was sent in capitals, so setting names match regardless of case; the hash
             // is both trimmed and lower-cased.
             EXPECT_EQ(c.inference_model, "m");
             EXPECT_EQ(c.compute_manifest_sha256, "abc");
             EXPECT_FALSE(c.inference_enabled);
         }},
        {"settings outside the list stay", R"({"poll_seconds":1,"research_model_url":"http://x"})", 200, "",
         [](const LocalConfig& c) {
             // Such settings are ignored without an error: the answer is 200, yet the interval
             // keeps its 30 and the URL stays empty.
             EXPECT_EQ(c.poll_seconds, 30);
             EXPECT_EQ(c.research_model_url, "");
         }},
        {"a text setting of 4 KiB", R"({"inference_adapter_id":")" + std::string(4096, 'a') + R"("})", 200, "",
         [](const LocalConfig& c) { EXPECT_EQ(c.inference_adapter_id.size(), 4096u); }},
        {"a text setting over 4 KiB refuses the whole change",
         R"({"inference_model":"m","inference_adapter_id":")" + std::string(4097, 'a') + R"("})", 400,
         "inference_adapter_id is longer than 4096 bytes", [](const LocalConfig& c) {
             // The short model comes first in the body and would be valid alone, but the oversized
             // adapter id still keeps it out.
             EXPECT_EQ(c.inference_model, "");
             EXPECT_EQ(c.inference_adapter_id, "");
         }},
        {"an oversized key is refused too", R"({"inference_backend_api_key":")" + std::string(5000, 'k') + R"("})",
         400, "inference_backend_api_key is longer than 4096 bytes",
         [](const LocalConfig& c) { EXPECT_EQ(c.inference_backend_api_key, "stored-key"); }},
        {"empty body", "", 400, "EOF", nullptr},
        {"malformed", "{\"mode\":", 400, "unexpected end of JSON input", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new app per case, so an accepted change cannot hide a missing one later.
        Api api;
        api.app->config.inference_backend_api_key = "stored-key";
        // A marker that shows whether the time of change was touched: an accepted change replaces
        // it even when the object is empty, a refused one leaves it.
        api.app->config.updated_at = "before";
        auto r = api.call("PATCH", "/api/config", c.body);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, "{\"ok\":true}\n");
            EXPECT_NE(api.app->config.updated_at, "before");
        } else {
            EXPECT_EQ(json::parse(r.body)->find("error")->asString(), c.error);
            EXPECT_EQ(api.app->config.updated_at, "before") << "a refused change changes nothing";
        }
        // The cases with an empty or malformed body carry no check, and calling an empty
        // std::function would throw.
        if (c.check) c.check(api.app->config);
    }
}

TEST(ConfigChange, AValueCutAtTheBodyLimitIsUnfinished) {
    Api api;
    // The value alone fills 1 MiB; with 20 bytes before it and 2 after, the body is 22 bytes
    // longer. Cut at 1 MiB, it would lack the closing quote and brace, and the shortened value
    // must not be stored.
    std::string body = R"({"inference_model":")" + std::string(1 << 20, 'm') + R"("})";
    auto r = api.call("PATCH", "/api/config", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(api.app->config.inference_model, "");
}

TEST(Guard, RefusesForeignPagesAndHosts) {
    struct Case {
        const char* name;
        const char* method;
        std::string target, host, origin, peer;
        int status;
    };
    const Case cases[] = {
        {"loopback literal", "GET", "/api/status", "127.0.0.1:8793", "", "127.0.0.1", 200},
        {"localhost", "GET", "/api/status", "localhost:8793", "", "127.0.0.1", 200},
        {"IPv6 literal", "GET", "/api/status", "[::1]:8793", "", "::1", 200},
        {"LAN literal, read only", "GET", "/api/status", "192.168.1.20:8793", "", "192.168.1.7", 200},
        {"foreign host", "GET", "/api/status", "evil.example", "", "127.0.0.1", 403},
        {"rebinding look-alike", "GET", "/", "localhost.evil.example:8793", "", "127.0.0.1", 403},
        {"no host", "GET", "/api/status", "", "", "127.0.0.1", 403},
        {"bad literal", "GET", "/api/status", "127.0.0.256", "", "127.0.0.1", 403},
        {"port not digits", "GET", "/api/status", "127.0.0.1:evil.example", "", "127.0.0.1", 403},
        {"IPv6 port not digits", "GET", "/api/status", "[::1]:80x", "", "::1", 403},
        {"IPv6 name in brackets", "GET", "/api/status", "[evil.example]:80", "", "::1", 403},
        {"empty port", "GET", "/api/status", "localhost:", "", "127.0.0.1", 200},
        {"unknown method, valid host", "PROPFIND", "/api/status", "localhost:8793", "", "127.0.0.1", 200},
        {"unknown method elsewhere", "PROPFIND", "/api/pause", "localhost:8793", "", "127.0.0.1", 404},
        {"absolute-form target", "GET", "http://127.0.0.1:8793/api/status", "127.0.0.1:8793", "", "127.0.0.1", 403},
        {"foreign origin on POST", "POST", "/api/pause", "127.0.0.1:8793", "http://evil.example", "127.0.0.1", 403},
        {"foreign origin on PATCH", "PATCH", "/api/config", "127.0.0.1:8793", "https://127.0.0.1:8793", "127.0.0.1", 403},
        {"null origin", "POST", "/api/pause", "127.0.0.1:8793", "null", "127.0.0.1", 403},
        {"own origin", "PATCH", "/api/config", "127.0.0.1:8793", "http://127.0.0.1:8793", "127.0.0.1", 200},
        {"missing origin", "PATCH", "/api/config", "localhost:8793", "", "127.0.0.1", 200},
        {"change from another machine", "PATCH", "/api/config", "192.168.1.20:8793", "", "192.168.1.7", 403},
        {"foreign origin may read", "GET", "/api/status", "127.0.0.1:8793", "http://evil.example", "127.0.0.1", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Api api;
        // Built by hand because Api::call always adds a Host, and an empty host or origin here
        // means that the header is absent.
        ServerRequest request;
        request.method = c.method;
        request.target = c.target;
        if (!c.host.empty()) request.headers.emplace_back("Host", c.host);
        if (!c.origin.empty()) request.headers.emplace_back("Origin", c.origin);
        // An empty object is a valid change, so an accepted PATCH answers 200 and a refusal can
        // come only from the guard.
        request.body = "{}";
        request.remoteAddr = c.peer;
        ServerResponse response;
        serveHTTP(*api.app, request, response);
        EXPECT_EQ(response.status, c.status) << response.body;
        expectFrameProtection(response);
        if (c.status == 403) {
            // A refused pause must not have taken effect before the 403 was sent.
            EXPECT_FALSE(api.app->state.paused);
        }
    }
}

}  // namespace
}  // namespace tessary

#if defined(__SANITIZE_ADDRESS__)
// Declared just for builds with the sanitizer, as other builds have no such function to link
// against.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // AddressSanitizer's runtime
#endif

namespace tessary {
namespace {

// A number from /proc/self/status: "Threads", or a size in kB such as "VmRSS" and "VmSize".
long selfStatus(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

// Heap bytes in use, in kB. AddressSanitizer keeps freed memory in quarantine (up to 256 MB), so
// under it resident memory grows with any churn; the heap in use does not.
long liveHeapKB() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    // mallinfo2 counts in size_t, where the older mallinfo has int fields that wrap on large
    // heaps.
    return static_cast<long>(mallinfo2().uordblks / 1024);
#endif
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long quarantineKB = 256 * 1024;
#else
constexpr long quarantineKB = 0;
#endif

// Sends count copies of request on conn, pipelined in batches, and waits for every answer.
void sendMany(test::RawConnection& conn, const std::string& request, int count, const std::string& answer) {
    constexpr int batch = 100;
    for (int sent = 0; sent < count; sent += batch) {
        std::string bytes;
        for (int i = 0; i < batch; ++i) bytes += request;
        ASSERT_TRUE(conn.send(bytes));
        std::string received;
        std::size_t answers = 0;
        while (answers < batch) {
            std::string more = conn.receive(std::chrono::milliseconds(20));
            // An empty read by itself means that nothing arrived within 20 ms; it is a failure
            // only once the peer has closed.
            ASSERT_FALSE(more.empty() && conn.closedByPeer()) << "connection closed";
            received += more;
            // Counted again from the start of the batch each time, because the text searched for
            // can be split between two reads and would be missed if each read were searched alone.
            answers = 0;
            for (auto at = received.find(answer); at != std::string::npos; at = received.find(answer, at + 1)) ++answers;
        }
    }
}

// A burst of manual cycles: one runs at a time, the others are answered without a thread, so
// the process neither grows threads nor memory, and a pause is answered in between.
TEST(RunOnce, RapidRequestsRunOneCycleAtATime) {
    std::atomic<int> inFlight{0}, mostInFlight{0}, cycles{0};
    // Counts how many polls overlap. Other paths, the heartbeat among them, return at once and are
    // not counted.
    test::FakeServer controlPlane([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path != "/api/v1/tessary/projects/poll") return;
        int now = ++inFlight;
        // Raises the maximum without a lock. If another thread changed it first, the failed
        // exchange reloads most and the loop tries again, ending once now is no longer larger.
        for (int most = mostInFlight; now > most && !mostInFlight.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a cycle takes a while
        ++cycles;
        // Lowered before the handler returns and the answer goes out, so a following cycle cannot
        // overlap with this one in the count.
        --inFlight;
        res.set_content(R"({"projects":[]})", "application/json");
    });
    Api api(controlPlane.url());
    // Declared after api, so the server is gone before the app its handler uses.
    test::Served served([&](const ServerRequest& request, ServerResponse& response) {
        serveHTTP(*api.app, request, response);
    });
    const std::string runOnce = "POST /api/run-once HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    test::RawConnection conn(served.port());
    // A warm-up of 100 requests, so that threads and buffers made on first use are already part of
    // the figures taken next.
    sendMany(conn, runOnce, 100, "HTTP/1.1 202");
    const long threads = selfStatus("Threads"), rss = selfStatus("VmRSS"), size = selfStatus("VmSize");
    const long heap = liveHeapKB();

    std::chrono::steady_clock::duration pauseTook{};
    // The pause uses its own connection, as conn is filled with pipelined requests. The half
    // second of delay is meant to place it inside the burst.
    std::thread pauser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto start = std::chrono::steady_clock::now();
        std::string answer = test::rawExchange(
            served.port(), "POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
            std::chrono::seconds(30));
        pauseTook = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(test::statusOf(answer), 200) << answer;
    });
    sendMany(conn, runOnce, 10000, "HTTP/1.1 202");
    // pauseTook is a plain variable written by that thread, so it may be read only after the join.
    pauser.join();

    std::cout << "threads " << threads << " -> " << selfStatus("Threads") << ", VmRSS " << rss << " -> "
              << selfStatus("VmRSS") << " kB, heap in use " << heap << " -> " << liveHeapKB() << " kB, VmSize " << size << " -> " << selfStatus("VmSize") << " kB, "
              << cycles << " cycles, pause answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(pauseTook).count() << " ms\n";
    // The first count may have been taken between two cycles, hence one thread more is allowed.
    EXPECT_LE(selfStatus("Threads"), threads + 1) << "at most the cycle in progress";
    // Spread over 10,000 requests, 8 MB is about 840 bytes each, so keeping even a small object
    // per request would show.
    EXPECT_LT(liveHeapKB(), heap + 8 * 1024);
    // Resident memory is a coarser measure and gets 32 MB, or 288 MB under the sanitizer with its
    // quarantine added.
    EXPECT_LT(selfStatus("VmRSS"), rss + quarantineKB + 32 * 1024);
    // Address space shows stacks that were reserved but hardly touched. At the usual 8 MB per
    // stack, 1 GB is reached by 128 of them, far fewer than the requests sent.
    EXPECT_LT(selfStatus("VmSize"), size + 1024 * 1024) << "finished threads keep no stacks";
    EXPECT_EQ(mostInFlight.load(), 1);
    // No exact number is expected, because requests that arrive during a cycle get their 202
    // without starting another.
    EXPECT_GE(cycles.load(), 1);
    // The run-once requests that follow the pause must not lift it.
    EXPECT_TRUE(api.app->state.paused);
}

}  // namespace
}  // namespace tessary
