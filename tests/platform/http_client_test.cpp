/*
 * Runs HttpClient against loopback servers and checks both what is sent and what comes back.
 * RawServer records the request head as it arrived and can give a fixed, cut or stalled answer;
 * FakeServer runs httplib handlers and keeps the parsed requests. A send yields either a response,
 * whatever its status, or an error whose kind tells an ended context from a transport failure.
 * Tests of waiting set the competing time limits far apart, so the elapsed time shows which one
 * ended the request.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/fake_server.h"
#include "support/raw_server.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::RawServer;

TEST(HttpClient, SendsMethodHeadersAndBodyExactlyAsGiven) {
    struct Case {
        std::string method;
        HttpHeaders headers;
        std::optional<std::string> body;
        std::optional<std::string> contentLength;  // expected Content-Length header, if any
    };
    // The explicit length keeps the NUL and what follows; a plain literal would stop after "a".
    const std::string binary("a\0b\r\nc", 6);
    // Without a body, POST announces a length of 0, while GET, HEAD, DELETE and PROPFIND announce
    // none. With a body, GET and DELETE send a length too.
    const Case cases[] = {
        {"GET", {{"X-Second", "2"}, {"X-First", "1"}}, std::nullopt, std::nullopt},
        {"HEAD", {}, std::nullopt, std::nullopt},
        {"POST", {{"Authorization", "Bearer t"}}, std::nullopt, "0"},
        {"POST", {}, binary, "6"},
        // curl would add Expect: 100-continue above 1 MiB.
        {"POST", {{"Content-Type", "application/json"}}, std::string(1100000, 'j'), "1100000"},
        {"PUT", {{"Content-Type", "text/plain"}, {"User-Agent", "tessary-test"}}, std::string("put"), "3"},
        {"PATCH", {}, std::string("patch"), "5"},
        {"DELETE", {}, std::nullopt, std::nullopt},
        {"DELETE", {}, std::string("gone"), "4"},
        {"GET", {}, std::string("query"), "5"},
        {"PROPFIND", {{"Depth", "1"}}, std::nullopt, std::nullopt},
        {"FOO", {{"X-Empty", ""}}, std::string("x"), "1"},
    };
    HttpClient client(10s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + (c.body ? " with body" : " without body"));
        // A new server for each case, so its list holds this one request.
        RawServer server;
        HttpRequest request;
        request.method = c.method;
        request.url = server.url() + "/p?q=1";
        request.headers = c.headers;
        request.body = c.body;
        auto response = client.send(request);
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_EQ(response->status, 200);

        ASSERT_EQ(server.requests().size(), 1u);
        const auto received = server.requests()[0];
        EXPECT_EQ(received.head.substr(0, received.head.find("\r\n")), c.method + " /p?q=1 HTTP/1.1");
        // The list is compared whole and in order: first the two headers the client adds, then the
        // caller's as given, then the length. An extra header such as Expect or a default
        // User-Agent fails the test.
        std::vector<std::string> expected = {"Host: 127.0.0.1:" + std::to_string(server.port()), "Accept-Encoding: gzip"};
        // An empty value is still sent, as a name and colon with no blank after it.
        for (const auto& [name, value] : c.headers) expected.push_back(value.empty() ? name + ":" : name + ": " + value);
        if (c.contentLength) expected.push_back("Content-Length: " + *c.contentLength);
        EXPECT_EQ(test::headerLines(received.head), expected) << received.head;
        EXPECT_EQ(received.body, c.body.value_or(""));
    }
}

// 100000 bytes, not a text type, so httplib sends it uncompressed.
std::string numberedBody() {
    std::string body;
    // Running numbers make the content differ along the way, so a lost, repeated or swapped piece
    // shows up. The loop may overshoot by a few bytes, which the resize cuts off.
    for (int i = 0; body.size() < 100000; ++i) body += std::to_string(i) + ",";
    body.resize(100000);
    return body;
}

TEST(HttpClient, CutsTheBodyAtTheLimitAndKeepsExactlyThatMuch) {
    const std::string body = numberedBody();
    FakeServer server([&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    HttpClient client(10s);
    // The values close to the size pin the boundary: 99999 cuts the body, while 100000 and 100001
    // leave it whole and not marked as truncated.
    for (size_t limit : {size_t(0), size_t(1), size_t(16384), size_t(70001), body.size() - 1, body.size(),
                         body.size() + 1}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        HttpRequest request;
        request.url = server.url() + "/big";
        request.maxBodyBytes = limit;
        auto response = client.send(request);
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->truncated, limit < body.size());
        EXPECT_EQ(response->body, body.substr(0, limit));
    }
}

TEST(HttpClient, LimitCountsDecodedBytesOfACompressedAnswer) {
    std::string text;
    while (text.size() < 300000) text += "all work and no play makes a dull agent\n";
    // A text type, which httplib compresses when the client accepts it, so the wire size and the
    // decoded size differ widely.
    FakeServer server([&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
    HttpClient client(10s);
    struct Case {
        const char* acceptEncoding;  // none: curl's own list
        const char* expectEncoding;
        size_t limit;
    };
    // Both ways of asking for compression are tried with a limit that cuts the text and with one
    // of exactly its size.
    const Case cases[] = {
        {"gzip", "gzip", 100000},
        {"gzip", "gzip", text.size()},
        {nullptr, nullptr, 100000},
        {nullptr, nullptr, text.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.acceptEncoding ? c.acceptEncoding : "default") + " limit " + std::to_string(c.limit));
        HttpRequest request;
        request.url = server.url() + "/text";
        if (c.acceptEncoding) request.headers = {{"Accept-Encoding", c.acceptEncoding}};
        request.maxBodyBytes = c.limit;
        auto response = client.send(request);
        ASSERT_TRUE(response.ok()) << response.error().message();
        // The whole compressed answer is far below the limit: only decoded bytes can reach it.
        EXPECT_NE(response->header("Content-Encoding"), "");
        // With curl's own list the server may choose the encoding, so there it is enough that the
        // answer was encoded at all.
        if (c.expectEncoding) {
            EXPECT_EQ(response->header("content-encoding"), c.expectEncoding);
        }
        EXPECT_EQ(response->truncated, c.limit < text.size());
        EXPECT_EQ(response->body, text.substr(0, c.limit));
    }
}

TEST(HttpClient, SendsThePathAsWritten) {
    HttpClient client(10s);
    // By default curl folds dot segments, which would turn the first path into
    // /site/private/secret.html. The escapes must arrive undecoded too, since /a%2Fb and /a/b are
    // different paths.
    for (std::string path : {"/site/public/../private/secret.html", "/a/./b", "/a%2Fb", "/wiki/Foo_(bar)", "/%7Euser/"}) {
        RawServer server;
        HttpRequest request;
        request.url = server.url() + path;
        ASSERT_TRUE(client.send(request).ok()) << path;
        auto received = server.requests();
        ASSERT_EQ(received.size(), 1u);
        // rfind from position 0 is a test for a prefix.
        EXPECT_EQ(received[0].head.rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u) << received[0].head;
    }
}

// The server sends its status and headers, then holds the body back until the test ends.
const std::string stalledAnswer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy";

TEST(HttpClient, AnErrorBodyThatIsNotWantedIsNotWaitedFor) {
    RawServer server(stalledAnswer, /*hangAfterAnswer=*/true);
    // Waiting for the rest of the body would run into this limit and fail, so a good response
    // shows that the client stopped early.
    HttpClient client(60s);
    HttpRequest request;
    request.url = server.url() + "/x";
    request.readErrorBody = false;
    auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->header("Content-Length"), "100");
    // The four bytes sent along with the headers are dropped as well.
    EXPECT_EQ(response->body, "");
}

