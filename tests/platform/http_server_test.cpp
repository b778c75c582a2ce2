#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/fake_server.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::rawExchange;

// Keeps every request the handler saw; answers 207 naming method and target, echoing the body.
class Recorder {
public:
    ServerHandler handler() {
        return [this](const ServerRequest& req, ServerResponse& res) {
            {
                std::lock_guard lock(mu_);
                seen_.push_back(req);
            }
            res.status = 207;
            res.headers = {{"X-Method", req.method}, {"X-Target", req.target}, {"Content-Type", "text/plain"}};
            res.body = "got " + req.body;
        };
    }
    std::vector<ServerRequest> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    std::vector<ServerRequest> seen_;
};

ServerLimits testLimits() {
    ServerLimits limits;
    limits.read = 5s;
    limits.write = 5s;
    limits.idle = 1s;
    limits.threads = 4;
    return limits;
}

// An HttpServer on 127.0.0.1 and a free port, serving on its own thread.
class Served {
public:
    explicit Served(ServerHandler handler, ServerLimits limits = testLimits()) : server_(std::move(handler), limits) {
        auto port = server_.bind("127.0.0.1:0");
        if (!port) {
            ADD_FAILURE() << port.error().message();
            return;
        }
        port_ = *port;
        thread_ = std::thread([this] { served_ = server_.serve(); });
        while (!server_.running()) std::this_thread::sleep_for(1ms);
    }
    ~Served() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
        EXPECT_TRUE(served_.ok()) << served_.error().message();
    }
    int port() const { return port_; }

private:
    HttpServer server_;
    int port_ = 0;
    std::thread thread_;
    Status served_;
};

// "HTTP/1.1 207 ..." -> 207
int statusOf(const std::string& response) {
    if (response.size() < 12 || response.rfind("HTTP/1.", 0) != 0) return 0;
    return std::stoi(response.substr(9, 3));
}

TEST(HttpServer, EveryMethodAndRawTargetReachesTheHandler) {
    struct Case {
        std::string method, target, version;
    };
    const Case cases[] = {
        {"GET", "/api/status/", "HTTP/1.1"},
        {"GET", "/api/%73tatus", "HTTP/1.1"},
        {"GET", "/a/../b?x=%2F&y=%zz", "HTTP/1.1"},
        {"GET", "/search?q=what?", "HTTP/1.1"},
        {"GET", "http://example.com/absolute", "HTTP/1.1"},
        {"HEAD", "/head", "HTTP/1.1"},
        {"OPTIONS", "*", "HTTP/1.1"},
        {"TRACE", "/trace", "HTTP/1.1"},
        {"DELETE", "/item/7", "HTTP/1.1"},
        {"FOO", "/api/status", "HTTP/1.1"},
        {"PROPFIND", "/dav/", "HTTP/1.0"},
        {"get", "/lower", "HTTP/1.1"},
    };
    Recorder recorder;
    Served served(recorder.handler());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::string response = rawExchange(
            served.port(), c.method + " " + c.target + " " + c.version + "\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(response), 207) << response;
        EXPECT_NE(response.find("X-Target: " + c.target + "\r\n"), std::string::npos) << response;
        if (c.method == "HEAD") {
            EXPECT_EQ(response.find("got"), std::string::npos) << response;
        }
    }
    auto seen = recorder.seen();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, cases[i].method);
        EXPECT_EQ(seen[i].target, cases[i].target);
        EXPECT_EQ(seen[i].remoteAddr, "127.0.0.1") << cases[i].method;
    }
}

