#include "platform/sockets.h"

#include <winsock2.h>

namespace tessary {

// Readable with nothing to peek at is the peer's end of stream.
bool peerClosed(std::uintptr_t socket) {
    const auto s = static_cast<SOCKET>(socket);
    WSAPOLLFD p{s, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
    char byte;
    return ::recv(s, &byte, 1, MSG_PEEK) == 0;
}

// A closed socket's address is free at once on Windows; SO_REUSEADDR there would let a second
// listener take the address from the first.
void shareAddressOnlyAfterClose(std::uintptr_t socket) {
    const BOOL on = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

// Windows sets no limit on the handles a process opens.
std::size_t connectionCap(std::size_t configured) { return configured; }

}  // namespace tessary
