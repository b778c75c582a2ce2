// Switching the agent on and off, and the research loop.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/result.h"
#include "core/app.h"
#include "platform/context.h"

namespace tessary {

// Starts the agent's tasks (the research, inference and compute loops) unless it is already
// started; once they run, stores enabled and not paused. An error, with nothing started or changed, when the tasks cannot be started.
Status start(App& app);
// Cancels the agent's tasks (a project already running goes on to its end), stores paused and
// sends a heartbeat.
void pause(App& app);
// Runs a research cycle, then waits pollWait(poll_seconds), until ctx is canceled.
void loop(App& app, const Context& ctx);
// One research cycle: heartbeat, project poll, and a run of the project received.
Status runOnce(App& app);

// The wait between cycles: pollSeconds, at least 10 seconds, and a long wait rather than an
// overflow for values too large to count in nanoseconds.
std::chrono::nanoseconds pollWait(std::int64_t pollSeconds);

}  // namespace tessary
