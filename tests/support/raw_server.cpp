#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <sstream>

namespace tessary::test {
namespace {

constexpr int pollMillis = 50;

// Reads one request: the head up to the blank line and a Content-Length body.
bool readRequest(int conn, RawServer::Request& request, const bool& closing, std::mutex& mu) {
    std::string data;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t want = 0;
    for (;;) {
        {
            std::lock_guard lock(mu);
            if (closing) return false;
        }
        pollfd q{conn, POLLIN, 0};
        int ready = ::poll(&q, 1, pollMillis);
        if (ready == 0) continue;
        if (ready < 0) return false;
        ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::string lower = data.substr(0, headEnd);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto at = lower.find("\r\ncontent-length:");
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
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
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
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, pollMillis) <= 0) continue;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        serve(conn);
        ::close(conn);
    }
}

void RawServer::serve(int conn) {
    Request request;
    if (!readRequest(conn, request, closing_, mu_)) return;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
    }
    ::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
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