TEST(HttpServer, DeliversHeadersAndBodyAsReceived) {
    struct Case {
        std::string name, request, body;
    };
    const std::string form(20000, 'f');
    const std::string multipart = "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--zz--\r\n";
    const Case cases[] = {
        {"length", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"chunked", "PUT /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "abcde"},
        {"multipart kept raw",
         "POST /p HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=zz\r\nContent-Length: " +
             std::to_string(multipart.size()) + "\r\n\r\n" + multipart,
         multipart},
        {"large form", "PATCH /p HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(form.size()) + "\r\n\r\n" + form,
         form},
        {"delete with body", "DELETE /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "abc"},
        {"empty", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", ""},
        {"no framing", "POST /p HTTP/1.1\r\nHost: x\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        Served served(recorder.handler());
        std::string request = c.request;
        request.insert(request.find("\r\n") + 2, "X-Custom-Name: v1\r\nREMOTE_ADDR: 10.9.9.9\r\nConnection: close\r\n");
        auto start = std::chrono::steady_clock::now();
        std::string response = rawExchange(served.port(), request);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the server waited for a body";
        EXPECT_EQ(statusOf(response), 207) << response;
        auto seen = recorder.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].body, c.body);
        EXPECT_EQ(seen[0].remoteAddr, "127.0.0.1");
        EXPECT_EQ(seen[0].header("x-custom-name"), "v1");
        EXPECT_EQ(seen[0].header("Host"), "x");
        int remoteEntries = 0;
        for (const auto& [name, value] : seen[0].headers) {
            if (name == "REMOTE_ADDR") {
                ++remoteEntries;
                EXPECT_EQ(value, "10.9.9.9");
            }
            EXPECT_NE(name, "REMOTE_PORT");
            EXPECT_NE(name, "LOCAL_ADDR");
        }
        EXPECT_EQ(remoteEntries, 1);
        bool customNameAsSent = false;
        for (const auto& [name, value] : seen[0].headers) customNameAsSent |= name == "X-Custom-Name";
        EXPECT_TRUE(customNameAsSent);
    }
}

TEST(HttpServer, RefusesBodiesOverTheLimitAndAmbiguousFraming) {
    struct Case {
        std::string name, request;
        int status;
    };
    const Case cases[] = {
        {"at the limit", "POST /p HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef", 207},
        {"declared over", "POST /p HTTP/1.1\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", 413},
        {"declared huge", "PUT /p HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
        {"chunked over", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
         413},
        {"both framings", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"bad length", "POST /p HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", 400},
        {"unknown coding", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
    };
    ServerLimits limits = testLimits();
    limits.maxBodyBytes = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        Served served(recorder.handler(), limits);
        RawConnection conn(served.port());
        conn.send(c.request);
        std::string response = conn.receive(3s);
        EXPECT_EQ(statusOf(response), c.status) << response;
        EXPECT_EQ(recorder.seen().size(), c.status == 207 ? 1u : 0u);
        if (c.status != 207) {
            EXPECT_TRUE(conn.closedByPeer()) << "connection left open";
        }
    }
}

// httplib decodes compressed request bodies; the limit must hold for the decoded bytes.
TEST(HttpServer, LimitCountsDecodedBytesOfACompressedRequestBody) {
    const std::string gzip60("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x24\x1f\x00\x00\x29\xbd\x98\x1f"
                             "\x3c\x00\x00\x00",
                             24);  // 60 times 'a'
    const std::string gzip1000("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x1c\x05\xa3\x60\x14\x0c\x77"
                               "\x00\x00\x03\xda\x38\x9a\xe8\x03\x00\x00",
                               29);  // 1000 times 'a'
    ServerLimits limits = testLimits();
    limits.maxBodyBytes = 100;
    Recorder recorder;
    Served served(recorder.handler(), limits);
    for (const auto& [compressed, status] : {std::pair{gzip60, 207}, std::pair{gzip1000, 413}}) {
        SCOPED_TRACE(status);
        std::string response = rawExchange(served.port(), "POST /z HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                          "Content-Encoding: gzip\r\nContent-Length: " +
                                                              std::to_string(compressed.size()) + "\r\n\r\n" + compressed);
        EXPECT_EQ(statusOf(response), status) << response;
    }
    auto seen = recorder.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, std::string(60, 'a'));
}

TEST(HttpServer, MalformedRequestsGetA400WithoutTheHandler) {
    Recorder recorder;
    Served served(recorder.handler());
    for (std::string request : {"GET /x HTTP/2.0\r\n\r\n", "GET /x\r\n\r\n", "garbage\r\n\r\n",
                                "G(T /x HTTP/1.1\r\n\r\n", "GET /x HTTP/1.1 extra\r\n\r\n"}) {
        SCOPED_TRACE(request);
        RawConnection conn(served.port());
        conn.send(request + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string response = conn.receive(3s);
        EXPECT_EQ(statusOf(response), 400) << response;
        // Nothing after a request that could not be read is taken for another request.
        EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos) << response;
        EXPECT_TRUE(conn.closedByPeer());
    }
    EXPECT_TRUE(recorder.seen().empty());
}

// A request whose body the server did not read (a method httplib does not parse, or a GET that
// carries a body) must end its connection: bytes that follow are not a new request.
TEST(HttpServer, ConnectionEndsAfterARequestItCouldNotRead) {
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    for (std::string head : {"FOO /first HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n",
                             "GET /first HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n"}) {
        SCOPED_TRACE(head);
        Recorder recorder;
        ServerLimits limits = testLimits();
        limits.idle = 30s;  // only the server's decision may end the connection here
        Served served(recorder.handler(), limits);
        RawConnection conn(served.port());
        conn.send(head);
        std::string response = conn.receive(1s);
        EXPECT_EQ(statusOf(response), 207) << response;
        EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
        EXPECT_TRUE(conn.closedByPeer());
        conn.send(smuggled);
        EXPECT_EQ(conn.receive(1s), "");
        auto seen = recorder.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, "/first");
    }
}

// Also when the handler answers with an error status, and with requests sent back to back.
TEST(HttpServer, KeepsAliveForOrdinaryRequests) {
    std::atomic<int> calls{0};
    Served served([&](const ServerRequest& req, ServerResponse& res) {
        ++calls;
        res.status = 404;
        res.body = req.target + ":" + req.body;
    });
    RawConnection conn(served.port());
    for (int i = 0; i < 2; ++i) {
        conn.send("POST /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
        std::string response = conn.receive(300ms);
        EXPECT_EQ(statusOf(response), 404) << response;
        EXPECT_NE(response.find("/n" + std::to_string(i) + ":" + std::to_string(i)), std::string::npos) << response;
        EXPECT_FALSE(conn.closedByPeer());
    }
    conn.send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string pipelined = conn.receive(300ms);
    EXPECT_NE(pipelined.find("/p1:"), std::string::npos) << pipelined;
    EXPECT_NE(pipelined.find("/p2:"), std::string::npos) << pipelined;
    EXPECT_FALSE(conn.closedByPeer());
    EXPECT_EQ(calls.load(), 4);
}

TEST(HttpServer, AnswersWithTheHandlersStatusHeadersAndBody) {
    Served served([](const ServerRequest&, ServerResponse& res) {
        res.status = 418;
        res.headers = {{"X-One", "1"}, {"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
        res.body = R"({"ok":false})";
    });
    std::string response = rawExchange(served.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto end = response.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << response;
    EXPECT_EQ(response.substr(end + 4), R"({"ok":false})");
    std::vector<std::string> lines;
    for (size_t at = 0; at < end;) {
        auto next = response.find("\r\n", at);
        lines.push_back(response.substr(at, next - at));
        at = next + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, 13), "HTTP/1.1 418 ");
    std::vector<std::string> headers(lines.begin() + 1, lines.end());
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers, (std::vector<std::string>{"Cache-Control: no-store", "Connection: close",
                                                 "Content-Length: 12", "Content-Type: application/json", "X-One: 1"}));
}

TEST(HttpServer, HandlerExceptionsBecome500) {
    Served served([](const ServerRequest&, ServerResponse&) { throw std::runtime_error("boom"); });
    std::string response = rawExchange(served.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(response), 500) << response;
    EXPECT_EQ(response.find("boom"), std::string::npos) << response;
}

TEST(HttpServer, BindsTheUsualAddressForms) {
    std::vector<std::string> addresses = {"127.0.0.1:0", ":0", "localhost:0", "0.0.0.0:0"};
    std::ifstream inet6("/proc/net/if_inet6");
    std::string line;
    bool hasIpv6Loopback = false;
    while (std::getline(inet6, line)) hasIpv6Loopback |= line.rfind("00000000000000000000000000000001", 0) == 0;
    if (hasIpv6Loopback) addresses.push_back("[::1]:0");
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        HttpServer server([](const ServerRequest&, ServerResponse&) {});
        auto port = server.bind(address);
        ASSERT_TRUE(port.ok()) << port.error().message();
        EXPECT_GT(*port, 0);
    }
}

TEST(HttpServer, RejectsBadListenAddresses) {
    struct Case {
        std::string address, reason;
    };
    const Case cases[] = {
        {"127.0.0.1", "missing port"},
        {"127.0.0.1:", "missing port"},
        {"", "missing port"},
        {"127.0.0.1:http", "invalid port"},
        {"127.0.0.1:-1", "invalid port"},
        {"127.0.0.1:8o", "invalid port"},
        {"127.0.0.1:65536", "out of range"},
        {"127.0.0.1:99999999999999999999", "invalid port"},
        {"::1:80", "too many colons"},
        {"[::1:80", "missing ']'"},
        {"[::1]", "missing port"},
        {"[::1]x:80", "missing port"},
        {"300.1.1.1:0", "lookup 300.1.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        HttpServer server([](const ServerRequest&, ServerResponse&) {});
        auto port = server.bind(c.address);
        ASSERT_FALSE(port.ok()) << "bound port " << *port;
        EXPECT_EQ(port.error().message().rfind("listen tcp " + c.address + ": ", 0), 0u) << port.error().message();
        EXPECT_NE(port.error().message().find(c.reason), std::string::npos) << port.error().message();
    }
}

TEST(HttpServer, AddressInUseIsAnError) {
    HttpServer first([](const ServerRequest&, ServerResponse&) {});
    auto port = first.bind("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().message();
    const std::string address = "127.0.0.1:" + std::to_string(*port);
    HttpServer second([](const ServerRequest&, ServerResponse&) {});
    auto again = second.bind(address);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "listen tcp " + address + ": bind: Address already in use");
}

TEST(HttpServer, DestroyingAnUnservedServerReleasesItsPort) {
    int port = 0;
    {
        HttpServer server([](const ServerRequest&, ServerResponse&) {});
        auto bound = server.bind("127.0.0.1:0");
        ASSERT_TRUE(bound.ok()) << bound.error().message();
        port = *bound;
    }
    HttpServer again([](const ServerRequest&, ServerResponse&) {});
    auto bound = again.bind("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(bound.ok()) << bound.error().message();
}

TEST(HttpServer, ServeNeedsABind) {
    HttpServer server([](const ServerRequest&, ServerResponse&) {});
    auto served = server.serve();
    EXPECT_FALSE(served.ok());
}

TEST(HttpServer, StopBeforeServeMakesServeReturnAtOnce) {
    HttpServer server([](const ServerRequest&, ServerResponse&) {});
    ASSERT_TRUE(server.bind("127.0.0.1:0").ok());
    server.stop();
    auto served = server.serve();
    EXPECT_TRUE(served.ok()) << served.error().message();
    EXPECT_FALSE(server.running());
    server.stop();
}

TEST(HttpServer, StopEndsServeFromAnotherThread) {
    Recorder recorder;
    HttpServer server(recorder.handler(), testLimits());
    auto port = server.bind("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    Status served;
    std::thread serving([&] { served = server.serve(); });
    while (!server.running()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(statusOf(rawExchange(*port, "GET /up HTTP/1.1\r\nConnection: close\r\n\r\n")), 207);
    server.stop();
    server.stop();
    serving.join();
    EXPECT_TRUE(served.ok()) << served.error().message();
    EXPECT_FALSE(server.running());
    auto again = server.serve();  // returns at once after a stop
    EXPECT_TRUE(again.ok()) << again.error().message();
}

// Neither an idle connection nor a client stuck halfway through its request holds up stop().
TEST(HttpServer, StopDoesNotWaitForSlowClients) {
    ServerLimits limits = testLimits();
    limits.read = 60s;
    limits.idle = 60s;
    HttpServer server([](const ServerRequest&, ServerResponse&) {}, limits);
    auto port = server.bind("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    std::thread serving([&] { (void)server.serve(); });
    while (!server.running()) std::this_thread::sleep_for(1ms);
    RawConnection idle(*port);
    RawConnection halfway(*port);
    halfway.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    server.stop();
    serving.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A stop that races with the start of serve() must still end it.
TEST(HttpServer, StopRacingTheStartOfServe) {
    // The delays sweep the moment serve() starts on the other thread.
    for (int i = 0; i < 200; ++i) {
        HttpServer server([](const ServerRequest&, ServerResponse&) {}, testLimits());
        ASSERT_TRUE(server.bind("127.0.0.1:0").ok());
        std::atomic<bool> started{false};
        std::thread serving([&] {
            started = true;
            (void)server.serve();
        });
        while (!started) std::this_thread::yield();
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(250 * (i % 40));
        while (std::chrono::steady_clock::now() < until) {
        }
        server.stop();
        serving.join();
        EXPECT_FALSE(server.running());
    }
}

}  // namespace
}  // namespace tessary
