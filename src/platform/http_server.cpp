#include "platform/http_server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace tessary {

namespace {

// Per worker thread: the connection it serves; whether the current request is the last one on
// it (httplib then announces the close itself); whether the connection has to end once the
// answer is written, because the request was not read completely and what follows on the
// connection must not be taken for a new request; and whether the answer being written came
// from our handler rather than from httplib's own error handling.
thread_local int tConnection = -1;
thread_local bool tLastOnConnection = false;
thread_local bool tCloseAfterAnswer = false;
thread_local bool tAnswered = false;

int toMillis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// Waits until fd is ready for events or timeoutMs passes.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

std::string numericHost(const sockaddr_storage& addr, socklen_t len, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(serv);
    return host;
}

std::string peerAddress(int sock) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    int port = 0;
    if (sock < 0 || ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    return numericHost(addr, len, port);
}

// One accepted connection, buffered for its whole life so that pipelined requests are kept.
// Waiting for the client gives up once the server stops; answers are still written out.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int readMs, int writeMs, const std::atomic<socket_t>& listener)
        : sock_(sock), readMs_(readMs), writeMs_(writeMs), listener_(listener) {}

    bool is_readable() const override { return buffered() || awaitInput(readMs_); }
    bool is_writable() const override { return waitFor(sock_, POLLOUT, writeMs_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!buffered()) {
            if (!awaitInput(readMs_)) return -1;
            ssize_t n;
            do {
                n = ::recv(sock_, buf_.data(), buf_.size(), 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        size_t k = std::min(size, len_ - pos_);
        std::memcpy(ptr, buf_.data() + pos_, k);
        pos_ += k;
        return static_cast<ssize_t>(k);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (!waitFor(sock_, POLLOUT, writeMs_)) return -1;
            ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = numericHost(addr, len, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = numericHost(addr, len, port);
    }
    socket_t socket() const override { return sock_; }

    // Whether bytes are buffered or arrive within timeoutMs; false once the server stops.
    bool awaitInput(int timeoutMs) const {
        if (buffered()) return true;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (listener_ != INVALID_SOCKET) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (waitFor(sock_, POLLIN, static_cast<int>(std::min<long long>(left.count(), 100)))) return true;
        }
        return false;
    }

private:
    bool buffered() const { return pos_ < len_; }

    int sock_;
    int readMs_;
    int writeMs_;
    const std::atomic<socket_t>& listener_;  // httplib's listening socket; invalid once stopping
    std::array<char, 16384> buf_{};
    size_t pos_ = 0;
    size_t len_ = 0;
};

// httplib::Server with our own connection loop: httplib's keeps no bytes between requests,
// cannot be told to close a connection after an answer, and lets idle keep-alive connections
// hold up stop() for the whole keep-alive timeout.
class LibraryServer final : public httplib::Server {
public:
    // Closes the listening socket of a bind that never reached listen_after_bind().
    void closeUnusedListener() {
        socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) ::close(sock);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ConnectionStream strm(sock, toMillis(read_timeout_sec_, read_timeout_usec_),
                              toMillis(write_timeout_sec_, write_timeout_usec_), svr_sock_);
        tConnection = sock;
        tCloseAfterAnswer = false;
        bool ok = true;
        const int idleMs = toMillis(keep_alive_timeout_sec_, 0);
        for (size_t left = keep_alive_max_count_; left > 0; --left) {
            if (!strm.awaitInput(idleMs)) break;
            tLastOnConnection = left == 1;
            tAnswered = false;
            bool closed = false;
            ok = process_request(strm, left == 1, closed, {});
            if (!ok || closed || tCloseAfterAnswer) break;
        }
        tConnection = -1;
        tCloseAfterAnswer = false;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isToken(std::string_view s) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
    });
}

// Methods whose request line httplib accepts.
bool parsedByLibrary(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"})
        if (m == method) return true;
    return false;
}

// Methods httplib routes to registered handlers.
bool routedByLibrary(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        if (m == method) return true;
    return false;
}

std::optional<std::size_t> parseLength(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::size_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

bool declaresBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    auto length = parseLength(req.get_header_value("Content-Length"));
    return req.has_header("Content-Length") && (!length || *length > 0);
}

// The request's headers without the entries httplib adds itself (it appends REMOTE_ADDR,
// REMOTE_PORT, LOCAL_ADDR and LOCAL_PORT after the ones received, so the last of each goes).
HttpHeaders receivedHeaders(const httplib::Headers& headers) {
    std::vector<httplib::Headers::const_iterator> added;
    for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        auto range = headers.equal_range(name);
        if (range.first != range.second) added.push_back(std::prev(range.second));
    }
    HttpHeaders out;
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (std::find(added.begin(), added.end(), it) == added.end()) out.emplace_back(it->first, it->second);
    return out;
}

