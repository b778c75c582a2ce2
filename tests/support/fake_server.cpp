/*
 * Records and answers HTTP requests on loopback, and exchanges raw bytes over a plain socket. The
 * constructor registers one function for the methods it serves, binds a port, starts the accept
 * thread and returns once that runs. Workers then append to requests_ under mu_, which also guards
 * closing_, the flag that lets the destructor wake waiting handlers.
 */
#include "support/fake_server.h"

#include <stdexcept>

namespace tessary::test {

std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer(Handler handler) : handler_(std::move(handler)) {
    server_.set_keep_alive_timeout(1);  // idle client connections must not hold up the destructor
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec{req.method, req.target, req.path, req.headers, req.body};
        for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
            // Only the last entry of each name is dropped, so one that the client itself sent
            // under that name stays in the record.
            auto range = rec.headers.equal_range(added);
            if (range.first != range.second) rec.headers.erase(std::prev(range.second));
        }
        {
            // The lock ends before the handler runs, because a handler may call hold() or
            // requests(), which take the same mutex.
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(rec));
        }
        res.status = 200;
        if (handler_) handler_(req, res);
    };
    // A dot would not match line breaks, which a decoded path can contain.
    const std::string any = "[\\s\\S]*";
    server_.Get(any, serve);
    server_.Post(any, serve);
    server_.Put(any, serve);
    server_.Patch(any, serve);
    server_.Delete(any, serve);
    server_.Options(any, serve);

    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // httplib's stop() is ignored until the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
    {
        std::lock_guard lock(mu_);
        // This must precede the join, which waits for handlers still inside hold(). Setting the
        // flag under the mutex keeps a hold() that is about to sleep from missing the wake-up.
        closing_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

bool FakeServer::hold(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [this] { return closing_; });
}

RawConnection::RawConnection(int port) : socket_(LoopbackSocket::connectTo(port)) {}

bool RawConnection::send(std::string_view bytes) {
    while (socket_.valid() && !bytes.empty()) {
        const long n = socket_.send(bytes);
        if (n <= 0) return false;
        // The socket may take only part: if 4 of 10 bytes went out, the next round sends the other
        // 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return socket_.valid();
}

std::string RawConnection::receive(std::chrono::milliseconds quiet) {
    std::string out;
    char buf[16384];
    // The quiet time starts anew with each chunk, so it limits the gaps and not the whole wait.
    while (socket_.valid() && socket_.readable(quiet)) {
        const long n = socket_.receive(buf, sizeof(buf));
        if (n <= 0) {
            closedByPeer_ = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string rawExchange(int port, std::string_view bytes, std::chrono::milliseconds quiet) {
    RawConnection c(port);
    // The result is not looked at, so an answer is still read when the peer stopped taking bytes
    // early.
    c.send(bytes);
    return c.receive(quiet);
}

}  // namespace tessary::test