TEST(HttpClient, AnErrorBodyHasALimitOfItsOwn) {
    const std::string body(100, 'b');
    for (int status : {200, 404, 503}) {
        FakeServer server([&](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/octet-stream");
        });
        HttpClient client(10s);
        HttpRequest request;
        request.url = server.url() + "/x";
        request.maxBodyBytes = 50;
        request.maxErrorBodyBytes = 10;
        auto response = client.send(request);
        ASSERT_TRUE(response.ok()) << status << ": " << response.error().message();
        EXPECT_EQ(response->status, status);
        // The body has 100 bytes and both limits are below that: status 200 keeps 50, while 404
        // and 503 keep 10, and both count as truncated.
        EXPECT_EQ(response->body, body.substr(0, status == 200 ? 50 : 10)) << status;
        EXPECT_TRUE(response->truncated) << status;
    }
}

TEST(HttpClient, AWantedBodyOf2xxIsStillRead) {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    HttpClient client(10s);
    HttpRequest request;
    request.url = server.url() + "/x";
    // The switch covers error statuses alone; a 200 still brings its body.
    request.readErrorBody = false;
    auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->body, "body");
}

TEST(HttpClient, StatusSurvivesABrokenBodyWhenAsked) {
    // The connection closes after 4 of the promised 100 bytes, which curl reports as a partial
    // file.
    const std::string cutShort = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\nConnection: close\r\n\r\nbusy";
    HttpClient client(10s);
    for (bool keep : {false, true}) {
        RawServer server(cutShort);
        HttpRequest request;
        request.url = server.url() + "/x";
        request.keepStatusOnReadError = keep;
        auto response = client.send(request);
        // By default a broken body fails the whole request, even though the status had arrived.
        if (!keep) {
            ASSERT_FALSE(response.ok());
            EXPECT_NE(response.error().message().find("Transferred a partial file"), std::string::npos)
                << response.error().message();
            continue;
        }
        ASSERT_TRUE(response.ok()) << response.error().message();
        EXPECT_EQ(response->status, 503);
        EXPECT_EQ(response->body, "busy");
        // The failure moves from the error into readError, beside the status and the bytes that
        // did arrive.
        EXPECT_NE(response->readError.find("Transferred a partial file"), std::string::npos) << response->readError;
    }
    // No status arrived at all: still an error.
    RawServer silent("");
    HttpRequest request;
    request.url = silent.url() + "/x";
    request.keepStatusOnReadError = true;
    EXPECT_FALSE(client.send(request).ok());
}

