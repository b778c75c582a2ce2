// zelk-tessary: the node agent.
#include <cstdio>
#include <string>

#include "api/serve.h"
#include "core/app.h"
#include "platform/log.h"

using namespace tessary;

namespace {

// Used when ZELK_TESSARY_LISTEN is unset or empty; a loopback address keeps the API off the
// network by default.
constexpr const char* defaultListen = "127.0.0.1:8793";

// Returns the process exit code: 1 when creating the app, binding or serving fails, with the
// reason logged, otherwise 0.
int run() {
    auto app = newApp();
    if (!app.ok()) {
        logLine(app.error().message());
        return 1;
    }
    std::string listen = processEnvironment()("ZELK_TESSARY_LISTEN");
    if (listen.empty()) listen = defaultListen;

    // The handler holds app by reference. app is declared before server and so is destroyed after
    // it.
    HttpServer server([&app](const ServerRequest& request, ServerResponse& response) {
        serveHTTP(**app, request, response);
    });
    // Binding comes before the log line below, so "listening on" is logged only once the address
    // has been taken.
    if (auto port = server.bind(listen); !port.ok()) {
        logLine(port.error().message());
        return 1;
    }
    logLine(std::string("ZELK Tessary ") + versionText + " listening on http://" + listen + " home=" + (*app)->home);
    if (auto s = server.serve(); !s.ok()) {
        logLine(s.error().message());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before run(), so asking for the version neither creates an app nor binds a port.
    if (argc > 1 && (std::string(argv[1]) == "version" || std::string(argv[1]) == "--version")) {
        std::printf("%s\n", versionText);
        return 0;
    }
    return run();
}
