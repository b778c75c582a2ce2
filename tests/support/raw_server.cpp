/*
 * Answers HTTP clients on a loopback port from one background thread: run() accepts a connection,
 * and serve() reads a request through readRequest(), records it and sends the fixed answer.
 * Connections are handled one after another, so a hanging answer holds off later clients until
 * destruction. The mutex guards closing_ and the recorded requests. The loops poll closing_ and
 * the hang sleeps on the condition variable, so the destructor can end the thread and join it.
 */
#include "support/raw_server.h"

#include <cctype>
#include <sstream>
#include <tuple>

namespace tessary::test {
namespace {

constexpr auto pollInterval = std::chrono::milliseconds(50);

// Reads one request: the head up to the blank line and a Content-Length body.
bool readRequest(const LoopbackSocket& conn, RawServer::Request& request, const bool& closing, std::mutex& mu) {
    std::string data;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    for (;;) {
        {
            // closing refers to the server's closing_, so each pass sees the destructor's change,
            // at the latest after one poll interval on an idle connection.
            std::lock_guard lock(mu);
            if (closing) return false;
        }
        if (!conn.readable(pollInterval)) continue;
        const long n = conn.receive(buf, sizeof(buf));
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        // Searching all the data again finds a blank line split across two receives; the headEnd
        // test keeps the length from being parsed twice.
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::string lower = data.substr(0, headEnd);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto at = lower.find("\r\ncontent-length:");
            // 17 is the length of the search text: CRLF plus the 15 characters of
            // "content-length:".
            if (at != std::string::npos) want = std::stoul(lower.substr(at + 17));
        }
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
    }
    request.head = data.substr(0, headEnd + 2);
    request.body = data.substr(headEnd + 4);
    return true;
}

}  // namespace

RawServer::RawServer(std::string answer, bool hangAfterAnswer) : answer_(std::move(answer)), hang_(hangAfterAnswer) {
    std::tie(listener_, port_) = LoopbackSocket::listen();
    if (!listener_.valid()) return;
    thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawServer::Request> RawServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void RawServer::run() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (closing_) return;
        }
        if (!listener_.readable(pollInterval)) continue;
        LoopbackSocket conn = listener_.accept();
        if (conn.valid()) serve(conn);
    }
}

void RawServer::serve(const LoopbackSocket& conn) {
    Request request;
    if (!readRequest(conn, request, closing_, mu_)) return;
    {
        // Recorded before the answer goes out, so a client holding its answer can already find its
        // request in requests().
        std::lock_guard lock(mu_);
        requests_.push_back(request);
    }
    conn.send(answer_);
    if (!hang_) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closing_; });
}

std::vector<std::string> headerLines(const std::string& head) {
    std::vector<std::string> lines;
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);  // the request line
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace tessary::test
