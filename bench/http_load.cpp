// A keep-alive HTTP/1.1 load generator for one loopback port: N clients, each with its own
// connection, send the same GET one after another for a fixed time, on one thread with epoll so
// that a thousand clients cost the machine little; a connection the server ends is replaced.
// Prints requests per second and latency percentiles, how many clients never got an answer and
// how many connections the server ended.
// Usage: http_load PORT CLIENTS SECONDS TARGET
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
    int fd = -1;
    std::string received;
    std::size_t sentBytes = 0;
    Clock::time_point sentAt;
    long answers = 0;
};

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS: completes under epoll
    return fd;
}

// The length of one complete answer at the start of buffer, or 0 when it is not all there.
std::size_t completeAnswer(const std::string& buffer) {
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "})
        if (auto at = buffer.find(name); at != std::string::npos && at < end)
            length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    return buffer.size() >= end + 4 + length ? end + 4 + length : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: http_load PORT CLIENTS SECONDS TARGET\n");
        return 2;
    }
    const int port = std::atoi(argv[1]), clients = std::atoi(argv[2]);
    const auto duration = std::chrono::seconds(std::atoi(argv[3]));
    const std::string request = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    int ep = ::epoll_create1(0);
    std::vector<Client> all(static_cast<std::size_t>(clients));
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].fd = connectTo(port);
        epoll_event ev{EPOLLIN | EPOLLOUT, {.u64 = i}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, all[i].fd, &ev);
    }
    std::vector<double> latencies;
    long failures = 0;
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<epoll_event> events(1024);
    char chunk[65536];
    while (Clock::now() < end) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), std::max(left, 1));
        for (int k = 0; k < n; ++k) {
            Client& c = all[events[k].data.u64];
            if (c.fd < 0) continue;
            if ((events[k].events & EPOLLOUT) && c.sentBytes < request.size()) {
                if (c.sentBytes == 0) c.sentAt = Clock::now();
                ssize_t w = ::send(c.fd, request.data() + c.sentBytes, request.size() - c.sentBytes, MSG_NOSIGNAL);
                if (w > 0) c.sentBytes += static_cast<std::size_t>(w);
                if (c.sentBytes == request.size()) {
                    epoll_event ev{EPOLLIN, {.u64 = events[k].data.u64}};
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            }
            if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                ssize_t r = ::recv(c.fd, chunk, sizeof chunk, 0);
                if (r <= 0) {  // the server ended the connection: a new one takes its place
                    ++failures;
                    ::close(c.fd);
                    c.fd = connectTo(port);
                    c.received.clear();
                    c.sentBytes = 0;
                    epoll_event ev{EPOLLIN | EPOLLOUT, {.u64 = events[k].data.u64}};
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
                    continue;
                }
                c.received.append(chunk, static_cast<std::size_t>(r));
                if (std::size_t size = completeAnswer(c.received)) {
                    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sentAt).count());
                    ++c.answers;
                    c.received.erase(0, size);
                    c.sentBytes = 0;
                    epoll_event ev{EPOLLIN | EPOLLOUT, {.u64 = events[k].data.u64}};
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long starved = std::count_if(all.begin(), all.end(), [](const Client& c) { return c.answers == 0; });
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    std::printf("clients %d: %.0f requests/s, p50 %.0f us, p99 %.0f us, max %.0f us, %ld clients without an answer, "
                "%ld connections ended by the server\n",
                clients, static_cast<double>(latencies.size()) / seconds, pct(0.5), pct(0.99),
                latencies.empty() ? 0.0 : latencies.back(), starved, failures);
    for (auto& c : all)
        if (c.fd >= 0) ::close(c.fd);
    return 0;
}
