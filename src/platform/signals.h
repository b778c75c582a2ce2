// Termination requests (Ctrl-C, SIGTERM; the console close events on Windows).
#pragma once

#include <functional>

namespace tessary {

// Routes termination requests to onTerminate, called once on a thread of its own. Must be
// called before the process starts any other thread.
void handleTermination(std::function<void()> onTerminate);

}  // namespace tessary
