/*
 * Drives an HTTP server over loopback sockets with hand-written request bytes and checks what
 * reaches the handler, what comes back on the wire and when connections close. Most tests start a
 * server with short limits around a recording or scripted handler, send raw text through a
 * one-shot exchange or a held-open connection, then compare the reply and the recorded requests.
 * Handlers run on the server's threads, so state they share with a test is atomic or guarded by a
 * mutex, and it is declared before the server so that it outlives it. Binding comes before
 * serving, and a stop is final. The later tests cover quick handlers on the I/O thread, slow
 * readers and shutdown, using polls with an upper bound and time limits chosen to tell a prompt
 * reaction from an expired timer.
 */
#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/fake_server.h"
#include "support/served.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::rawExchange;
using test::statusOf;

// Keeps every request the handler saw; answers 207 naming method and target, echoing the body.
class Recorder {
public:
    // The returned handler captures this, so the Recorder must outlive the server that runs it.
    // The tests declare the Recorder first, which makes it the last of the two to be destroyed.
    ServerHandler handler() {
        return [this](const ServerRequest& req, ServerResponse& res) {
            {
                // Workers may call the handler at the same time, so the append is guarded. The
                // lock ends before the response is filled in, because that part touches no shared
                // state.
                std::lock_guard lock(mu_);
                seen_.push_back(req);
            }
            // 207 is neither the default status nor one the server's own refusals use here, so
            // seeing it proves that the handler produced the answer.
            res.status = 207;
            res.headers = {{"X-Method", req.method}, {"X-Target", req.target}, {"Content-Type", "text/plain"}};
            res.body = "got " + req.body;
        };
    }
    // Returns a copy made under the lock, so a test can index and compare the requests while the
    // server is still running. The handler records a request before it answers, so once a 207 has
    // arrived its request is in the copy.
    std::vector<ServerRequest> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    // Mutable so that the const seen() can lock it.
    mutable std::mutex mu_;
    std::vector<ServerRequest> seen_;
};

// The values relate to the waits in the tests: a 300 ms receive fits well inside the 1 s idle
// limit, so a connection found closed after it was not closed for idling, and a 4 s bound sits
// below the 5 s request limit.
ServerLimits testLimits() {
    ServerLimits limits;
    limits.headers = 5s;
    limits.request = 5s;
    limits.write = 5s;
    limits.idle = 1s;
    limits.threads = 4;
    return limits;
}

// The server under test with this file's short limits.
struct Served : test::Served {
    // With the default, empty quick handler no request is answered on the I/O thread by test code,
    // and the tests that pass only a handler exercise the worker path.
    explicit Served(ServerHandler handler, ServerLimits limits = testLimits(), QuickHandler quick = {})
        : test::Served(std::move(handler), limits, std::move(quick)) {}
};

TEST(HttpServer, EveryMethodAndRawTargetReachesTheHandler) {
    struct Case {
        std::string method, target, version;
    };
    // The targets must arrive exactly as typed: escapes stay undecoded (%73), dot segments
    // unresolved, a broken escape (%zz) tolerated, and the absolute and "*" forms untouched.
    // Methods are unrestricted too: unknown names and lower case "get" go through unchanged.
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
    // Each exchange has its answer before the next begins, so the recorder's order equals the
    // table's order, and the index-by-index comparison below depends on that.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::string response = rawExchange(
            served.port(), c.method + " " + c.target + " " + c.version + "\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(response), 207) << response;
        // Including the CRLF in the search pins the end of the value, so a target with something
        // appended would not match.
        EXPECT_NE(response.find("X-Target: " + c.target + "\r\n"), std::string::npos) << response;
        // The handler sets a body starting with "got" for HEAD as well; it is the server that must
        // leave it off the wire.
        if (c.method == "HEAD") {
            EXPECT_EQ(response.find("got"), std::string::npos) << response;
        }
    }
    auto seen = recorder.seen();
    // This has to be an ASSERT: the loop below uses the index of seen to read cases, so extra
    // requests would read past the table.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, cases[i].method);
        EXPECT_EQ(seen[i].target, cases[i].target);
        EXPECT_EQ(seen[i].remoteAddr, "127.0.0.1") << cases[i].method;
        EXPECT_EQ(seen[i].header("Host"), "x") << cases[i].method;
    }
}

TEST(HttpServer, DeliversHeadersAndBodyAsReceived) {
    struct Case {
        std::string name, request, body;
    };
    const std::string form(20000, 'f');
    const std::string multipart = "--zz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--zz--\r\n";
    // The cases cover each way a body's end is found: a length, chunks, and neither. Without
    // framing the body is empty and the server must not wait for more. The multipart and form
    // types check that the content type triggers no parsing, since the handler must get the raw
    // bytes.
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
        // Inserts the extra headers right after the request line. For "POST /p HTTP/1.1" the first
        // CRLF is at 16, so they go in at 18, ahead of the case's own headers and clear of its
        // body.
        request.insert(request.find("\r\n") + 2, "X-Custom-Name: v1\r\nREMOTE_ADDR: 10.9.9.9\r\nConnection: close\r\n");
        auto start = std::chrono::steady_clock::now();
        std::string response = rawExchange(served.port(), request);
        // The bound is under the 5 s header and request limits, so a server that waited for bytes
        // that are not coming would exceed it even if it answered at the deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the server waited for a body";
        EXPECT_EQ(statusOf(response), 207) << response;
        auto seen = recorder.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].body, c.body);
        EXPECT_EQ(seen[0].remoteAddr, "127.0.0.1");
        // The header was sent as X-Custom-Name, so this lookup must ignore case, while the loop
        // further down checks that the stored name keeps the client's spelling.
        EXPECT_EQ(seen[0].header("x-custom-name"), "v1");
        EXPECT_EQ(seen[0].header("Host"), "x");
        // A client header called REMOTE_ADDR must stay an ordinary header: present once with the
        // client's value, not joined by an entry of the server's own, and without effect on
        // remoteAddr, which comes from the connection.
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

