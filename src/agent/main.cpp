// zelk-tessary: the node agent.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "agent/lifecycle.h"
#include "api/serve.h"
#include "core/app.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/paths.h"

using namespace tessary;

namespace {

constexpr const char* defaultListen = "127.0.0.1:8793";
constexpr auto shutdownGrace = std::chrono::seconds(3);

// What --help prints: the commands, the environment the agent reads and where its files are.
std::string usage() {
    std::string text =
        "usage: zelk-tessary             run the node agent until Ctrl-C or a termination request\n"
        "       zelk-tessary version     print the version\n"
        "       zelk-tessary --help      print this text\n\n"
        "The companion application enrols the machine first (its config.json and the node's key).\n\n"
        "Environment:\n"
        "  ZELK_TESSARY_HOME      the agent's home (now " + defaultHome() + ")\n"
        "  ZELK_COMPANION_HOME    the companion's home (now " + companionHome() + ")\n"
        "  ZELK_TESSARY_LISTEN    the status page's address (default " + defaultListen + ")\n";
    for (const char* name : {"BRAVE_WEB", "GITHUB", "CROSSREF", "ARXIV", "OPENALEX", "DOI", "COMPANION", "INFERENCE_PROBES"})
        text += std::string("  ZELK_TESSARY_ENDPOINT_") + name + "\n";
    text += "and the settings that override config.json (see the README).\n";
    return text;
}

// Makes the home the node's alone before anything is read or sent: a second agent on the same
// home would reuse sequence numbers. Then binds the node's children to its life, ending what a
// killed earlier instance left running. The lock is held until the process ends.
Result<FileLock> claimHome(const std::string& home) {
    if (auto s = makeDirs(home); !s.ok()) return s.error();
    auto lock = lockFile(joinPath(home, "tessary.lock"));
    if (!lock.ok()) return lock.error();
    if (!lock->acquired())
        return Error("another zelk-tessary is running with home " + home + " (pid " + std::to_string(lock->holder()) + ")");
    if (auto s = superviseChildren(joinPath(home, "child_processes")); !s.ok()) logLine(s.error().message());
    return lock;
}

// Cancels the agent's loops and whatever is bound to its lifetime, ends every child process,
// writes the state that is still pending, and ends the process. Tasks that do not end within
// the grace period (a project run in progress) are left behind; saves are held off first, so
// the files on disk stay whole.
[[noreturn]] void shutDown(App& app) {
    {
        std::unique_lock lock(app.mu);
        if (app.cancel) app.cancel();
        app.cancel = nullptr;
    }
    app.endLifetime();
    endAllChildren();
    const bool ended = app.waitForTasks(shutdownGrace);
    const Status saved = app.save();
    logLine(std::string("ZELK Tessary stopped") +
            (ended ? "" : "; tasks still running after " + std::to_string(shutdownGrace.count()) + " s were ended") +
            (saved.ok() ? "" : "; last save failed: " + saved.error().message()));
    if (ended) std::exit(0);
    auto noMoreSaves = app.blockSaves();
    std::fflush(nullptr);
    std::_Exit(0);
}

int run() {
    HttpServer* serving = nullptr;
    std::mutex servingMu;
    handleTermination([&] {
        std::lock_guard lock(servingMu);
        if (serving) serving->stop();
        else std::_Exit(0);  // nothing started yet
    });

    auto home = claimHome(defaultHome());
    if (!home.ok()) {
        logLine(home.error().message());
        return 1;
    }
    auto created = newApp();
    if (!created.ok()) {
        const std::string& why = created.error().message();
        logLine(why);
        if (why.starts_with("load Companion config") || why == "Companion must be configured before Tessary")
            logLine("enrol this machine first: start the companion application, or run `tessary-devplane enroll "
                    "--companion-home " + companionHome() + "` (the reference control plane)");
        return 1;
    }
    App& app = **created;

    // The address is taken before anything starts: when it cannot be used, the process ends at
    // once, with no cycle begun and nothing sent.
    std::string listen = processEnvironment()("ZELK_TESSARY_LISTEN");
    if (listen.empty()) listen = defaultListen;
    if (listen.find(':') == std::string::npos) {
        logLine("ZELK_TESSARY_LISTEN=" + listen + ": expected host:port (for example " + defaultListen + ")");
        return 1;
    }
    HttpServer server([&app](const ServerRequest& request, ServerResponse& response) { serveHTTP(app, request, response); },
                      ServerLimits{},
                      [&app](const ServerRequest& request, ServerResponse& response) {
                          return serveWithoutBlocking(app, request, response);
                      });
    if (auto port = server.bind(listen); !port.ok()) {
        logLine(port.error().message());
        return 1;
    }

    bool enabled;
    {
        std::shared_lock lock(app.mu);
        enabled = app.config.enabled;
    }
    if (enabled)
        if (auto started = start(app); !started.ok()) logLine(started.error().message());
    logLine(std::string("ZELK Tessary ") + versionText + " listening on http://" + listen + " home=" + app.home);
    {
        std::lock_guard lock(servingMu);
        serving = &server;
    }
    auto served = server.serve();
    {
        std::lock_guard lock(servingMu);
        serving = nullptr;
    }
    if (!served.ok()) {
        logLine(served.error().message());
        return 1;
    }
    shutDown(app);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "version" || first == "--version") {
        std::printf("%s\n", versionText);
        return 0;
    }
    if (first == "help" || first == "--help" || first == "-h") {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    prepareNodeProcess();
    return run();
}
