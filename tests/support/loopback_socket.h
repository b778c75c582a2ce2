// Plain TCP sockets on 127.0.0.1 for the tests' raw clients and servers, the same on Linux and
// Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace tessary::test {

class LoopbackSocket {
public:
#ifdef _WIN32
    using Native = SOCKET;
    static constexpr Native none = INVALID_SOCKET;
#else
    using Native = int;
    static constexpr Native none = -1;
#endif

    LoopbackSocket() = default;
    explicit LoopbackSocket(Native s) : s_(s) {}
    ~LoopbackSocket() { close(); }
    LoopbackSocket(LoopbackSocket&& other) noexcept : s_(std::exchange(other.s_, none)) {}
    LoopbackSocket& operator=(LoopbackSocket&& other) noexcept {
        if (this != &other) {
            close();
            s_ = std::exchange(other.s_, none);
        }
        return *this;
    }

    // A connection to 127.0.0.1:port; invalid when refused.
    static LoopbackSocket connectTo(int port);
    // A listening socket on an ephemeral port of 127.0.0.1, and the port. Without accepting,
    // the port is only bound: connections to it are refused.
    static std::pair<LoopbackSocket, int> listen(bool accepting = true);

    bool valid() const { return s_ != none; }
    Native native() const { return s_; }
    // Waits up to timeout for something to read (or the peer's end, or an error).
    bool readable(std::chrono::milliseconds timeout) const;
    LoopbackSocket accept() const;
    // Bytes sent or received, 0 at the peer's end, negative on an error (a broken connection
    // never raises a signal).
    long send(std::string_view bytes) const;
    long receive(char* buf, std::size_t size) const;
    void close();

private:
    Native s_ = none;
};

}  // namespace tessary::test
