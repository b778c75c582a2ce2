// A server on 127.0.0.1 and a free port for benchmarks, serving on its own thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/http_server.h"

namespace tessary {

// Serves handler from construction until destruction.
class LoopbackServer {
public:
    explicit LoopbackServer(ServerHandler handler) : server_(std::move(handler)) {
        port_ = *server_.bind("127.0.0.1:0");
        thread_ = std::thread([this] { (void)server_.serve(); });
        while (!server_.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    HttpServer server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tessary