struct Address {
    std::string host;
    int port = 0;
};

// "host:port" as Go's net.Listen takes it: the host may be empty, a name, an IPv4 literal or a
// bracketed IPv6 literal; the port is a decimal number.
Result<Address> splitHostPort(std::string_view a) {
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return Error("missing port in address");
    std::string_view host;
    if (!a.empty() && a.front() == '[') {
        auto end = a.find(']');
        if (end == std::string_view::npos) return Error("missing ']' in address");
        if (end + 1 == a.size()) return Error("missing port in address");
        if (end + 1 != colon) return Error(a[end + 1] == ':' ? "too many colons in address" : "missing port in address");
        host = a.substr(1, end - 1);
        if (host.find_first_of("[]") != std::string_view::npos) return Error("unexpected '[' or ']' in address");
    } else {
        host = a.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return Error("too many colons in address");
        if (host.find_first_of("[]") != std::string_view::npos) return Error("unexpected '[' or ']' in address");
    }
    std::string_view portText = a.substr(colon + 1);
    if (portText.empty()) return Error("missing port in address");
    auto port = parseLength(portText);
    if (!port) return Error("invalid port \"" + std::string(portText) + "\"");
    if (*port > 65535) return Error("port " + std::string(portText) + " out of range");
    return Address{std::string(host), static_cast<int>(*port)};
}

// Ends the connection after this answer, saying so unless the answer or httplib already does
// (httplib does for the last request on a connection and when the client asked for a close).
void announceClose(const httplib::Request& req, httplib::Response& res, bool saysClose) {
    if (!saysClose && !tLastOnConnection && req.get_header_value("Connection") != "close")
        res.set_header("Connection", "close");
    tCloseAfterAnswer = true;
    tAnswered = true;
}

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoreCase(key, name)) return value;
    return {};
}

struct HttpServer::Impl {
    ServerHandler handler;
    ServerLimits limits;
    LibraryServer server;

    std::mutex mu;
    std::string address;        // as given to bind()
    bool bound = false;         // a listening socket waits for serve()
    bool everServed = false;    // serve() took the listening socket
    bool serving = false;       // serve() is inside the library's accept loop
    bool stopRequested = false;
    bool libraryStopped = false;  // httplib's stop() was called (it must be called only once)

    void answer(const httplib::Request& req, httplib::Response& res, ServerRequest in, bool closeAfter);
    void answerStatus(const httplib::Request& req, httplib::Response& res, int status);
    void plain(const httplib::Request& req, httplib::Response& res);
    void withBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    httplib::Server::HandlerResponse unparsed(const httplib::Request& req, httplib::Response& res);
};

void HttpServer::Impl::answer(const httplib::Request& req, httplib::Response& res, ServerRequest in, bool closeAfter) {
    tAnswered = true;
    ServerResponse out;
    try {
        handler(in, out);
    } catch (...) {
        out = ServerResponse{500, {}, {}};
    }
    res.status = out.status;
    bool saysClose = false;
    for (auto& [name, value] : out.headers) {
        saysClose |= equalsIgnoreCase(name, "Connection") && equalsIgnoreCase(value, "close");
        res.set_header(name, value);
    }
    res.body = std::move(out.body);
    // Answers go out uncompressed: on loopback, compressing costs far more than it saves.
    const_cast<httplib::Headers&>(req.headers).erase("Accept-Encoding");
    if (closeAfter) {
        announceClose(req, res, saysClose);
    }
}

void HttpServer::Impl::answerStatus(const httplib::Request& req, httplib::Response& res, int status) {
    res.status = status;
    announceClose(req, res, false);
}

void HttpServer::Impl::plain(const httplib::Request& req, httplib::Response& res) {
    // httplib reads no body for these methods; one that was sent anyway would be read as the
    // next request.
    answer(req, res, ServerRequest{req.method, req.target, receivedHeaders(req.headers), {}, req.remote_addr},
           declaresBody(req));
}

void HttpServer::Impl::withBody(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    const bool hasLength = req.has_header("Content-Length");
    const bool hasCoding = req.has_header("Transfer-Encoding");
    const std::size_t max = limits.maxBodyBytes;
    if (hasCoding) {
        // Both framings at once is how requests get smuggled; httplib reads no chunked DELETE body.
        if (hasLength) return answerStatus(req, res, 400);
        if (!equalsIgnoreCase(req.get_header_value("Transfer-Encoding"), "chunked")) return answerStatus(req, res, 501);
        if (req.method == "DELETE") return answerStatus(req, res, 411);
    } else if (hasLength) {
        auto length = parseLength(req.get_header_value("Content-Length"));
        if (!length || req.get_header_value_count("Content-Length") > 1) return answerStatus(req, res, 400);
        // Checked here because httplib would first read and discard the whole declared body.
        if (*length > max) return answerStatus(req, res, 413);
    }

    std::string body;
    if (hasCoding || hasLength) {
        // httplib would parse a multipart body into parts and call absent part callbacks; hide the
        // type while the raw bytes are read. The request object itself is not const.
        auto& headers = const_cast<httplib::Headers&>(req.headers);
        auto type = headers.find("Content-Type");
        const bool hideType = type != headers.end() && type->second.rfind("multipart/", 0) == 0;
        if (hideType) type->second.insert(0, "raw+");
        bool tooLarge = false;
        bool ok = reader([&](const char* data, std::size_t n) {
            if (n > max - body.size()) {
                tooLarge = true;
                return false;
            }
            body.append(data, n);
            return true;
        });
        if (hideType) type->second.erase(0, 4);
        if (tooLarge) return answerStatus(req, res, 413);
        if (!ok) return answerStatus(req, res, res.status >= 400 ? res.status : 400);
    }
    answer(req, res, ServerRequest{req.method, req.target, receivedHeaders(req.headers), std::move(body), req.remote_addr},
           false);
}

// Called by httplib for every answer of 400 or more. Those of httplib's own (a request it could
// not read or parse) end the connection, since the rest of that request is still on it.
// httplib also answers 400 to request lines that are well formed but that it does not accept: a
// method it does not know (FOO, PROPFIND) or a target with a second '?'. Those go to the
// handler with method and target only, since httplib has read neither headers nor body.
httplib::Server::HandlerResponse HttpServer::Impl::unparsed(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (tAnswered) return R::Unhandled;
    announceClose(req, res, false);
    // Every request that got past the request line carries httplib's own REMOTE_ADDR entry.
    if (res.status != 400 || !req.headers.empty()) return R::Unhandled;
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return R::Unhandled;
    if (!isToken(req.method) || req.target.empty()) return R::Unhandled;
    if (parsedByLibrary(req.method) && std::count(req.target.begin(), req.target.end(), '?') <= 1) return R::Unhandled;
    res.headers.clear();
    answer(req, res, ServerRequest{req.method, req.target, {}, {}, peerAddress(tConnection)}, true);
    return R::Handled;
}

