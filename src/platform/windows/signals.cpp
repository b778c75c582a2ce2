#include "platform/signals.h"

#include <windows.h>

#include <mutex>
#include <thread>

namespace tessary {
namespace {

std::function<void()> terminate;
std::once_flag terminating;

// Ctrl-C and Ctrl-Break, and the console's close, logoff and shutdown events. After the last
// three Windows ends the process once the handler returns, so the handler waits for the
// shutdown to end it first (Windows allows a few seconds).
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        std::call_once(terminating, [] { std::thread(terminate).detach(); });
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        std::call_once(terminating, [] { std::thread(terminate).detach(); });
        ::Sleep(INFINITE);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

void handleTermination(std::function<void()> onTerminate) {
    terminate = std::move(onTerminate);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace tessary
