// The inbound HTTP server (cpp-httplib underneath). Every request, whatever its method or
// target, goes to the one handler, which sees the raw request target (not a decoded path).
// The handler runs on the server's worker threads, up to limits.threads at once; an exception
// from it becomes an empty 500. A request line httplib cannot take (a method it does not know,
// such as PROPFIND, or a target with a second '?') reaches the handler with method, target and
// peer address only, no headers and no body. A body sent with Content-Encoding gzip, deflate or
// br arrives decoded (the header stays). The server itself answers malformed requests with 400,
// a body over maxBodyBytes (decoded) with 413 and unusable body framing with 400, 411 or 501,
// without calling the handler. A connection whose request was not read completely is closed after the
// answer. httplib adds Content-Length, Keep-Alive or Connection, Content-Type: text/plain when an
// answer with a body has none, and compresses text answers for clients that accept gzip or br.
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

    // The first header of that name (any letter case), or empty.
    std::string header(std::string_view name) const;
};

struct ServerResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;
};

using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct ServerLimits {
    std::chrono::seconds read{120};
    std::chrono::seconds write{300};
    std::chrono::seconds idle{120};
    std::size_t maxBodyBytes = 8u << 20;
    std::size_t requestsPerConnection = 1000;  // then the connection is closed
    int threads = 16;
};

class HttpServer {
public:
    HttpServer(ServerHandler handler, ServerLimits limits = {});
    // Stops the server; serve() must have returned before the server is destroyed.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds "host:port" (host may be empty for every interface, a name, an IPv4 literal or a
    // bracketed IPv6 literal; port 0 picks a free port). Returns the bound port.
    Result<int> bind(const std::string& address);
    // Serves until stop(); returns an error when serving fails. After a stop() it returns at once.
    Status serve();
    // Safe from any thread, also before serve() has started or after it ended. Answers being
    // written are completed; connections waiting for a client are dropped.
    void stop();
    bool running() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessary
