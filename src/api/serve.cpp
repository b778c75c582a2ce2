/*
 * Answers the local HTTP interface: the page, the status document and the actions that start,
 * pause, run or configure the agent. A request passes the guard, then the routes that need no
 * waiting, and what is left goes on to the actions. Both entry points share that first stage, so a
 * request declined by serveWithoutBlocking can be given to serveHTTP from the start. Status bodies
 * are cached in the App under the generation of the lock over config and state.
 */
#include "api/serve.h"

#include "agent/lifecycle.h"
#include "api/config_change.h"
#include "api/status_page.h"
#include "compute/bootstrap.h"
#include "core/local_access.h"
#include "core/text.h"
#include "json/record.h"
#include "platform/log.h"

namespace tessary {
namespace {

// Must stay equal to the literal that applyConfigChange skips, or a client returning the shown
// value would overwrite the real key.
constexpr const char* configured = "CONFIGURED";

void notFound(ServerResponse& response) {
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    response.body = "404 page not found\n";
}

void refuse(ServerResponse& response, const std::string& reason) {
    jsonOut(response, 403, json::Value::fromMap({{"error", reason}}));
}

json::Value okAnswer() { return json::Value::fromMap({{"ok", true}}); }
json::Value errorAnswer(const std::string& message) { return json::Value::fromMap({{"error", message}}); }

// Other methods skip the guard's stricter checks, which holds only while the actions are reached
// by POST or PATCH alone.
bool changesState(const std::string& method) { return method == "POST" || method == "PATCH"; }

// Takes config by value because the secrets are masked in place. An empty secret stays empty, so a
// reader can tell unset from set.
json::Value statusDocument(const App& app, LocalConfig config, const LocalState& state) {
    for (std::string* secret : {&config.research_model_api_key, &config.brave_search_api_key, &config.github_token,
                                &config.inference_backend_api_key})
        if (!secret->empty()) *secret = configured;
    return json::Value::fromMap({
        {"ok", true},
        {"version", versionText},
        {"node_id", app.companion.node_id},
        {"server_url", app.companion.server_url},
        {"config", *json::toValue(config)},
        {"state", *json::toValue(state)},
        {"home", app.home},
    });
}

// The status document as jsonOut writes it. Built once per generation of app.mu: config and
// state change only under an exclusive hold of it, and the rest of the document never changes.
std::shared_ptr<const std::string> statusBody(App& app) {
    App::StatusCache& cache = app.statusCache;
    {
        std::lock_guard lock(cache.mu);
        if (cache.body && cache.generation == app.mu.generation()) return cache.body;
    }
    LocalConfig config;
    LocalState state;
    std::uint64_t generation;
    {
        // The generation and both copies are taken under one shared hold, so the number belongs to
        // exactly this content. The document is then built from the copies after the lock is
        // released, and a slow build does not hold up writers.
        std::shared_lock lock(app.mu);
        generation = app.mu.generation();
        config = app.config;
        state = app.state;
    }
    auto body = std::make_shared<const std::string>(json::write(statusDocument(app, std::move(config), state)) + "\n");
    std::lock_guard lock(cache.mu);
    // Two requests may build at once: if this one copied generation 4 and another has already
    // stored 6, 6 <= 4 is false and the newer body stays. This caller still gets its own build.
    if (!cache.body || cache.generation <= generation) {  // a slower build of an older state never wins
        cache.generation = generation;
        cache.body = body;
    }
    return body;
}

void statusOut(App& app, ServerResponse& response) {
    response.status = 200;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = *statusBody(app);
}

void changeConfig(App& app, const ServerRequest& request, ServerResponse& response) {
    auto change = decodeConfigChange(request.body);
    if (!change.ok()) return jsonOut(response, 400, errorAnswer(change.error().message()));
    if (auto s = applyConfigChange(app, *change); !s.ok()) return jsonOut(response, 400, errorAnswer(s.error().message()));
    jsonOut(response, 200, okAnswer());
}

// At most one manual cycle runs at a time: a request while one runs is answered like any
// other but starts nothing, since the cycle in progress does the same work.
Status runOnceInBackground(App& app) {
    // exchange sets the flag and returns its old value in one step, so of two simultaneous
    // requests only one goes on.
    if (app.manualCycleRunning.exchange(true)) return {};
    auto spawned = app.spawn([&app] {
        if (auto s = runOnce(app); !s.ok()) logLine("manual run: " + s.error().message());
        app.manualCycleRunning = false;
    });
    // No task will clear the flag now; left set, it would make later requests answer ok and start
    // nothing.
    if (!spawned.ok()) app.manualCycleRunning = false;
    return spawned;
}

// Answers with ok, or with the action's error as 500.
void actionOut(ServerResponse& response, int status, const Status& done) {
    if (done.ok()) return jsonOut(response, status, okAnswer());
    jsonOut(response, 500, errorAnswer(done.error().message()));
}

// Without a '?' find returns npos and substr keeps the whole target; "/api/status?x=1" gives
// "/api/status". The view points into request.target and must not outlive the request.
std::string_view pathOf(const ServerRequest& request) {
    return std::string_view(request.target).substr(0, request.target.find('?'));
}

// The routes that never block: the guard's refusals, the page, the status document and the
// paths of no route. False, with response untouched, for the actions.
bool routeWithoutBlocking(App& app, const ServerRequest& request, ServerResponse& response) {
    if (auto reason = refusedByGuard(request)) {
        refuse(response, *reason);
        return true;
    }
    const std::string_view path = pathOf(request);
    const std::string& method = request.method;
    if (path == "/") {
        response.status = 200;
        response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        response.body = statusPage();
        return true;
    }
    if (path == "/api/status") {
        statusOut(app, response);
        return true;
    }
    // Method and path must both match: GET /api/start ends in the 404 below. A new action needs an
    // entry here and a branch in route, whose last branch takes whatever remains as a
    // configuration change.
    const bool action = (method == "POST" && (path == "/api/start" || path == "/api/pause" || path == "/api/run-once" ||
                                              path == "/api/compute/bootstrap/start")) ||
                        (method == "PATCH" && path == "/api/config");
    if (action) return false;
    notFound(response);
    return true;
}

void route(App& app, const ServerRequest& request, ServerResponse& response) {
    if (routeWithoutBlocking(app, request, response)) return;
    const std::string_view path = pathOf(request);
    if (path == "/api/start") {
        actionOut(response, 200, start(app));
    } else if (path == "/api/pause") {
        pause(app);
        jsonOut(response, 200, okAnswer());
    } else if (path == "/api/run-once") {
        actionOut(response, 202, runOnceInBackground(app));
    } else if (path == "/api/compute/bootstrap/start") {
        Status started = startComputeBootstrap(app, true, computeBootstrapSettings(app));
        if (started.ok()) jsonOut(response, 202, okAnswer());
        else jsonOut(response, 409, errorAnswer(started.error().message()));
    } else {
        changeConfig(app, request, response);
    }
}

}  // namespace

void jsonOut(ServerResponse& response, int status, const json::Value& value) {
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = json::write(value) + "\n";
}

std::optional<std::string> refusedByGuard(const ServerRequest& request) {
    if (request.target.empty() || request.target[0] != '/') return "absolute-form request targets are not served";
    if (!isLocalHostHeader(request.header("Host"))) return "host not allowed";
    if (!changesState(request.method)) return std::nullopt;
    if (!isLoopbackAddress(request.remoteAddr)) return "changes are accepted only from this machine";
    std::string origin = request.header("Origin");
    // A request without Origin passes, as clients other than browsers usually send none. The
    // comparison includes the port, so a page served from another port of this machine is refused.
    if (!origin.empty() && toLowerASCII(origin) != "http://" + toLowerASCII(request.header("Host")))
        return "cross-origin request refused";
    return std::nullopt;
}

void serveHTTP(App& app, const ServerRequest& request, ServerResponse& response) {
    route(app, request, response);
    // Added last because the handlers assign the whole header list and would drop anything set
    // before.
    addFrameProtection(response.headers);
}

bool serveWithoutBlocking(App& app, const ServerRequest& request, ServerResponse& response) {
    if (!routeWithoutBlocking(app, request, response)) return false;
    addFrameProtection(response.headers);
    return true;
}

}  // namespace tessary
