#include "api/serve.h"

#include "agent/lifecycle.h"
#include "api/config_change.h"
#include "api/status_page.h"
#include "core/text.h"
#include "json/record.h"
#include "platform/log.h"

namespace tessary {
namespace {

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

bool isIPv4Literal(std::string_view host) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        std::size_t dot = host.find('.', i);
        if (dot == std::string_view::npos) dot = host.size();
        std::string_view part = host.substr(i, dot - i);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        i = dot + 1;
    }
    return parts == 4;
}

// The host of a Host header without its port, or nothing when the header is malformed.
std::optional<std::string> hostName(const std::string& header) {
    std::string host = toLowerASCII(header);
    if (!host.empty() && host[0] == '[') {
        std::size_t close = host.find(']');
        if (close == std::string::npos) return std::nullopt;
        std::string rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return std::nullopt;
        return host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

bool isAllowedHost(const std::string& header) {
    auto host = hostName(header);
    if (!host) return false;
    if (*host == "localhost" || isIPv4Literal(*host)) return true;
    if (host->size() > 2 && host->front() == '[') {
        std::string_view inner(host->data() + 1, host->size() - 2);
        return inner.find_first_not_of("0123456789abcdef:.") == std::string_view::npos && inner.find(':') != inner.npos;
    }
    return false;
}

bool isLoopbackPeer(const std::string& address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

bool changesState(const std::string& method) { return method == "POST" || method == "PATCH"; }

json::Value statusDocument(App& app) {
    LocalConfig config;
    LocalState state;
    {
        std::shared_lock lock(app.mu);
        config = app.config;
        state = app.state;
    }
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

void changeConfig(App& app, const ServerRequest& request, ServerResponse& response) {
    auto change = decodeConfigChange(request.body);
    if (!change.ok()) return jsonOut(response, 400, errorAnswer(change.error().message()));
    if (auto s = applyConfigChange(app, *change); !s.ok()) return jsonOut(response, 400, errorAnswer(s.error().message()));
    jsonOut(response, 200, okAnswer());
}

void runOnceInBackground(App& app) {
    app.spawn([&app] {
        if (auto s = runOnce(app); !s.ok()) logLine("manual run: " + s.error().message());
    });
}

}  // namespace

void jsonOut(ServerResponse& response, int status, const json::Value& value) {
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = json::write(value) + "\n";
}

std::optional<std::string> refusedByGuard(const ServerRequest& request) {
    if (request.target.empty() || request.target[0] != '/') return "absolute-form request targets are not served";
    if (!isAllowedHost(request.header("Host"))) return "host not allowed";
    if (!changesState(request.method)) return std::nullopt;
    if (!isLoopbackPeer(request.remoteAddr)) return "changes are accepted only from this machine";
    std::string origin = request.header("Origin");
    if (!origin.empty() && toLowerASCII(origin) != "http://" + toLowerASCII(request.header("Host")))
        return "cross-origin request refused";
    return std::nullopt;
}

void serveHTTP(App& app, const ServerRequest& request, ServerResponse& response) {
    if (auto reason = refusedByGuard(request)) return refuse(response, *reason);
    std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    const std::string& method = request.method;
    if (path == "/") {
        response.status = 200;
        response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        response.body = statusPage();
    } else if (path == "/api/status") {
        jsonOut(response, 200, statusDocument(app));
    } else if (path == "/api/start" && method == "POST") {
        start(app);
        jsonOut(response, 200, okAnswer());
    } else if (path == "/api/pause" && method == "POST") {
        pause(app);
        jsonOut(response, 200, okAnswer());
    } else if (path == "/api/run-once" && method == "POST") {
        runOnceInBackground(app);
        jsonOut(response, 202, okAnswer());
    } else if (path == "/api/compute/bootstrap/start" && method == "POST") {
        jsonOut(response, 409, errorAnswer("compute bootstrap is not available in this build"));
    } else if (path == "/api/config" && method == "PATCH") {
        changeConfig(app, request, response);
    } else {
        notFound(response);
    }
}

}  // namespace tessary