// Each refused request is answered by the server alone and ends its connection, so nothing
// after it can be taken for a request of its own.
TEST(HttpServer, RefusesAmbiguousFramingAndOversizedRequests) {
    struct Case {
        std::string name, request;
        int status;
    };
    // Shared start of the chunked cases; each one appends its own chunk lines, data and
    // terminator.
    const std::string chunked = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 101 fields of 8 to 10 bytes come to 900 bytes, so the refusal must come from the number of
    // headers, not their size. The 70000-byte header below tests the size on its own.
    const std::string manyHeaders = [] {
        std::string h;
        for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
        return h;
    }();
    // The body limit is 16 bytes. Chunk size "10" is hexadecimal for 16 and just fits; two chunks
    // of "a" are 10 bytes each, so the sum of 20 is over although neither chunk is. The 400 cases
    // are those where two readers could disagree on where the body or a header ends, such as both
    // framings at once, repeated lengths, folded lines or a bare LF. A line feed within counted
    // chunk data is plain data and is accepted.
    const Case cases[] = {
        {"at the limit", "POST /p HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef", 207},
        {"chunked at the limit", chunked + "10\r\n0123456789abcdef\r\n0\r\n\r\n", 207},
        {"declared over", "POST /p HTTP/1.1\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", 413},
        {"declared huge", "PUT /p HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", 413},
        {"chunked over", chunked + "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", 413},
        {"negative chunk size", chunked + "-5\r\nabcde\r\n0\r\n\r\n", 400},
        {"chunk size not hexadecimal", chunked + "zz\r\nabc\r\n0\r\n\r\n", 400},
        {"chunk without its CRLF", chunked + "3\r\nabcXX3\r\ndef\r\n0\r\n\r\n", 400},
        {"both framings", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         400},
        {"chunked then identity",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {"identity then chunked",
         "POST /p HTTP/1.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {"two equal lengths", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"length list", "POST /p HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
        {"bad length", "POST /p HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", 400},
        {"unknown coding", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
        {"space before the colon", "GET /p HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"two Hosts", "GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
        {"two Origins",
         "POST /p HTTP/1.1\r\nOrigin: http://127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n", 400},
        {"chunk lines ending in a bare LF", chunked + "3\nabc\n0\n\n", 400},
        {"chunk data ending in a bare LF", chunked + "3\r\nabc\n0\r\n\r\n", 400},
        {"a line feed inside chunk data", chunked + "3\r\na\nc\r\n0\r\n\r\n", 207},
        {"trailers after the last chunk", chunked + "3\r\nabc\r\n0\r\nX-Trailer: v\r\n\r\n", 400},
        {"Transfer-Encoding on a folded line",
         "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
        {"any folded header", "GET /p HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", 400},
        {"Host with an empty port", "GET /p HTTP/1.1\r\nHost: 127.0.0.1:\r\n\r\n", 400},
        {"bracketed Host with an empty port", "GET /p HTTP/1.1\r\nHost: [::1]:\r\n\r\n", 400},
        {"Host with a port", "GET /p HTTP/1.1\r\nHost: [::1]:8793\r\n\r\n", 207},
        {"too many headers", "GET /p HTTP/1.1\r\n" + manyHeaders + "\r\n", 431},
        {"headers too large", "GET /p HTTP/1.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431},
    };
    ServerLimits limits = testLimits();
    limits.maxBodyBytes = 16;
    Recorder recorder;
    Served served(recorder.handler(), limits);
    // Counts the requests that should have reached the handler, so that the total at the end also
    // exposes any refused request that slipped through.
    std::size_t handled = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(served.port());
        // The appended GET is a probe. After an accepted request it must be answered too, which
        // shows the body's end was found exactly; after a refused one it must vanish.
        conn.send(c.request + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
        // An accepted connection stays open, so the wait runs its full length and is kept short. A
        // refused one is closed by the server, which ends the wait early, so 3 s is just an upper
        // bound.
        std::string response = conn.receive(c.status == 207 ? 300ms : 3s);
        EXPECT_EQ(statusOf(response), c.status) << response;
        if (c.status == 207) {
            handled += 2;  // the request and the one after it
            continue;
        }
        // Searching from index 1 skips the status line at index 0, so a hit would be the start of
        // another response.
        EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << response;
        EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
        EXPECT_TRUE(conn.closedByPeer()) << "connection left open";
    }
    // Four cases are accepted and each brings its probe along, so 8 requests are expected; the
    // refused cases add nothing.
    EXPECT_EQ(recorder.seen().size(), handled);
}

TEST(HttpServer, MalformedRequestsGetA400WithoutTheHandler) {
    Recorder recorder;
    Served served(recorder.handler());
    // In turn: an unsupported version, a missing version, a lone word, a character not allowed in
    // a method name, and an extra field after the version.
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
    // One recorder serves the whole loop, so being empty here means that neither a malformed
    // request nor a GET /after behind it was handed over.
    EXPECT_TRUE(recorder.seen().empty());
}

// A body sent with any method is read as that request's body: nothing in it is taken for a
// request of its own.
TEST(HttpServer, ABodyOnAnyMethodBelongsToItsRequest) {
    // The body is itself a complete, valid request. A server that ignored the body of a GET or of
    // an unknown method would go on to parse it as the next request.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    for (std::string method : {"FOO", "GET", "propfind"}) {
        SCOPED_TRACE(method);
        // A new recorder and server for each method keep the expected count at one request per
        // round.
        Recorder recorder;
        Served served(recorder.handler());
        RawConnection conn(served.port());
        conn.send(method + " /first HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
                  "\r\n\r\n" + smuggled);
        // The connection is kept alive, so this waits the full 300 ms, which also gives a wrongly
        // parsed second request time to reach the recorder before it is counted.
        std::string response = conn.receive(300ms);
        EXPECT_EQ(statusOf(response), 207) << response;
        auto seen = recorder.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, "/first");
        EXPECT_EQ(seen[0].body, smuggled);
        EXPECT_EQ(seen[0].header("Host"), "x");
    }
}

// Also when the handler answers with an error status, and with requests sent back to back.
TEST(HttpServer, KeepsAliveForOrdinaryRequests) {
    // Incremented on a worker thread and read here, hence atomic; it is declared before the server
    // because the handler refers to it.
    std::atomic<int> calls{0};
    Served served([&](const ServerRequest& req, ServerResponse& res) {
        ++calls;
        res.status = 404;
        res.body = req.target + ":" + req.body;
    });
    RawConnection conn(served.port());
    // Both rounds use the same connection, with bodies "0" and "1". The second answer "/n1:1" is
    // right only if the first request's one body byte was consumed exactly.
    for (int i = 0; i < 2; ++i) {
        conn.send("POST /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
        std::string response = conn.receive(300ms);
        EXPECT_EQ(statusOf(response), 404) << response;
        EXPECT_NE(response.find("/n" + std::to_string(i) + ":" + std::to_string(i)), std::string::npos) << response;
        EXPECT_FALSE(conn.closedByPeer());
    }
    // Both requests go out in one send, so the second may already have been read along with the
    // first and must be served from what is left over, without further bytes arriving.
    conn.send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string pipelined = conn.receive(300ms);
    EXPECT_NE(pipelined.find("/p1:"), std::string::npos) << pipelined;
    EXPECT_NE(pipelined.find("/p2:"), std::string::npos) << pipelined;
    EXPECT_FALSE(conn.closedByPeer());
    // Two requests from the loop and two pipelined ones.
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
    // Splits the head at each CRLF. The last header's CRLF begins at end itself, so after that
    // line at becomes end + 2 and the loop stops before the blank line.
    for (size_t at = 0; at < end;) {
        auto next = response.find("\r\n", at);
        lines.push_back(response.substr(at, next - at));
        at = next + 2;
    }
    ASSERT_FALSE(lines.empty());
    // 13 characters cover the version, the status and the space after it; the reason phrase is
    // left unchecked.
    EXPECT_EQ(lines[0].substr(0, 13), "HTTP/1.1 418 ");
    std::vector<std::string> headers(lines.begin() + 1, lines.end());
    // Sorted because the order of the headers is not part of what is tested; their exact set is.
    // The server may add just Connection and Content-Length, here 12 for {"ok":false}, and nothing
    // else.
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers, (std::vector<std::string>{"Cache-Control: no-store", "Connection: close",
                                                 "Content-Length: 12", "Content-Type: application/json", "X-One: 1"}));
}

TEST(HttpServer, HandlerExceptionsBecome500) {
    Served served([](const ServerRequest&, ServerResponse&) { throw std::runtime_error("boom"); });
    std::string response = rawExchange(served.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(response), 500) << response;
    // The exception's text must stay inside the server; the client learns the status alone.
    EXPECT_EQ(response.find("boom"), std::string::npos) << response;
}

TEST(HttpServer, BindsTheUsualAddressForms) {
    // Port 0 lets the system pick a free port, so the test cannot collide with another program.
    // bind() must then return the port really chosen, which is why it is checked to be above 0.
    std::vector<std::string> addresses = {"127.0.0.1:0", ":0", "localhost:0", "0.0.0.0:0"};
    // Linux lists its IPv6 addresses here, one per line, starting with the address in 32 hex
    // digits; ::1 is all zeros but the last. Where the file does not exist the loop reads nothing
    // and the IPv6 form is left out, so the test does not fail on a machine without IPv6.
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
    // Near misses around the port and the brackets. 65536 is one above the largest port and is
    // reported as out of range, while the 20-digit number counts as an invalid port. An IPv6
    // address without brackets is refused because its last colon could belong to the address.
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
        // The streamed *port is evaluated just when the assertion fails, that is when there is a
        // port to read. The error() calls streamed after ok() checks elsewhere rely on the same
        // thing.
        ASSERT_FALSE(port.ok()) << "bound port " << *port;
        // rfind with position 0 can match at the start alone, so this is a prefix test: the
        // message must open with the address as given, even when that is empty.
        EXPECT_EQ(port.error().message().rfind("listen tcp " + c.address + ": ", 0), 0u) << port.error().message();
        EXPECT_NE(port.error().message().find(c.reason), std::string::npos) << port.error().message();
    }
}

TEST(HttpServer, AddressInUseIsAnError) {
    // Neither server is served: bind() alone must claim the port, and first has to stay alive
    // until second has tried.
    HttpServer first([](const ServerRequest&, ServerResponse&) {});
    auto port = first.bind("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().message();
    const std::string address = "127.0.0.1:" + std::to_string(*port);
    HttpServer second([](const ServerRequest&, ServerResponse&) {});
    auto again = second.bind(address);
    ASSERT_FALSE(again.ok());
    // The reason is the system's own words (Windows: "Only one usage of each socket address …").
    EXPECT_TRUE(again.error().message().starts_with("listen tcp " + address + ": bind: ")) << again.error().message();
#ifndef _WIN32
    EXPECT_EQ(again.error().message(), "listen tcp " + address + ": bind: Address already in use");
#endif
}

TEST(HttpServer, DestroyingAnUnservedServerReleasesItsPort) {
    int port = 0;
    {
        // The inner scope destroys the server without serve() or stop() ever being called, so its
        // destructor alone must give the port back for the second bind.
        HttpServer server([](const ServerRequest&, ServerResponse&) {});
        auto bound = server.bind("127.0.0.1:0");
        ASSERT_TRUE(bound.ok()) << bound.error().message();
        port = *bound;
    }
    HttpServer again([](const ServerRequest&, ServerResponse&) {});
    auto bound = again.bind("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(bound.ok()) << bound.error().message();
}

// Sends one byte every 50 ms until the server closes the connection (or 5 s pass); returns what
// came back and how long the connection lasted.
std::pair<std::string, std::chrono::milliseconds> trickle(RawConnection& conn, std::string_view bytes) {
    auto start = std::chrono::steady_clock::now();
    std::string received;
    // The index wraps around, so the text is repeated for as long as the connection lasts. With
    // "X-Slow: yes\r\n" that yields more header lines but no blank line, so the headers are never
    // complete.
    for (std::size_t i = 0; std::chrono::steady_clock::now() - start < 5s; ++i) {
        if (!conn.send(bytes.substr(i % bytes.size(), 1))) break;
        // The receive doubles as the 50 ms pause between bytes.
        received += conn.receive(50ms);
        if (conn.closedByPeer()) break;
    }
    return {received, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// The deadlines are absolute: a client that keeps sending a byte now and then does not extend them.
TEST(HttpServer, DeadlinesEndTrickledRequestsAndIdleConnections) {
    // The request limit is twice the header limit, so a connection cut by the header deadline and
    // one cut by the request deadline differ in their times.
    ServerLimits limits = testLimits();
    limits.headers = 300ms;
    limits.request = 600ms;
    limits.idle = 300ms;
    Recorder recorder;
    Served served(recorder.handler(), limits);

    RawConnection headers(served.port());
    // At one byte per 50 ms about six bytes fit into the 300 ms limit. A deadline renewed by each
    // byte would let this run to the 5 s bound of trickle(), and the connection would not be found
    // closed.
    auto [headerAnswer, headerTime] = trickle(headers, "X-Slow: yes\r\n");
    EXPECT_EQ(headerAnswer, "");
    EXPECT_TRUE(headers.closedByPeer());
    EXPECT_GE(headerTime, limits.headers);
    std::cout << "trickled headers: closed after " << headerTime.count() << " ms\n";

    RawConnection body(served.port());
    // The headers arrive at once, so the header deadline is met and the request deadline is what
    // remains. 100000 bytes at this pace would take well over an hour, so the body cannot
    // complete.
    body.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    auto [bodyAnswer, bodyTime] = trickle(body, "b");
    // An expired request is cut off without any answer, not even an error status.
    EXPECT_EQ(bodyAnswer, "");
    EXPECT_TRUE(body.closedByPeer());
    EXPECT_GE(bodyTime, limits.request);
    std::cout << "trickled body: closed after " << bodyTime.count() << " ms\n";

    RawConnection idle(served.port());
    idle.send("GET /once HTTP/1.1\r\nHost: x\r\n\r\n");
    auto start = std::chrono::steady_clock::now();
    // The answer arrives at once, and the receive goes on until the server closes the idle
    // connection, which the 300 ms limit brings well within 2 s.
    EXPECT_EQ(statusOf(idle.receive(2s)), 207);
    EXPECT_TRUE(idle.closedByPeer());
    std::cout << "idle kept-alive connection: closed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms\n";
    // Just GET /once was complete; neither trickled request may reach the handler.
    EXPECT_EQ(recorder.seen().size(), 1u);
}

// Connections waiting for a client hold no worker: with one worker and many idle connections,
// a request is still answered.
TEST(HttpServer, IdleConnectionsHoldNoWorker) {
    ServerLimits limits = testLimits();
    // One worker makes the test strict: a single waiting connection that occupied it would block
    // the request at the end.
    limits.threads = 1;
    Recorder recorder;
    Served served(recorder.handler(), limits);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<RawConnection>(served.port()));
        // Odd connections send a request line without the blank line and stay in the middle of
        // their headers; even ones send nothing. That gives 32 of each kind.
        if (i % 2) idle.back()->send("GET /half HTTP/1.1\r\n");
    }
    RawConnection ready(served.port());
    ready.send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
    // 300 ms is far below the 5 s header limit, so the answer cannot be due to the half-sent
    // requests having timed out first.
    EXPECT_EQ(statusOf(ready.receive(300ms)), 207);
}

// At the cap a new connection takes the place of the longest idle kept-alive one, whichever I/O
// thread serves it; while every connection is busy a new one is closed at once.
TEST(HttpServer, ConnectionsBeyondTheCapReplaceIdleOnes) {
    for (int ioThreads : {1, 2}) {
        SCOPED_TRACE("I/O threads: " + std::to_string(ioThreads));
        ServerLimits limits = testLimits();
        limits.maxConnections = 8;
        // Long enough that the idle timer closes nothing during the test, so a kept connection
        // found closed was pushed out by the cap.
        limits.idle = 30s;
        limits.ioThreads = ioThreads;
        Recorder recorder;
        Served served(recorder.handler(), limits);
        std::vector<std::unique_ptr<RawConnection>> kept;
        // Waiting for each answer makes every connection idle before the next opens, so their
        // order in kept is also the order of their idle time, oldest first.
        for (int i = 0; i < 8; ++i) {
            kept.push_back(std::make_unique<RawConnection>(served.port()));
            kept.back()->send("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
            ASSERT_EQ(statusOf(kept.back()->receive(300ms)), 207) << i;
        }
        for (int i = 0; i < 12; ++i) {
            RawConnection fresh(served.port());
            fresh.send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(statusOf(fresh.receive(300ms)), 207) << i;
        }
        for (int i = 0; i < 2; ++i) {
            kept[i]->send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
            // The result of the send is ignored, since the server has closed its end already; what
            // counts is that no answer comes and the close is visible.
            EXPECT_EQ(kept[i]->receive(300ms), "") << "the oldest idle connections made room";
            EXPECT_TRUE(kept[i]->closedByPeer());
        }
    }
}

TEST(HttpServer, AHandlerSeesWhetherItsClientHungUp) {
    std::atomic<bool> hungUp{false};
    Served served([&](const ServerRequest& req, ServerResponse&) {
        // Polls for at most 200 times 10 ms, about 2 s, so that a hang-up that goes unnoticed
        // fails the test instead of blocking the worker for good.
        for (int i = 0; i < 200 && !req.peerGone(); ++i) std::this_thread::sleep_for(10ms);
        hungUp = req.peerGone();
    });
    {
        // The scope ends with the client closing its socket. The 100 ms before that give the
        // request time to reach the handler, so the hang-up happens while it is running.
        RawConnection client(served.port());
        client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(100ms);
    }
    // The handler stores its result after it leaves its own loop, so this wait is longer, about 3
    // s against 2 s.
    for (int i = 0; i < 300 && !hungUp; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(hungUp);
}

TEST(HttpServer, HeadAnswersCarryNoBodyAndContinueIsAnswered) {
    Recorder recorder;
    Served served(recorder.handler());
    RawConnection conn(served.port());
    conn.send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = conn.receive(300ms);
    // The recorder answers "got " plus an empty body, which is 4 bytes. HEAD must announce that
    // length and still end at the blank line.
    EXPECT_NE(head.find("Content-Length: 4\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

    conn.send("POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    // The exact match shows that the interim answer comes alone: the handler's answer has to wait
    // for the 3 body bytes, which are sent after it.
    EXPECT_EQ(conn.receive(300ms), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.send("abc");
    std::string answer = conn.receive(300ms);
    EXPECT_EQ(statusOf(answer), 207) << answer;
    EXPECT_TRUE(answer.ends_with("got abc")) << answer;
}

// The answers of the test handlers below, by the last path segment.
void answerFor(std::string_view target, ServerResponse& res) {
    const std::string_view kind = target.substr(target.rfind('/') + 1);
    if (kind == "plain") {
        res.headers = {{"Content-Type", "text/plain"}};
        res.body = "hello";
    } else if (kind == "teapot") {
        res.status = 418;
        // The handler's own Content-Length disagrees on purpose with the 2-byte body, to check
        // that both paths treat such a header alike.
        res.headers = {{"X-A", "1"}, {"Content-Type", "application/json"}, {"Content-Length", "99"}};
        res.body = "{}";
    } else if (kind == "empty") {
        // A 204 has no body by definition, so this one is set to see that both paths handle it in
        // the same way.
        res.status = 204;
        res.body = "dropped";
    } else if (kind == "close") {
        res.headers = {{"Connection", "close"}};
        res.body = "bye";
    } else if (kind == "throw") {
        throw std::runtime_error("boom");
    } else {
        res.body = std::string(kind);
    }
}

// Worker answers for /w/..., quick answers for /q/...; the quick handler scribbles on the
// response of every request it declines.
struct SplitHandlers {
    // Raised on worker and I/O threads and read by the test, hence atomic. Both handlers capture
    // this, so the object must be declared before the server.
    std::atomic<int> workerCalls{0}, quickCalls{0};
    ServerHandler worker() {
        return [this](const ServerRequest& req, ServerResponse& res) {
            ++workerCalls;
            answerFor(req.target, res);
        };
    }
    QuickHandler quick() {
        return [this](const ServerRequest& req, ServerResponse& res) {
            // Counted before the target is looked at, so quickCalls covers declined requests as
            // well as answered ones.
            ++quickCalls;
            if (!req.target.starts_with("/q/")) {
                // Returning false passes the request on to a worker. Whatever was written to the
                // response before that must be discarded, and these values make any leftover easy
                // to spot.
                res.status = 299;
                res.headers = {{"X-Scribble", "1"}};
                res.body = "scribble";
                return false;
            }
            answerFor(req.target, res);
            return true;
        };
    }
};

// An answer given on the I/O thread is the same on the wire, byte for byte, as the worker's
// answer to the same request: framing, keep-alive, HEAD, HTTP/1.0, a handler's close, an
// exception.
TEST(HttpServer, QuickAnswersGoOutAsWorkerAnswersDo) {
    SplitHandlers handlers;
    Served served(handlers.worker(), testLimits(), handlers.quick());
    const char* kinds[] = {"plain", "teapot", "empty", "close", "throw"};
    // The one-shot forms all end the connection, three by Connection: close and the HTTP/1.0 one
    // by that version's default, so the exchange can read up to the close.
    const char* forms[] = {
        "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "HEAD %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET %s HTTP/1.0\r\nHost: x\r\n\r\n",
        "POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    };
    auto request = [](const char* form, const std::string& target) {
        // The %s is replaced as plain text; no printf-style formatting is involved.
        std::string out = form;
        out.replace(out.find("%s"), 2, target);
        return out;
    };
    for (const char* kind : kinds) {
        for (const char* form : forms) {
            const std::string quickRequest = request(form, std::string("/q/") + kind);
            SCOPED_TRACE(quickRequest);
            const std::string quick = rawExchange(served.port(), quickRequest, 2s);
            const std::string worker = rawExchange(served.port(), request(form, std::string("/w/") + kind), 2s);
            // Compares the complete responses, so a difference in header order, framing or body
            // fails as well.
            EXPECT_EQ(quick, worker);
            // Two missing answers would also be equal, so the status check makes sure that there
            // was one.
            EXPECT_NE(statusOf(quick), 0) << quick;
            EXPECT_EQ(worker.find("scribble"), std::string::npos) << worker;
            EXPECT_EQ(worker.find("X-Scribble"), std::string::npos) << worker;
        }
        // Kept alive: the two answers on one connection, one after the other.
        if (std::string_view(kind) == "close") continue;
        // The "close" kind is left out above because its first answer ends the connection, and the
        // second request would get none.
        SCOPED_TRACE(std::string("kept alive: ") + kind);
        RawConnection conn(served.port());
        conn.send(request("GET %s HTTP/1.1\r\nHost: x\r\n\r\n", std::string("/q/") + kind) +
                  request("GET %s HTTP/1.1\r\nHost: x\r\n\r\n", std::string("/w/") + kind));
        const std::string both = conn.receive(200ms);
        // Equal answers have equal lengths, so the bytes received must split into two identical
        // halves. An odd total already rules that out, and the assertion stops before the split.
        ASSERT_EQ(both.size() % 2, 0u) << both;
        EXPECT_EQ(both.substr(0, both.size() / 2), both.substr(both.size() / 2)) << both;
        EXPECT_EQ(both.find("Connection: close"), std::string::npos) << both;
        EXPECT_FALSE(conn.closedByPeer());
    }
    // Four forms for each of five kinds make 20, and the kept-alive round adds one for each of the
    // four kinds other than "close": 24 in all. Quick answers must not add to it.
    EXPECT_EQ(handlers.workerCalls.load(), 4 * 5 + 4) << "each /w/ request reached a worker once";
}

// The quick handler runs on the I/O thread and answers while every worker is busy.
TEST(HttpServer, QuickAnswersNeedNoWorker) {
    ServerLimits limits = testLimits();
    // With a single worker, one slow request is enough to keep the whole pool busy.
    limits.threads = 1;
    std::atomic<bool> slowStarted{false}, release{false};
    std::mutex mu;
    std::set<std::thread::id> quickThreads, workerThreads;
    Served served(
        [&](const ServerRequest&, ServerResponse& res) {
            {
                std::lock_guard lock(mu);
                workerThreads.insert(std::this_thread::get_id());
            }
            slowStarted = true;
            // Holds the worker until the test releases it, but for no more than about 5 s, so a
            // test that stops early does not leave the server waiting forever.
            for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
            res.body = "slow";
        },
        limits,
        [&](const ServerRequest& req, ServerResponse& res) {
            {
                // The two sets are filled on different threads and read by the test, so all access
                // goes through mu.
                std::lock_guard lock(mu);
                quickThreads.insert(std::this_thread::get_id());
            }
            // /slow is declined here first and then goes to the worker, so the quick handler's
            // thread is recorded for that request too.
            if (req.target != "/quick") return false;
            res.body = "quick";
            return true;
        });
    RawConnection slow(served.port());
    slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 500 && !slowStarted; ++i) std::this_thread::sleep_for(1ms);
    // The quick requests prove something only once the worker is really occupied.
    ASSERT_TRUE(slowStarted);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        std::string answer = rawExchange(served.port(), "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s);
        ASSERT_EQ(statusOf(answer), 200) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nquick")) << answer;
    }
    // The worker is held for up to 5 s, so 20 answers within 2 s cannot have waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "answered while the only worker was busy";
    release = true;
    EXPECT_TRUE(slow.receive(2s).ends_with("slow"));
    // The server is still running and its threads could use the sets, so reading them needs the
    // lock as well.
    std::lock_guard lock(mu);
    // The quick handler must have run on exactly one thread, the one inside serve(); the worker's
    // thread must be a different one.
    EXPECT_EQ(quickThreads, (std::set<std::thread::id>{served.servingThread()}));
    EXPECT_EQ(workerThreads.size(), 1u);
    EXPECT_EQ(workerThreads.count(served.servingThread()), 0u);
}

// Pipelined requests are answered in order, whichever of them a worker answers.
TEST(HttpServer, PipelinedQuickAndWorkerAnswersKeepTheirOrder) {
    SplitHandlers handlers;
    Served served(handlers.worker(), testLimits(), handlers.quick());
    RawConnection conn(served.port());
    std::string requests;
    // The mix puts a quick request right behind a worker one ("three", then "four"), where a quick
    // answer sent as soon as it is ready would overtake.
    for (const char* target : {"/q/one", "/w/two", "/w/three", "/q/four", "/q/five", "/w/six"})
        requests += std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    conn.send(requests);
    std::string answers;
    // Answers may arrive in pieces, so they are collected until the last body shows up, for at
    // most 50 waits of 20 ms.
    for (int i = 0; i < 50 && answers.find("six") == std::string::npos; ++i) answers += conn.receive(20ms);
    std::size_t at = 0;
    for (const char* body : {"\r\n\r\none", "\r\n\r\ntwo", "\r\n\r\nthree", "\r\n\r\nfour", "\r\n\r\nfive",
                             "\r\n\r\nsix"}) {
        // Each search starts just behind the previous match, so a body that went out too early is
        // not found. The blank line in front ties the match to the start of a body.
        auto next = answers.find(body, at);
        ASSERT_NE(next, std::string::npos) << body << " after " << at << " in " << answers;
        at = next + 1;
    }
    // The quick handler is asked about all six requests and declines the three under /w/, which
    // then reach a worker.
    EXPECT_EQ(handlers.quickCalls.load(), 6);
    EXPECT_EQ(handlers.workerCalls.load(), 3);
}

// An answer larger than the socket's send buffer is written on while its client reads slowly,
// and meanwhile the I/O thread answers other connections, quick answers included.
TEST(HttpServer, LargeAnswersToSlowReadersHoldNobodyUp) {
    // 16 MiB, meant to be far more than the socket buffers take, so that the write cannot finish
    // until the client reads.
    const std::string big(16u << 20, 'b');
    SplitHandlers handlers;
    Served served(handlers.worker(), testLimits(), [&](const ServerRequest& req, ServerResponse& res) {
        if (req.target == "/q/big") {
            res.body = big;
            return true;
        }
        // Other targets go to the usual quick handler, which answers /q/plain and declines
        // /w/plain, so both paths are tried while the large answer is pending.
        return handlers.quick()(req, res);
    });
    RawConnection slow(served.port());
    slow.send("GET /q/big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);  // the answer fills the buffers and waits for the reader
    for (const char* target : {"/q/plain", "/w/plain"}) {
        std::string answer = rawExchange(served.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s);
        EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << target << ": " << answer;
    }
    std::string received;
    for (int i = 0; i < 400 && received.size() < big.size(); ++i) received += slow.receive(20ms);
    auto end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(received.substr(0, end).find("Content-Length: " + std::to_string(big.size())), std::string::npos);
    // What is left after the head and its 4-byte blank line must be exactly the body, with nothing
    // missing or added.
    EXPECT_EQ(received.size() - end - 4, big.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two 16 MiB strings.
    EXPECT_TRUE(received.substr(end + 4) == big);
    slow.send("GET /q/plain HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(slow.receive(300ms).ends_with("hello")) << "kept alive after the long write";
}

TEST(HttpServer, ServeNeedsABind) {
    HttpServer server([](const ServerRequest&, ServerResponse&) {});
    // Called on this thread on purpose: without a bound socket serve() must return an error at
    // once instead of blocking.
    auto served = server.serve();
    EXPECT_FALSE(served.ok());
}

TEST(HttpServer, StopBeforeServeMakesServeReturnAtOnce) {
    HttpServer server([](const ServerRequest&, ServerResponse&) {});
    ASSERT_TRUE(server.bind("127.0.0.1:0").ok());
    // The stop arrives before there is anything to end, so the server has to remember it for the
    // serve() that follows, which then counts as a success.
    server.stop();
    auto served = server.serve();
    EXPECT_TRUE(served.ok()) << served.error().message();
    EXPECT_FALSE(server.running());
    // Stopping again after serve() has returned must be accepted as well.
    server.stop();
}

TEST(HttpServer, StopEndsServeFromAnotherThread) {
    Recorder recorder;
    HttpServer server(recorder.handler(), testLimits());
    auto port = server.bind("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    // Written on the serving thread and read here only after join(), which orders the two accesses
    // without a lock.
    Status served;
    std::thread serving([&] { served = server.serve(); });
    while (!server.running()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(statusOf(rawExchange(*port, "GET /up HTTP/1.1\r\nConnection: close\r\n\r\n")), 207);
    server.stop();
    // A repeated stop while the first may still be taking effect must do no harm.
    server.stop();
    serving.join();
    EXPECT_TRUE(served.ok()) << served.error().message();
    EXPECT_FALSE(server.running());
    auto again = server.serve();  // returns at once after a stop
    EXPECT_TRUE(again.ok()) << again.error().message();
}

// Neither an idle connection nor a client stuck halfway through its request holds up stop(),
// while a request whose handler runs still gets its answer, on any of the I/O threads.
TEST(HttpServer, StopEndsWaitingConnectionsAndLetsRunningAnswersOut) {
    for (int ioThreads : {1, 2}) {
        SCOPED_TRACE("I/O threads: " + std::to_string(ioThreads));
        ServerLimits limits = testLimits();
        // The timers are set far beyond the 10 s bound checked below, so a quick end can come from
        // the stop alone and not from an expired limit.
        limits.headers = 60s;
        limits.request = 60s;
        limits.idle = 60s;
        limits.ioThreads = ioThreads;
        // Guards running and released; changed announces a change to either of them.
        std::mutex mu;
        std::condition_variable changed;
        int running = 0;
        bool released = false;
        HttpServer server([&](const ServerRequest&, ServerResponse& res) {
            std::unique_lock lock(mu);
            ++running;
            changed.notify_all();
            // Waiting gives up mu, so the second handler can enter and count itself while the
            // first is still held here.
            changed.wait(lock, [&] { return released; });
            res.body = "done";
        }, limits);
        auto port = server.bind("127.0.0.1:0");
        ASSERT_TRUE(port.ok());
        std::thread serving([&] { (void)server.serve(); });
        while (!server.running()) std::this_thread::sleep_for(1ms);
        // Connections go to the I/O threads in turn: each thread gets an idle one, one halfway
        // through its request and one whose handler runs.
        std::vector<std::unique_ptr<RawConnection>> waiting, answering;
        for (int i = 0; i < 4; ++i) {
            waiting.push_back(std::make_unique<RawConnection>(*port));
            // The first two connections stay silent; the last two send 3 of the 10 announced body
            // bytes and then stall.
            if (i >= 2) waiting.back()->send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
        }
        for (int i = 0; i < 2; ++i) {
            answering.push_back(std::make_unique<RawConnection>(*port));
            answering.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        {
            std::unique_lock lock(mu);
            // Both handlers must be running before the stop, or it could catch their requests on
            // the way and the answers expected below would not be due.
            ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return running == 2; }));
        }
        auto start = std::chrono::steady_clock::now();
        server.stop();
        std::this_thread::sleep_for(200ms);  // the stop reaches every connection meanwhile
        {
            std::lock_guard lock(mu);
            // Set under the lock so that a handler between checking the predicate and going to
            // sleep cannot miss the notification.
            released = true;
        }
        changed.notify_all();
        // serve() returns once the running handlers' answers are out, so the checks below look at
        // a server that has finished.
        serving.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        for (auto& client : waiting) {
            EXPECT_EQ(client->receive(1s), "");
            EXPECT_TRUE(client->closedByPeer());
        }
        for (auto& client : answering) {
            const std::string answer = client->receive(1s);
            EXPECT_EQ(statusOf(answer), 200);
            EXPECT_TRUE(answer.ends_with("done")) << answer;
            // The client asked for no close, so this header shows that the stop turned off
            // keep-alive for the answers still going out.
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
            EXPECT_TRUE(client->closedByPeer());
        }
    }
}

// A stop that races with the start of serve() must still end it.
TEST(HttpServer, StopRacingTheStartOfServe) {
    // The delays sweep the moment serve() starts on the other thread.
    for (int i = 0; i < 200; ++i) {
        // A new server for each round, because a stopped one does not serve again.
        HttpServer server([](const ServerRequest&, ServerResponse&) {}, testLimits());
        ASSERT_TRUE(server.bind("127.0.0.1:0").ok());
        // Set right before serve(), so the delay below is counted from a moment close to its start
        // and not from the creation of the thread.
        std::atomic<bool> started{false};
        std::thread serving([&] {
            started = true;
            (void)server.serve();
        });
        while (!started) std::this_thread::yield();
        // The delay grows in steps of 250 ns from 0 to 9750 ns, and the 200 rounds go through that
        // range five times.
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(250 * (i % 40));
        // Spins on the clock because a sleep is far too coarse for delays of this size.
        while (std::chrono::steady_clock::now() < until) {
        }
        server.stop();
        // A stop that got lost would leave serve() running, and the test would hang in this join.
        serving.join();
        EXPECT_FALSE(server.running());
    }
}

}  // namespace
}  // namespace tessary
