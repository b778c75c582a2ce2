#include "platform/http_server.h"

// Before the Asio headers: Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/log.h"
#include "platform/sockets.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessary {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// After the server ends a connection it reads and drops what the client still sends, for at
// most this long and this much, so that the client sees the answer rather than a reset.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr std::size_t lingerBytes = 256u << 10;
// How long accepting pauses when it fails (out of file descriptors, for example).
constexpr auto acceptRetry = std::chrono::milliseconds(100);
// Bytes read at once while a connection waits for its next request.
constexpr std::size_t idleReadBytes = 4096;

using Parser = http::request_parser<http::string_body>;

std::string_view buffered(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Whether bytes hold a request line and headers up to the empty line that ends them.
bool endsHeaderBlock(std::string_view bytes) {
    return bytes.find("\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// Whether a header line of the block at the start of bytes is continued on the next (a line
// starting with a blank: an obsolete folding that would hide what a header says).
bool hasFoldedLine(std::string_view bytes) {
    const auto end = std::min(bytes.find("\n\r\n"), bytes.find("\n\n"));
    const std::string_view block = bytes.substr(0, end);
    return block.find("\n ") != std::string_view::npos || block.find("\n\t") != std::string_view::npos;
}

// Whether the framing line at the start of bytes (after the line end that closes a chunk's
// data) ends in a line feed without a carriage return.
bool framingEndsInBareLineFeed(std::string_view bytes) {
    if (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
    const auto lf = bytes.find('\n');
    return lf != std::string_view::npos && (lf == 0 || bytes[lf - 1] != '\r');
}

// Whether a Host header names a port and leaves it empty ("127.0.0.1:"); what else a Host may
// say is for the handler to judge.
bool hasEmptyPort(std::string_view host) { return host.ends_with(':') && !host.ends_with("::"); }

// A completion token for coroutines that stores the error in ec instead of throwing.
auto into(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Address {
    std::string host;
    int port = 0;
};

std::optional<int> parsePort(std::string_view s) {
    if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long long n = 0;
    for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
    return n > 65535 ? -1 : static_cast<int>(n);
}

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
    } else {
        host = a.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return Error("too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) return Error("unexpected '[' or ']' in address");
    std::string_view portText = a.substr(colon + 1);
    if (portText.empty()) return Error("missing port in address");
    auto port = parsePort(portText);
    if (!port) return Error("invalid port \"" + std::string(portText) + "\"");
    if (*port < 0) return Error("port " + std::string(portText) + " out of range");
    return Address{std::string(host), *port};
}

// The answer the server gives on its own to a request it cannot read, or 0 when the
// connection is dropped without one (the client went away or ran out of time).
int refusalFor(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
    return ec.category() == beast::error_code(http::error::bad_method).category() ? 400 : 0;
}

// Checks what the parser lets through but this server refuses: see the header comment.
int refusalFor(const Parser::value_type& req, const ServerLimits& limits) {
    if (req.version() != 10 && req.version() != 11) return 400;
    for (auto field : {http::field::host, http::field::origin, http::field::content_length, http::field::transfer_encoding})
        if (req.count(field) > 1) return 400;
    const bool hasLength = req.count(http::field::content_length) > 0;
    const bool hasCoding = req.count(http::field::transfer_encoding) > 0;
    if (hasLength && hasCoding) return 400;
    if (auto host = req[http::field::host]; hasEmptyPort({host.data(), host.size()})) return 400;
    if (hasLength) {
        auto length = req[http::field::content_length];
        if (length.empty() || !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return 400;
    }
    if (hasCoding && !beast::iequals(req[http::field::transfer_encoding], "chunked")) return 501;
    if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > limits.maxHeaders) return 431;
    return 0;
}

ServerRequest toServerRequest(Parser::value_type&& req, const std::string& peer) {
    ServerRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    for (const auto& field : req) in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    in.body = std::move(req.body());
    in.remoteAddr = peer;
    return in;
}

bool hasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

// The handler's answer on the wire; keepAlive false announces the close.
http::response<http::string_body> toWire(ServerResponse&& out, bool headRequest, bool keepAlive) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(out.status >= 100 && out.status <= 999 ? out.status : 500));
    for (auto& [name, value] : out.headers) {
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
            beast::iequals(name, "Connection"))
            continue;
        res.insert(name, value);
    }
    if (!hasNoBody(out.status)) res.content_length(out.body.size());
    if (!headRequest && !hasNoBody(out.status)) res.body() = std::move(out.body);
    res.keep_alive(keepAlive);
    return res;
}

bool saysClose(const ServerResponse& out) {
    return std::any_of(out.headers.begin(), out.headers.end(), [](const auto& h) {
        return beast::iequals(h.first, "Connection") && beast::iequals(h.second, "close");
    });
}

std::string peerAddress(const tcp::socket& socket) {
    beast::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(key, beast::string_view(name.data(), name.size()))) return value;
    return {};
}

struct HttpServer::Impl {
    ServerHandler handler;
    QuickHandler quick;
    ServerLimits limits;
    asio::io_context io{1};  // accepts, and is the first I/O thread's
    tcp::acceptor acceptor{io};
    // The other I/O threads' while serving, each kept running until stop() begins.
    std::vector<std::unique_ptr<asio::io_context>> moreIo;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepMoreIo;
    std::size_t accepted = 0;                            // connections handed to the I/O threads
    asio::thread_pool* workers = nullptr;               // while serving
    std::size_t maxConnections = 0;                      // set when serving starts
    bool capLogged = false;                              // these two on the accepting thread only
    std::atomic<bool> closing = false;                   // stop() has begun

    // Shared by the I/O threads. A connection leaves connections before it closes its socket,
    // so one found here under the lock can be ended from any thread.
    std::mutex connectionsMu;
    struct Open {
        std::uint64_t number;    // tells a connection from a later one at the same address
        asio::io_context* loop;  // the I/O thread's it belongs to
    };
    std::unordered_map<beast::tcp_stream*, Open> connections;
    std::uint64_t opened = 0;
    std::unordered_set<beast::tcp_stream*> answering;    // those whose handler runs or answer is written
    // Kept-alive connections waiting for their next request, by when they began to wait.
    std::set<std::pair<Clock::time_point, beast::tcp_stream*>> idle;

    std::mutex mu;
    std::string address;  // as given to bind()
    bool bound = false;
    bool serving = false;
    bool stopRequested = false;

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serveConnection(tcp::socket socket, asio::io_context& loop);
    // One request read, answered and written; false when the connection has to end.
    asio::awaitable<bool> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, Clock::time_point ready,
                                   const std::string& peer);
    asio::awaitable<void> refuse(beast::tcp_stream& stream, int status);
    asio::awaitable<bool> bufferHeaderBlock(beast::tcp_stream& stream, beast::flat_buffer& buffer);
    asio::awaitable<int> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser);
    // Makes room for one more connection: at the cap, the longest idle one ends; false when
    // every connection is busy.
    bool roomForOneMore();
    // The I/O thread's context the next connection goes to: each in turn.
    asio::io_context& nextLoop();
    // Ends an open connection that is not answering, from any thread: its socket closes on its
    // own I/O thread, and what it waits for ends there; one that began answering meanwhile is
    // left open. The caller holds connectionsMu.
    void endConnection(beast::tcp_stream* stream, const Open& open);
    asio::awaitable<ServerResponse> callHandler(ServerRequest in);
    // The quick handler's answer, given on the I/O thread, or none when it declines.
    std::optional<ServerResponse> callQuickHandler(const ServerRequest& in);
    void closeEverything();
    template <class F> void withConnections(F&& f) {
        std::lock_guard lock(connectionsMu);
        f();
    }
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
    for (;;) {
        beast::error_code ec;
        asio::io_context* loop = &nextLoop();
        tcp::socket socket = co_await acceptor.async_accept(*loop, into(ec));
        // Every connection already waiting is taken at once: one accept per turn of the event
        // loop would leave a burst of new clients queued behind the busy connections.
        while (!ec) {
            beast::error_code ignored;
            if (roomForOneMore()) {
                socket.set_option(tcp::no_delay(true), ignored);
                asio::co_spawn(*loop, serveConnection(std::move(socket), *loop), asio::detached);
                ++accepted;
            } else {
                socket.close(ignored);
            }
            loop = &nextLoop();
            socket = acceptor.accept(*loop, ec);
        }
        if (!acceptor.is_open()) co_return;
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            asio::steady_timer pause(io, acceptRetry);
            co_await pause.async_wait(into(ec));
        }
    }
}

