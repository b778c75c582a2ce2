/*
 * Puts the system's socket calls behind one set of names, so that the methods after the platform
 * block are written once for Winsock and POSIX. That block supplies the flags, the poll and close
 * calls and the test for an interrupted call. Failures show as an invalid socket, false or a
 * negative count, not as exceptions.
 */
#include "support/loopback_socket.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tessary::test {
namespace {

#ifdef _WIN32
using socklen_t = int;
constexpr int noSignal = 0;
constexpr int closeOnExec = 0;
int pollOne(WSAPOLLFD* p, int timeout) { return ::WSAPoll(p, 1, timeout); }
void closeNative(SOCKET s) { ::closesocket(s); }
bool interrupted() { return false; }
// Winsock is started once for every test program that uses a raw socket.
const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using WSAPOLLFD = pollfd;
// Without this flag, sending on a broken connection would raise SIGPIPE and by default end the
// test program.
constexpr int noSignal = MSG_NOSIGNAL;
// Keeps the socket out of programs started with exec, which would otherwise hold the connection or
// port open.
constexpr int closeOnExec = SOCK_CLOEXEC;
int pollOne(pollfd* p, int timeout) { return ::poll(p, 1, timeout); }
void closeNative(int s) { ::close(s); }
bool interrupted() { return errno == EINTR; }
#endif

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

LoopbackSocket LoopbackSocket::connectTo(int port) {
    LoopbackSocket s(::socket(AF_INET, SOCK_STREAM | closeOnExec, 0));
    if (!s.valid()) return s;
    sockaddr_in addr = loopback(port);
    // Closing resets the handle, so the caller sees a refused connection as valid() being false.
    if (::connect(s.s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) s.close();
    return s;
}

std::pair<LoopbackSocket, int> LoopbackSocket::listen(bool accepting) {
    LoopbackSocket s(::socket(AF_INET, SOCK_STREAM | closeOnExec, 0));
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the system choose a free port, and getsockname then writes that
    // choice into addr. On failure the socket closes as s goes out of scope.
    if (!s.valid() || ::bind(s.s_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || (accepting && ::listen(s.s_, 16) != 0) ||
        ::getsockname(s.s_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return {LoopbackSocket(), 0};
    return {std::move(s), ntohs(addr.sin_port)};
}

bool LoopbackSocket::readable(std::chrono::milliseconds timeout) const {
    for (;;) {
        WSAPOLLFD p{s_, POLLIN, 0};
        const int ready = pollOne(&p, static_cast<int>(timeout.count()));
        if (ready < 0 && interrupted()) continue;
        // poll also reports errors and hang-ups, so true can mean that the next receive returns 0
        // or a negative count.
        return ready > 0;
    }
}

// A failed accept returns the same value as none, which gives an invalid socket.
LoopbackSocket LoopbackSocket::accept() const { return LoopbackSocket(::accept(s_, nullptr, nullptr)); }

long LoopbackSocket::send(std::string_view bytes) const {
    for (;;) {
        // May send fewer bytes than given; the caller has to send the rest.
        const auto n = ::send(s_, bytes.data(), static_cast<int>(bytes.size()), noSignal);
        if (n < 0 && interrupted()) continue;
        return static_cast<long>(n);
    }
}

long LoopbackSocket::receive(char* buf, std::size_t size) const {
    for (;;) {
        const auto n = ::recv(s_, buf, static_cast<int>(size), 0);
        if (n < 0 && interrupted()) continue;
        return static_cast<long>(n);
    }
}

void LoopbackSocket::close() {
    // The handle is cleared as it is closed, so a second close() or the destructor does nothing.
    if (s_ != none) closeNative(std::exchange(s_, none));
}

}  // namespace tessary::test
