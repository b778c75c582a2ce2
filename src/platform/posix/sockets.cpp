/*
 * Polls a socket for a departed peer without waiting, sets address reuse, and bounds the
 * connection count by the open-file limit.
 */
#include "platform/sockets.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace tessary {

bool peerClosed(std::uintptr_t socket) {
    // POLLRDHUP also reports a peer that has only shut down its sending side.
    pollfd p{static_cast<int>(socket), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void shareAddressOnlyAfterClose(std::uintptr_t socket) {
    const int on = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

std::size_t connectionCap(std::size_t configured) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return configured;
    // Half the soft limit stays free for other descriptors: 1024 files with 800 configured gives
    // 512.
    return std::clamp<std::size_t>(files.rlim_cur / 2, 1, configured);
}

}  // namespace tessary