HttpServer::HttpServer(ServerHandler handler, ServerLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->limits = limits;
    Impl* impl = impl_.get();
    auto& s = impl->server;

    s.set_tcp_nodelay(true);
    s.set_read_timeout(limits.read);
    s.set_write_timeout(limits.write);
    s.set_keep_alive_timeout(static_cast<time_t>(limits.idle.count()));
    s.set_keep_alive_max_count(limits.requestsPerConnection);
    s.set_payload_max_length(limits.maxBodyBytes);
    const auto threads = static_cast<std::size_t>(std::max(1, limits.threads));
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // httplib's default sets SO_REUSEPORT, which lets a second server bind a port in use and
    // then steal part of its connections.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    // Every path matches; the handler routes on the raw target. Methods httplib knows but does
    // not route (TRACE, CONNECT, PRI) are taken before routing.
    const std::string any = "[\\s\\S]*";
    httplib::Server::Handler plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->plain(req, res); };
    httplib::Server::HandlerWithContentReader withBody =
        [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            impl->withBody(req, res, reader);
        };
    s.Get(any, plain);
    s.Options(any, plain);
    s.Post(any, withBody);
    s.Put(any, withBody);
    s.Patch(any, withBody);
    s.Delete(any, withBody);
    s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
        if (routedByLibrary(req.method)) return httplib::Server::HandlerResponse::Unhandled;
        impl->plain(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    s.set_error_handler(httplib::Server::HandlerWithResponse(
        [impl](const httplib::Request& req, httplib::Response& res) { return impl->unparsed(req, res); }));
}

HttpServer::~HttpServer() {
    stop();
    std::lock_guard lock(impl_->mu);
    if (impl_->bound && !impl_->everServed) impl_->server.closeUnusedListener();
}

Result<int> HttpServer::bind(const std::string& address) {
    const std::string what = "listen tcp " + address;
    std::lock_guard lock(impl_->mu);
    if (impl_->bound || impl_->everServed) return Error(what + ": server already bound");

    auto split = splitHostPort(address);
    if (!split) return split.error().wrap(what);
    const std::string host = split->host.empty() ? "0.0.0.0" : split->host;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        return Error(what + ": lookup " + host + ": " + ::gai_strerror(rc));

    int lastErrno = 0;
    int port = -1;
    for (addrinfo* ai = found; ai && port < 0; ai = ai->ai_next) {
        char numeric[NI_MAXHOST];
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        errno = 0;
        if (split->port == 0) {
            port = impl_->server.bind_to_any_port(numeric);
        } else if (impl_->server.bind_to_port(numeric, split->port)) {
            port = split->port;
        }
        if (port < 0) lastErrno = errno;
    }
    ::freeaddrinfo(found);
    if (port < 0) return Error(what + ": bind: " + (lastErrno ? std::strerror(lastErrno) : "cannot bind"));

    impl_->address = address;
    impl_->bound = true;
    return port;
}

Status HttpServer::serve() {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mu);
    if (impl.stopRequested) return {};
    if (!impl.bound) return Error("serve: server not bound");
    if (impl.serving) return Error("serve " + impl.address + ": already serving");
    impl.serving = true;
    impl.everServed = true;
    lock.unlock();

    const bool ok = impl.server.listen_after_bind();

    lock.lock();
    impl.serving = false;
    impl.bound = false;
    if (!ok && !impl.stopRequested) return Error("serve " + impl.address + ": accept failed");
    return {};
}

void HttpServer::stop() {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mu);
    impl.stopRequested = true;
    // httplib's stop() does nothing until its accept loop runs, so wait for that briefly.
    while (impl.serving && !impl.libraryStopped) {
        if (impl.server.is_running()) {
            impl.libraryStopped = true;
            impl.server.stop();
            break;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
    }
}

bool HttpServer::running() const { return impl_->server.is_running(); }

}  // namespace tessary
