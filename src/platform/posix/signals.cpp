/*
 * Blocks SIGINT and SIGTERM, then has a detached thread wait for the first of them and run the
 * callback; call it before starting other threads, which inherit the mask.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tessary {

void handleTermination(std::function<void()> onTerminate) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every later thread
    std::thread([set, onTerminate = std::move(onTerminate)] {
        int received = 0;
        sigwait(&set, &received);
        // Runs on an ordinary thread, not in a signal handler, so it may lock and allocate.
        onTerminate();
    }).detach();
}

}  // namespace tessary