asio::io_context& HttpServer::Impl::nextLoop() {
    const std::size_t turn = accepted % (moreIo.size() + 1);
    return turn == 0 ? io : *moreIo[turn - 1];
}

void HttpServer::Impl::endConnection(beast::tcp_stream* stream, const Open& open) {
    auto close = [stream] {
        beast::error_code ec;
        stream->socket().close(ec);
    };
    if (open.loop->get_executor().running_in_this_thread()) return close();
    asio::post(*open.loop, [this, stream, number = open.number, close] {
        std::lock_guard lock(connectionsMu);
        auto it = connections.find(stream);
        if (it != connections.end() && it->second.number == number && !answering.count(stream)) close();
    });
}

bool HttpServer::Impl::roomForOneMore() {
    std::lock_guard lock(connectionsMu);
    if (connections.size() < maxConnections) return true;
    if (!capLogged) {
        capLogged = true;
        logLine("http " + address + ": " + std::to_string(maxConnections) +
                " connections open, as many as it takes; idle ones make room for new ones");
    }
    if (idle.empty()) return false;
    beast::tcp_stream* longest = idle.begin()->second;
    endConnection(longest, connections.at(longest));  // its wait ends, and with it the connection
    idle.erase(idle.begin());
    return true;
}

asio::awaitable<void> HttpServer::Impl::serveConnection(tcp::socket socket, asio::io_context& loop) {
    const std::string peer = peerAddress(socket);
    beast::error_code ec;
    socket.non_blocking(true, ec);  // a write made at once never waits (see exchange)
    if (ec) co_return;
    beast::tcp_stream stream(std::move(socket));
    withConnections([&] { connections.emplace(&stream, Open{++opened, &loop}); });
    beast::flat_buffer buffer;
    bool firstRequest = true;
    for (auto ready = Clock::now();; ready = Clock::now()) {
        if (buffer.size() == 0) {  // else a pipelined request is already here
            buffer.shrink_to_fit();
            // Until the first byte of a request arrives the connection is idle, and at the cap it
            // makes room for a new one.
            stream.expires_at(firstRequest ? ready + std::min(limits.headers, limits.request) : ready + limits.idle);
            const std::pair waiting{Clock::now(), &stream};
            withConnections([&] { idle.insert(waiting); });
            std::size_t n = co_await stream.async_read_some(buffer.prepare(idleReadBytes), into(ec));
            withConnections([&] { idle.erase(waiting); });
            if (ec) break;
            buffer.commit(n);
            if (!firstRequest) ready = Clock::now();
        }
        firstRequest = false;
        if (!co_await exchange(stream, buffer, ready, peer)) break;
    }
    // Ends the connection gracefully: the client gets to read the answer before the close.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(lingerTime);
    char sink[4096];
    for (std::size_t dropped = 0; !ec && dropped < lingerBytes;)
        dropped += co_await stream.async_read_some(asio::buffer(sink), into(ec));
    withConnections([&] { connections.erase(&stream); });
    stream.close();
}