TEST(HttpClient, AnyStatusIsAResponse) {
    FakeServer server([](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("busy", "text/plain");
    });
    HttpClient client(10s);
    HttpRequest request;
    request.url = server.url() + "/x";
    // No option is set here, so this is the default: a 503 is a good response and its body is
    // read.
    auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->body, "busy");
}

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
FakeServer::Handler hops() {
    return [](const httplib::Request& req, httplib::Response& res) {
        // Skips the five characters of "/hop/" to reach the number.
        int n = std::stoi(req.path.substr(5));
        if (n > 0) {
            res.set_header("X-Hop", std::to_string(n));
            res.set_redirect("/hop/" + std::to_string(n - 1));
            return;
        }
        res.set_header("X-Final", "yes");
        res.set_content("arrived", "application/octet-stream");
    };
}

// Ten is the largest number of redirects followed, which makes eleven requests with the final one.
TEST(HttpClient, FollowsTenRedirectsAndKeepsOnlyTheFinalHeaders) {
    FakeServer server(hops());
    HttpClient client(10s);
    HttpRequest request;
    request.url = server.url() + "/hop/10";
    auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "arrived");
    EXPECT_EQ(response->finalUrl, server.url() + "/hop/0");
    EXPECT_EQ(response->header("x-FINAL"), "yes");
    // X-Hop was set by the ten redirects; their headers must not mix with those of the last
    // answer.
    EXPECT_EQ(response->header("X-Hop"), "");
    // Names are stored in lower case, while header() finds them in whatever case the caller
    // writes.
    for (const auto& [name, value] : response->headers) {
        std::string lower = name;
        // The cast matters because tolower is undefined for negative char values.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(name, lower);
    }
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, ElevenRedirectsAreAnError) {
    FakeServer server(hops());
    HttpClient client(10s);
    HttpRequest request;
    // One redirect past the limit. The request fails as a whole instead of returning the last
    // redirect as a response.
    request.url = server.url() + "/hop/11";
    auto response = client.send(request);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), ErrorKind::Other);
    EXPECT_EQ(response.error().message().rfind("GET " + request.url + ": ", 0), 0u) << response.error().message();
    EXPECT_NE(response.error().message().find("redirect"), std::string::npos) << response.error().message();
}

TEST(HttpClient, RedirectsOnlyToHttpAndHttps) {
    // The handler reads this by reference, so it must be set before each send.
    std::string location;
    FakeServer server([&](const httplib::Request&, httplib::Response& res) { res.set_redirect(location); });
    HttpClient client(10s);
    // The first target points at a port where a server does listen, so the refusal has to come
    // from the scheme and not from a failed connection.
    for (std::string target : {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", std::string("file:///etc/hostname"),
                               std::string("gopher://127.0.0.1/x")}) {
        SCOPED_TRACE(target);
        location = target;
        HttpRequest request;
        request.url = server.url() + "/jump";
        auto response = client.send(request);
        ASSERT_FALSE(response.ok()) << "status " << response->status << " body " << response->body;
        EXPECT_NE(response.error().message().find("not supported"), std::string::npos) << response.error().message();
    }
}

// POST does what browsers do (303 turns it into a GET); other methods keep method and body.
TEST(HttpClient, RedirectMethodFollowsTheStatus) {
    // Other paths, /landing among them, fall through to httplib's default answer, which ends the
    // redirect.
    FakeServer server([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/303") return res.set_redirect("/landing", 303);
        if (req.path == "/307") return res.set_redirect("/landing", 307);
    });
    HttpClient client(10s);
    struct Case {
        std::string method, path, landingMethod, landingBody;
    };
    for (const Case& c : {Case{"POST", "/303", "GET", ""}, Case{"POST", "/307", "POST", "data"},
                          Case{"PUT", "/307", "PUT", "data"}, Case{"PUT", "/303", "PUT", "data"},
                          Case{"PATCH", "/303", "PATCH", "data"}}) {
        SCOPED_TRACE(c.method + " " + c.path);
        HttpRequest request;
        request.method = c.method;
        request.url = server.url() + c.path;
        request.body = "data";
        auto response = client.send(request);
        ASSERT_TRUE(response.ok()) << response.error().message();
        // One server serves all the cases and its list keeps growing, so back() picks the last
        // request of this case.
        auto seen = server.requests();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.back().path, "/landing");
        EXPECT_EQ(seen.back().method, c.landingMethod);
        EXPECT_EQ(seen.back().body, c.landingBody);
    }
}

TEST(HttpClient, CredentialsStayWithTheOriginalServerOnRedirect) {
    // Declared before first, whose handler uses it, so it is also destroyed after it. The two
    // servers differ only in their port, and that is enough to count as another server.
    FakeServer other;
    FakeServer first([&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url() + "/elsewhere"); });
    HttpClient client(10s);
    HttpRequest request;
    request.url = first.url() + "/start";
    request.headers = {{"Authorization", "Bearer secret"}, {"X-Trace", "t1"}};
    auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].header("Authorization"), "Bearer secret");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].header("Authorization"), "");
    // Ordinary headers do follow the redirect; what is held back is the credential.
    EXPECT_EQ(other.requests()[0].header("X-Trace"), "t1");
}

// A server that sits on every request until it shuts down.
FakeServer::Handler hang(const FakeServer*& self) {
    // Takes the pointer by reference because the handler must exist before the server whose
    // address it needs. The caller sets it before sending a request.
    return [&self](const httplib::Request&, httplib::Response&) { self->hold(60s); };
}

TEST(HttpClient, CanceledContextEndsARequestPromptly) {
    const FakeServer* self = nullptr;
    FakeServer server(hang(self));
    // Must come before the first request, since the handler dereferences self.
    self = &server;
    // Far above the 300ms until the cancel, so an end within 10 seconds can be neither this limit
    // nor the server's 60-second hold.
    HttpClient client(120s);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceler([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
    });
    HttpRequest request;
    request.url = server.url() + "/slow";
    // The request holds just a pointer, so ctx must live until send returns.
    request.context = &ctx;
    auto start = std::chrono::steady_clock::now();
    auto response = client.send(request);
    auto took = std::chrono::steady_clock::now() - start;
    canceler.join();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), ErrorKind::Canceled);
    // The bare context message, without the method and URL that transport errors carry.
    EXPECT_EQ(response.error().message(), "context canceled");
    EXPECT_LT(took, 10s);
}

TEST(HttpClient, EndedContextSendsNothing) {
    FakeServer server;
    HttpClient client(10s);
    auto [canceled, cancel] = Context::withCancel(Context::background());
    cancel();
    // A deadline one second in the past, so the context has ended before the request is made.
    auto [expired, release] = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
    HttpRequest request;
    request.url = server.url() + "/never";
    request.context = &canceled;
    auto first = client.send(request);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind(), ErrorKind::Canceled);
    request.context = &expired;
    auto second = client.send(request);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), ErrorKind::DeadlineExceeded);
    // Both requests must be refused before anything reaches the server, which would have answered
    // them.
    EXPECT_TRUE(server.requests().empty());
    release();
}

TEST(HttpClient, ContextDeadlineShortensTheClientLimit) {
    const FakeServer* self = nullptr;
    FakeServer server(hang(self));
    self = &server;
    // The context's 400ms is the nearer of the two limits, so the error is the context's and not a
    // transport timeout.
    HttpClient client(120s);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 400ms);
    HttpRequest request;
    request.url = server.url() + "/slow";
    request.context = &ctx;
    auto start = std::chrono::steady_clock::now();
    auto response = client.send(request);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), ErrorKind::DeadlineExceeded);
    EXPECT_EQ(response.error().message(), "context deadline exceeded");
    EXPECT_LT(took, 10s);
}

TEST(HttpClient, ClientLimitIsATransportError) {
    const FakeServer* self = nullptr;
    FakeServer server(hang(self));
    self = &server;
    // The reverse of the test before: here the client's own limit comes first, and it is reported
    // as a transport error with method and URL.
    HttpClient client(400ms);
    // A context whose deadline is later than the client's limit must not change the outcome.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 60s);
    HttpRequest request;
    request.url = server.url() + "/slow";
    request.context = &ctx;
    auto start = std::chrono::steady_clock::now();
    auto response = client.send(request);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), ErrorKind::Other);
    // Only the start is compared, because what follows curl's text is left open.
    EXPECT_EQ(response.error().message().rfind("GET " + request.url + ": Timeout was reached", 0), 0u)
        << response.error().message();
    EXPECT_LT(took, 10s);
}

TEST(HttpClient, RefusedConnectionNamesMethodAndUrl) {
    auto [bound, port] = test::LoopbackSocket::listen(/*accepting=*/false);  // connecting is refused
    // The socket stays in scope, so it holds the port while the client tries to connect.
    ASSERT_TRUE(bound.valid());
    HttpClient client(10s);
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    request.body = "{}";
    auto response = client.send(request);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind(), ErrorKind::Other);
    // The prefix ends at the bracket, since the detail behind it may vary between systems.
    EXPECT_EQ(response.error().message().rfind("POST " + request.url + ": Couldn't connect to server (", 0), 0u)
        << response.error().message();
}

TEST(HttpClient, RejectsMalformedAndNonHttpUrls) {
    FakeServer server;  // what a guessed scheme would reach
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string url, reason;
    };
    const std::string malformed = "URL using bad/illegal format";
    // The two forms without a scheme carry the address of the running server. curl would by
    // default guess http for them, so they have to be refused as malformed and not completed.
    const Case cases[] = {
        {"", malformed},
        {"not a url", malformed},
        {"http://", malformed},
        {hostPort + "/no-scheme", malformed},
        {"//" + hostPort + "/no-scheme", malformed},
        {"http://exa mple.com/", malformed},
        {"http://[::1/", malformed},
        {"ftp://" + hostPort + "/x", "not supported"},
        {"file:///etc/hostname", "not supported"},
    };
    HttpClient client(5s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpRequest request;
        request.url = c.url;
        auto response = client.send(request);
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind(), ErrorKind::Other);
        EXPECT_EQ(response.error().message().rfind("GET " + c.url + ": ", 0), 0u) << response.error().message();
        EXPECT_NE(response.error().message().find(c.reason), std::string::npos) << response.error().message();
    }
    // Shows that the guessed address was not tried, which the error alone would not prove.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, OneClientServesManyThreads) {
    FakeServer server([](const httplib::Request& req, httplib::Response& res) {
        res.set_content("echo " + req.target, "application/octet-stream");
    });
    HttpClient client(20s);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while threads start. The rest is by
        // reference, which holds since the threads are joined before those objects go.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                HttpRequest request;
                std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
                request.url = server.url() + target;
                auto response = client.send(request);
                // Each target is unique, so an answer delivered to the wrong thread does not
                // match. Results are counted here and checked after the join.
                if (response.ok() && response->body == "echo " + target) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Six threads with 20 requests each make 120, and the server must have seen that same number,
    // so none was repeated.
    EXPECT_EQ(good.load(), 120);
    EXPECT_EQ(server.requests().size(), 120u);
}

}  // namespace
}  // namespace tessary
