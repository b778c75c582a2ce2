// The inbound HTTP/1.x server, event-driven: an I/O thread (limits.ioThreads of them, one by
// default) reads and writes each connection, so thousands of idle or slow connections cost
// memory only, and handlers run on a small pool of limits.threads worker threads. A connection takes a worker only while its handler runs; it
// reads no further request until its answer has been written.
//
// Every request, whatever its method token or target, goes to the one handler with all its
// headers (names as sent) and its whole body; the target is the raw request target, not
// decoded. An exception from the handler becomes an empty 500. A QuickHandler, when given, sees
// each request first on its connection's I/O thread and may answer it there without the hop to
// a worker and back; the answer goes out the same way, with the same framing.
//
// Each request has absolute deadlines, counted from the moment the connection is ready for it
// (accepted, or its first byte on a kept-alive connection) and never extended by a byte that
// trickles in: limits.headers for the request line and headers, limits.request for the whole
// request. A kept-alive connection with no new request for limits.idle, a request past its
// deadline and an answer not written within limits.write are dropped without an answer.
//
// The server answers these itself, without calling the handler, and closes the connection:
//   400 a malformed request line, header or chunk (a chunk line ending in a bare line feed
//       included); an HTTP version other than 1.0 and 1.1; a header name with white space
//       before its colon; a header continued on a folded line; Transfer-Encoding and
//       Content-Length together; a repeated Host, Origin, Content-Length or Transfer-Encoding;
//       a malformed Content-Length; a Host with an empty port; trailer fields
//       after the last chunk
//   413 a body over limits.maxBodyBytes (a declared length is refused before it is read)
//   431 headers over limits.maxHeaderBytes or more than limits.maxHeaders fields
//   501 a Transfer-Encoding other than chunked
// A request body arrives as sent (a Content-Encoding is not undone). "Expect: 100-continue"
// gets its interim answer. The answer carries the handler's status, headers and body plus
// Content-Length and, when the connection ends after it, "Connection: close"; an answer to
// HEAD carries no body. A handler header "Connection: close" ends the connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/http_client.h"

namespace tessary {

struct ServerRequest {
    std::string method;
    std::string target;      // as sent: path and query, not decoded
    HttpHeaders headers;     // names as sent
    std::string body;
    std::string remoteAddr;  // peer IP address
    // Whether the client has closed the connection, so that no answer can reach it; callable
    // while the handler runs.
    std::function<bool()> peerGone;

    // The first header of that name (any letter case), or empty.
    std::string header(std::string_view name) const;
};

struct ServerResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
};

using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

// Answers a request on the server's I/O thread, before any worker is asked: true when it has
// answered in response, false (response left as it was) to hand the request on to the
// ServerHandler on a worker. Every connection waits while it runs, so it must never block: no
// file, network or child-process work, no sleep, no lock that others hold for long. Cheap reads
// of state already in memory fit; an exception becomes an empty 500, as from the ServerHandler.
using QuickHandler = std::function<bool(const ServerRequest&, ServerResponse&)>;

struct ServerLimits {
    std::chrono::milliseconds headers{std::chrono::seconds(10)};
    std::chrono::milliseconds request{std::chrono::seconds(120)};
    std::chrono::milliseconds idle{std::chrono::seconds(120)};
    std::chrono::milliseconds write{std::chrono::seconds(300)};
    std::size_t maxBodyBytes = 8u << 20;
    std::size_t maxHeaderBytes = 64u << 10;  // request line and headers together
    std::size_t maxHeaders = 100;
    // Handlers that run at once; more requests wait for a worker. Handlers that block for long
    // (long polls) need as many workers as requests they hold at once.
    int threads = 4;
    // Threads that read requests and write answers. A connection stays on the one it was given
    // when it opened, so one client's requests never pass between them; with more than one, a
    // QuickHandler runs on several threads at once.
    int ioThreads = 1;
    // Connections kept open at once (never more than half the descriptors the process may
    // open). At the cap the connection that has waited longest for a request (new, or kept
    // alive) is closed for a new one; with none waiting, the new one is closed at once. Logged
    // once.
    std::size_t maxConnections = 1024;
};

class HttpServer {
public:
    // quick, when given, sees every request first (see QuickHandler); handler gets those it declines.
    HttpServer(ServerHandler handler, ServerLimits limits = {}, QuickHandler quick = {});
    // Stops the server; serve() must have returned before the server is destroyed.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds "host:port" (host may be empty for every interface, a name, an IPv4 literal or a
    // bracketed IPv6 literal; port 0 picks a free port) and listens. Returns the bound port.
    Result<int> bind(const std::string& address);
    // Serves until stop(); returns an error when serving fails. After a stop() it returns at once.
    // Before it returns, handlers still running finish and every connection is closed.
    Status serve();
    // Safe from any thread, also before serve() has started or after it ended. No connection is
    // accepted any more and those waiting for a request are dropped; a request whose handler is
    // running is still answered (within the write limit), then its connection is closed.
    void stop();
    bool running() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessary
