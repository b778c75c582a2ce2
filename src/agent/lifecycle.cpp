#include "agent/lifecycle.h"

#include <algorithm>
#include <future>
#include <memory>

#include "compute/bootstrap.h"
#include "compute/worker.h"
#include "core/cycle.h"
#include "inference/worker.h"
#include "platform/log.h"
#include "research/project_run.h"

namespace tessary {
namespace {

constexpr std::string_view saveErrorPrefix = "save state: ";

// A save of the research cycle. One that fails is the cycle's last error (over a project run's:
// nothing the agent does lasts while its home cannot be written), so the page tells; the next
// save that works clears it.
Status saveCycle(App& app) {
    Status saved = app.save();
    std::unique_lock lock(app.mu);
    std::string& error = app.state.last_error;
    if (!saved.ok())
        error = std::string(saveErrorPrefix) + saved.error().message();
    else if (saved.ok() && error.starts_with(saveErrorPrefix))
        error.clear();
    return saved;
}

}  // namespace

std::chrono::nanoseconds pollWait(std::int64_t pollSeconds) {
    constexpr std::int64_t longest = std::chrono::nanoseconds::max().count() / 1'000'000'000;
    return std::chrono::seconds(std::clamp<std::int64_t>(pollSeconds, 10, longest));
}

Status start(App& app) {
    auto [started, cancel] = Context::withCancel(Context::background());
    const Context ctx = started;  // a variable, not a binding, so that clang 14 lets lambdas capture it
    {
        std::unique_lock lock(app.mu);
        if (app.cancel) return {};
        app.cancel = cancel;  // a second start now returns at once, and a pause cancels this one
    }
    // The tasks wait until the state says started, so that their first cycle sees it; a start
    // that cannot start them all leaves nothing running and nothing saying so.
    auto release = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> released = release->get_future().share();
    Status spawned = app.spawn([&app, ctx, released] {
        if (released.get()) loop(app, ctx);
    });
    // The worker loops write their state at most every few seconds (saveSoon): what the last
    // tick left pending is written when a loop ends.
    if (spawned.ok()) spawned = app.spawn([&app, ctx, released] {
        if (!released.get()) return;
        inferenceLoop(app, ctx);
        (void)app.save();
    });
    if (spawned.ok()) spawned = app.spawn([&app, ctx, released] {
        if (!released.get()) return;
        computeWorkerLoop(app, ctx);
        (void)app.save();
    });
    if (spawned.ok()) spawned = app.spawn([&app, released] {
        if (!released.get()) return;
        recoverInterruptedComputeBootstrap(app);
        maybeAutoComputeBootstrap(app, computeBootstrapSettings(app));
    });
    if (!spawned.ok()) {
        {
            std::unique_lock lock(app.mu);
            if (!ctx.done()) app.cancel = nullptr;  // not paused in the meantime: still ours
        }
        cancel();
        release->set_value(false);
        return spawned.error().wrap("start");
    }
    {
        std::unique_lock lock(app.mu);
        if (!ctx.done()) {  // a pause in the meantime wins
            app.state.paused = false;
            app.config.enabled = true;
            app.config.updated_at = now();
        }
    }
    (void)app.save();
    release->set_value(true);
    return {};
}

void pause(App& app) {
    {
        std::unique_lock lock(app.mu);
        if (app.cancel) {
            app.cancel();
            app.cancel = nullptr;
        }
        app.state.running = false;
        app.state.paused = true;
        app.config.updated_at = now();
    }
    (void)app.save();
    (void)heartbeat(app);
}

void loop(App& app, const Context& ctx) {
    for (;;) {
        std::int64_t pollSeconds;
        {
            std::shared_lock lock(app.mu);
            pollSeconds = app.config.poll_seconds;
        }
        if (auto s = runOnce(app); !s.ok()) logLine("Tessary run: " + s.error().message());
        if (!ctx.sleepFor(pollWait(pollSeconds))) return;
    }
}

Status runOnce(App& app) {
    {
        std::unique_lock lock(app.mu);
        if (!app.config.enabled || app.state.paused) return {};
        app.state.last_poll_at = now();
    }
    (void)saveCycle(app);
    if (auto s = heartbeat(app); !s.ok()) return s;
    auto project = pollProject(app);
    if (!project.ok()) return project.error();
    if (!*project) return saveCycle(app);
    {
        std::unique_lock lock(app.mu);
        app.state.running = true;
        app.state.last_run_at = now();
        app.state.last_error.clear();
    }
    (void)saveCycle(app);
    Status result = runProject(app, **project);
    {
        std::unique_lock lock(app.mu);
        app.state.running = false;
        if (!result.ok()) app.state.last_error = result.error().message();
    }
    (void)saveCycle(app);
    return result;
}

}  // namespace tessary
