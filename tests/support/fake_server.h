// Test helpers that speak HTTP on loopback: a scripted server that records what it received,
// and a raw TCP connection for bytes no HTTP client would send.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

// httplib's types change layout with these definitions; they come from pkg-config cpp-httplib
// (the Windows build's copy has no TLS).
#if !defined(_WIN32) && (!defined(CPPHTTPLIB_OPENSSL_SUPPORT) || !defined(CPPHTTPLIB_ZLIB_SUPPORT))
#error "fake_server.h needs cpp-httplib's compile definitions: link PkgConfig::HTTPLIB"
#endif

namespace tessary::test {

struct RecordedRequest {
    std::string method;
    std::string target;       // as sent: path and query, not decoded
    std::string path;         // decoded, without the query
    httplib::Headers headers; // as received, without httplib's REMOTE_* and LOCAL_* entries
    std::string body;

    // The first header of that name (any letter case), or empty.
    std::string header(const std::string& name) const;
};

// An httplib::Server on 127.0.0.1 and a free port, serving on its own thread from construction
// until destruction. Every GET, HEAD, POST, PUT, PATCH, DELETE and OPTIONS request is recorded
// (before the handler runs) and then answered by the handler, which runs on the server's worker
// threads, possibly several at once. Without a handler every answer is 200 with an empty body.
// httplib compresses text answers for clients that accept gzip or br.
class FakeServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit FakeServer(Handler handler = {});
    // Wakes every hold(), stops the server and joins its threads.
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT", no trailing slash

    // A copy of the requests received so far, in arrival order. Thread safe.
    std::vector<RecordedRequest> requests() const;

    // Waits for d or until the server shuts down, whichever comes first; false when it shut down.
    // For handlers that play a slow or hanging server.
    bool hold(std::chrono::milliseconds d) const;

private:
    Handler handler_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool closing_ = false;
    std::vector<RecordedRequest> requests_;
};

// A plain TCP connection to 127.0.0.1:port.
class RawConnection {
public:
    explicit RawConnection(int port);

    bool connected() const { return socket_.valid(); }
    // Sends all of bytes; false when the connection is gone.
    bool send(std::string_view bytes);
    // Everything that arrives until the peer closes, or until nothing has come for `quiet`.
    std::string receive(std::chrono::milliseconds quiet = std::chrono::seconds(5));
    // Whether receive() ended because the peer closed the connection.
    bool closedByPeer() const { return closedByPeer_; }

private:
    LoopbackSocket socket_;
    bool closedByPeer_ = false;
};

// Sends bytes on a new connection and returns what comes back (see RawConnection::receive).
std::string rawExchange(int port, std::string_view bytes,
                        std::chrono::milliseconds quiet = std::chrono::seconds(5));

}  // namespace tessary::test