asio::awaitable<bool> HttpServer::Impl::exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                 Clock::time_point ready, const std::string& peer) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(limits.maxBodyBytes);
    beast::error_code ec;
    stream.expires_at(ready + std::min(limits.headers, limits.request));
    if (!co_await bufferHeaderBlock(stream, buffer)) co_return false;
    if (hasFoldedLine(buffered(buffer))) {
        co_await refuse(stream, 400);
        co_return false;
    }
    // The header block is buffered: parsed here at once, without a round through the event loop;
    // only what the parser finds unfinished is read on.
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more) {
        ec = {};
        co_await http::async_read_header(stream, buffer, parser, into(ec));
    }
    int refusal = ec ? refusalFor(ec) : refusalFor(parser.get(), limits);
    if (ec && !refusal) co_return false;
    if (refusal) {
        co_await refuse(stream, refusal);
        co_return false;
    }

    stream.expires_at(ready + limits.request);
    if (!parser.is_done()) {
        if (parser.get().version() == 11 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(stream, asio::buffer(interim), into(ec));
            if (ec) co_return false;
        }
        if (int status = co_await readBody(stream, buffer, parser)) {
            if (status > 0) co_await refuse(stream, status);
            co_return false;
        }
    }

    const bool headRequest = parser.get().method() == http::verb::head;
    const bool keepAlive = parser.get().keep_alive();
    withConnections([&] { answering.insert(&stream); });
    ServerRequest request = toServerRequest(parser.release(), peer);
    request.peerGone = [fd = stream.socket().native_handle()] { return peerClosed(static_cast<std::uintptr_t>(fd)); };
    // Not one conditional expression: g++ 12 miscompiles a co_await inside one.
    std::optional<ServerResponse> quickAnswer = callQuickHandler(request);
    ServerResponse out;
    if (quickAnswer) out = std::move(*quickAnswer);
    else out = co_await callHandler(std::move(request));
    const bool close = !keepAlive || saysClose(out) || closing;
    auto res = toWire(std::move(out), headRequest, !close);
    // Most answers fit the socket's send buffer: written at once they need no timer and no round
    // through the event loop. What does not fit is written on within the write limit.
    http::response_serializer<http::string_body> serializer(res);
    http::write(stream.socket(), serializer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        stream.expires_after(limits.write);
        co_await http::async_write(stream, serializer, into(ec));
    }
    withConnections([&] { answering.erase(&stream); });
    co_return !ec && !close && !closing;
}

