// What the HTTP server asks of the operating system beyond Asio. Used only inside the platform
// layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary {

// Whether the peer of a connected socket (its native handle) has closed its side, seen without
// reading anything.
bool peerClosed(std::uintptr_t socket);

// Prepares a listening socket (its native handle) before it is bound: its address may be
// bound again at once after a restart, while connections of the last instance are still
// closing, but never while another socket listens on it (Windows would allow that by default
// with the option POSIX needs).
void shareAddressOnlyAfterClose(std::uintptr_t socket);

// The connections a server keeps open at once: its setting, and no more than half the
// descriptors this process may open, so that the work behind the server (files, pipes, outgoing
// connections) always has its own.
std::size_t connectionCap(std::size_t configured);

}  // namespace tessary
