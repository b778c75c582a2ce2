// A plain TCP server for what an HTTP server library hides or would not do: it keeps each
// request exactly as it arrived on the wire (header order, blank headers) and answers with
// scripted bytes, which may be malformed, cut short or left hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"

namespace tessary::test {

class RawServer {
public:
    // answer: the bytes written to every connection once its request has been read; then the
    // connection is closed, unless hangAfterAnswer keeps it open until the server is destroyed.
    explicit RawServer(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                       bool hangAfterAnswer = false);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT", no trailing slash

    struct Request {
        std::string head;  // request line and header lines, each ending in CRLF
        std::string body;  // the Content-Length body
    };
    // The requests read so far, in arrival order. Thread safe.
    std::vector<Request> requests() const;

private:
    void run();
    void serve(const LoopbackSocket& conn);

    std::string answer_;
    bool hang_;
    LoopbackSocket listener_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool closing_ = false;
    std::vector<Request> requests_;
};

// The header lines of a request head, without the request line, as "Name: value".
std::vector<std::string> headerLines(const std::string& head);

}  // namespace tessary::test