// Reads until the buffer holds the whole header block (or more than the header limit allows, for
// the parser to refuse); false when the connection ends first.
asio::awaitable<bool> HttpServer::Impl::bufferHeaderBlock(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    while (!endsHeaderBlock(buffered(buffer)) && buffer.size() <= limits.maxHeaderBytes) {
        beast::error_code ec;
        std::size_t n = co_await stream.async_read_some(buffer.prepare(idleReadBytes), into(ec));
        if (ec) co_return false;
        buffer.commit(n);
    }
    co_return true;
}

// Reads the body into the parser: 0 once it is whole; the status to refuse it with; or -1 when
// the connection is to be dropped without an answer.
asio::awaitable<int> HttpServer::Impl::readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
    const auto fieldsInHeader = std::distance(parser.get().begin(), parser.get().end());
    parser.eager(true);  // so that what it leaves unread always starts at a chunk's framing
    while (!parser.is_done()) {
        // A framing line never ends with a bare line feed; the parser would wait for a carriage
        // return that never comes.
        if (parser.chunked() && framingEndsInBareLineFeed(buffered(buffer))) co_return 400;
        beast::error_code ec;
        co_await http::async_read_some(stream, buffer, parser, into(ec));
        if (ec) co_return refusalFor(ec) ? refusalFor(ec) : -1;
    }
    // Fields after the last chunk would change a request whose header was already judged.
    if (std::distance(parser.get().begin(), parser.get().end()) != fieldsInHeader) co_return 400;
    co_return 0;
}

asio::awaitable<void> HttpServer::Impl::refuse(beast::tcp_stream& stream, int status) {
    http::response<http::empty_body> res(static_cast<http::status>(status), 11);
    res.content_length(0);
    res.keep_alive(false);
    beast::error_code ec;
    stream.expires_after(limits.write);
    co_await http::async_write(stream, res, into(ec));
}

// Runs the handler on a worker; the coroutine goes on on its connection's I/O thread.
asio::awaitable<ServerResponse> HttpServer::Impl::callHandler(ServerRequest in) {
    co_return co_await asio::co_spawn(
        *workers,
        [this, &in]() -> asio::awaitable<ServerResponse> {
            ServerResponse out;
            try {
                handler(in, out);
            } catch (...) {
                out = ServerResponse{500, {}, {}};
            }
            co_return out;
        },
        asio::use_awaitable);
}

