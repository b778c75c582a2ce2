// An HttpServer of our own on 127.0.0.1 and a free port, serving on its own thread from
// construction until destruction (servingThread(): the one that runs serve(), the I/O thread),
// and helpers for reading its raw answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/http_server.h"

namespace tessary::test {

class Served {
public:
    explicit Served(ServerHandler handler, ServerLimits limits = {}, QuickHandler quick = {})
        : server_(std::move(handler), limits, std::move(quick)) {
        auto port = server_.bind("127.0.0.1:0");
        if (!port) {
            ADD_FAILURE() << port.error().message();
            return;
        }
        port_ = *port;
        thread_ = std::thread([this] { served_ = server_.serve(); });
        servingThread_ = thread_.get_id();
        while (!server_.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Served() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
        EXPECT_TRUE(served_.ok()) << served_.error().message();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    int port() const { return port_; }
    std::thread::id servingThread() const { return servingThread_; }

private:
    HttpServer server_;
    int port_ = 0;
    std::thread thread_;
    std::thread::id servingThread_;
    Status served_;
};

// The status of a raw answer ("HTTP/1.1 207 ..." gives 207), 0 when there is none.
inline int statusOf(const std::string& response) {
    if (response.size() < 12 || response.rfind("HTTP/1.", 0) != 0) return 0;
    return std::stoi(response.substr(9, 3));
}

}  // namespace tessary::test