std::optional<ServerResponse> HttpServer::Impl::callQuickHandler(const ServerRequest& in) {
    if (!quick) return std::nullopt;
    ServerResponse out;
    try {
        if (!quick(in, out)) return std::nullopt;
    } catch (...) {
        out = ServerResponse{500, {}, {}};
    }
    return out;
}

// On the accepting thread: no new connection is accepted and every idle one ends; one whose
// handler runs ends once its answer is written, so serve() returns when the last answer is out.
void HttpServer::Impl::closeEverything() {
    closing = true;
    beast::error_code ec;
    acceptor.close(ec);
    keepMoreIo.clear();
    std::lock_guard lock(connectionsMu);
    for (const auto& [stream, open] : connections)
        if (!answering.count(stream)) endConnection(stream, open);
}

HttpServer::HttpServer(ServerHandler handler, ServerLimits limits, QuickHandler quick)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->quick = std::move(quick);
    impl_->limits = limits;
}

HttpServer::~HttpServer() { stop(); }

Result<int> HttpServer::bind(const std::string& address) {
    const std::string what = "listen tcp " + address;
    Impl& impl = *impl_;
    std::lock_guard lock(impl.mu);
    if (impl.bound) return Error(what + ": server already bound");

    auto split = splitHostPort(address);
    if (!split) return split.error().wrap(what);
    const std::string host = split->host.empty() ? "0.0.0.0" : split->host;
    beast::error_code ec;
    tcp::resolver resolver(impl.io);
    auto found = resolver.resolve(host, std::to_string(split->port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Error(what + ": lookup " + host + ": " + ec.message());

    for (const auto& entry : found) {
        impl.acceptor.close(ec);
        impl.acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) shareAddressOnlyAfterClose(static_cast<std::uintptr_t>(impl.acceptor.native_handle()));
        if (!ec) impl.acceptor.bind(entry.endpoint(), ec);
        if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) impl.acceptor.non_blocking(true, ec);
        if (!ec) break;
    }
    if (ec || !impl.acceptor.is_open()) {
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        return Error(what + ": bind: " + (ec ? ec.message() : "cannot bind"));
    }
    impl.address = address;
    impl.bound = true;
    return static_cast<int>(impl.acceptor.local_endpoint().port());
}

Status HttpServer::serve() {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mu);
    if (impl.stopRequested) return {};
    if (!impl.bound) return Error("serve: server not bound");
    if (impl.serving) return Error("serve " + impl.address + ": already serving");
    impl.serving = true;
    lock.unlock();

    impl.maxConnections = connectionCap(impl.limits.maxConnections);
    asio::thread_pool workers(static_cast<std::size_t>(std::max(1, impl.limits.threads)));
    impl.workers = &workers;
    std::mutex failedMu;
    Status result;
    auto run = [&](asio::io_context& io) {
        try {
            io.run();
        } catch (const std::exception& e) {
            std::lock_guard failed(failedMu);
            if (result.ok()) result = Error("serve " + impl.address + ": " + e.what());
        }
    };
    for (int i = 1; i < impl.limits.ioThreads; ++i) {
        impl.moreIo.push_back(std::make_unique<asio::io_context>(1));
        impl.keepMoreIo.push_back(asio::make_work_guard(*impl.moreIo.back()));
    }
    std::vector<std::thread> ioThreads;
    for (auto& io : impl.moreIo) ioThreads.emplace_back([&run, &io] { run(*io); });
    asio::co_spawn(impl.io, impl.acceptLoop(), asio::detached);
    run(impl.io);
    if (!impl.keepMoreIo.empty()) {  // the first I/O thread failed before stop()
        impl.keepMoreIo.clear();
        for (auto& io : impl.moreIo) io->stop();
    }
    for (auto& t : ioThreads) t.join();
    workers.join();
    impl.moreIo.clear();

    lock.lock();
    impl.serving = false;
    impl.stopRequested = true;  // the listening socket is gone: serving cannot start again
    return result;
}

void HttpServer::stop() {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.mu);
    impl.stopRequested = true;
    if (impl.serving) asio::post(impl.io, [&impl] { impl.closeEverything(); });
}

bool HttpServer::running() const {
    std::lock_guard lock(impl_->mu);
    return impl_->serving;
}

}  // namespace tessary
