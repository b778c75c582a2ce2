// How fast the reference control plane takes in signed reports: over loopback HTTP from several
// concurrent clients, through the service alone, and the Ed25519 check that bounds both.
// TESSARY_BENCH_DATABASE names the database (a PostgreSQL URI; a fresh SQLite file when unset)
// and TESSARY_BENCH_INSTANCES how many control planes share it (1 or 2; clients alternate).
// The ingest benchmarks report the whole process's CPU time per report (server and clients
// together), which other load on the machine does not disturb: two cores divided by it is the
// rate the machine can reach.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/control_plane.h"
#include "devplane/ids.h"
#include "devplane/service.h"
#include "devplane/store.h"
#include "platform/http_client.h"
#include "platform/http_server.h"

using namespace tessary;
using namespace tessary::devplane;

namespace {

// Reports pre-signed per client thread; each client sends this many.
constexpr int reportsPerClient = 2500;

// One control plane with its own store on the benchmark's database, serving on a loopback port.
class Instance {
public:
    explicit Instance(const std::string& database) {
        auto opened = Store::open(database);
        if (!opened.ok()) {
            std::fprintf(stderr, "bench: %s\n", opened.error().message().c_str());
            std::exit(1);
        }
        store_ = std::move(*opened);
        service_ = std::make_unique<Service>(*store_);
        ServerLimits limits = servingLimits(service_->options());  // as the serve command serves
        prepareHeapForServing();
        server_ = std::make_unique<HttpServer>(service_->handler(), limits);
        port_ = *server_->bind("127.0.0.1:0");
        thread_ = std::thread([this] { (void)server_->serve(); });
        while (!server_->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Instance() {
        server_->stop();
        thread_.join();
    }

    Store& store() { return *store_; }
    Service& service() { return *service_; }
    int port() const { return port_; }

private:
    std::unique_ptr<Store> store_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// The control planes for the whole run, on a fresh SQLite file or the given database.
class Harness {
public:
    Harness() : dir_(std::filesystem::temp_directory_path() / ("tessary-bench-devplane-" + randomHex(8))) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const char* database = std::getenv("TESSARY_BENCH_DATABASE");
        const char* instances = std::getenv("TESSARY_BENCH_INSTANCES");
        const int count = instances && std::string(instances) == "2" ? 2 : 1;
        for (int i = 0; i < count; ++i)
            instances_.push_back(std::make_unique<Instance>(database ? database : (dir_ / "devplane.db").string()));
    }
    ~Harness() {
        instances_.clear();
        std::filesystem::remove_all(dir_);
    }

    Service& service() { return instances_.front()->service(); }
    // The port of the instance a client talks to: clients alternate between the instances.
    int port(int client) const { return instances_[static_cast<std::size_t>(client) % instances_.size()]->port(); }

    struct Client {
        std::string token;
        std::vector<std::string> bodies;
        int port = 0;  // of the instance it talks to
    };

    // A freshly enrolled node and its reports, numbered from 1 and signed up front.
    Client enrollClient(int count) {
        const int number = nextNode_++;
        const std::string id = "bench-node-" + std::to_string(number);
        Ed25519PrivateKey key = ed25519Generate();
        auto signer = *Ed25519Signer::create(key);
        Enrollment e;
        e.node_id = id;
        std::copy(key.begin() + 32, key.end(), e.public_key.begin());
        e.token = "token-" + id;
        (void)instances_.front()->store().enroll(e);
        Client client{e.token, {}, port(number)};
        json::Value payload = json::Object{{"message", "capturing 12 of 40 ranked sources <policy ok>"},
                                           {"phase", "COLLECTING"},
                                           {"project_id", "project-7f3a"},
                                           {"status", "RUNNING"}};
        for (int i = 1; i <= count; ++i) {
            TessaryReportBody body;
            body.node_id = id;
            body.sequence = static_cast<std::uint64_t>(i);
            body.timestamp = now();
            body.kind = "PROJECT_PHASE";
            body.payload = payload;
            client.bodies.push_back(*json::encode(*signBody(signer, std::move(body))));
        }
        return client;
    }

private:
    std::filesystem::path dir_;
    std::vector<std::unique_ptr<Instance>> instances_;
    std::atomic<int> nextNode_ = 0;
};

Harness& harness() {
    static Harness h;
    return h;
}

// A minimal keep-alive HTTP/1.1 client for one loopback port, so the clients' own cost takes
// as little as possible of the machine the server shares with them. Reconnects when the server
// ends a connection.
class RawClient {
public:
    explicit RawClient(int port) : port_(port) {}
    ~RawClient() { disconnect(); }

    // The status of the answer to one POST, or 0 on a transport failure.
    int post(const std::string& path, const std::string& token, const std::string& body) {
        std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
        if (fd_ < 0 && !connectNow()) return 0;
        if (!sendAll(request)) {
            disconnect();  // the server may have closed an idle connection: one retry
            if (!connectNow() || !sendAll(request)) return 0;
        }
        return readAnswer();
    }

private:
    bool connectNow() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        disconnect();
        return false;
    }
    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
    }
    bool sendAll(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool fill() {
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int readAnswer() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return disconnect(), 0;
        std::string head = buffer_.substr(0, end);
        int status = std::atoi(head.c_str() + 9);
        std::size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "})
            if (auto at = head.find(name); at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
        while (buffer_.size() < end + 4 + length)
            if (!fill()) return disconnect(), 0;
        buffer_.erase(0, end + 4 + length);
        if (head.find("Connection: close") != std::string::npos) disconnect();
        return status;
    }

    int port_;
    int fd_ = -1;
    std::string buffer_;
};

// Each benchmark thread is one node posting its signed reports through a minimal client.
void BM_IngestSignedReportsOverHTTP(benchmark::State& st) {
    auto client = harness().enrollClient(reportsPerClient);
    RawClient http(client.port);
    std::size_t next = 0;
    for (auto _ : st) {
        int status = http.post("/api/v1/tessary/reports", client.token, client.bodies[next++]);
        if (status != 200) {
            st.SkipWithError(("answer " + std::to_string(status)).c_str());
            break;
        }
    }
    st.counters["reports"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestSignedReportsOverHTTP)
    ->Iterations(reportsPerClient)
    ->ThreadRange(1, 8)
    ->Threads(64)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// The same with the agent's own HTTP client (libcurl), whose per-request cost shares the two
// cores with the server.
void BM_IngestSignedReportsOverHTTPWithAgentClient(benchmark::State& st) {
    auto client = harness().enrollClient(reportsPerClient);
    const std::string url = "http://127.0.0.1:" + std::to_string(client.port) + "/api/v1/tessary/reports";
    HttpClient http(std::chrono::seconds(30));
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + client.token}};
    std::size_t next = 0;
    for (auto _ : st) {
        request.body = client.bodies[next++];
        auto response = http.send(request);
        if (!response.ok() || response->status != 200) {
            st.SkipWithError(response.ok() ? response->body.c_str() : response.error().message().c_str());
            break;
        }
    }
    st.counters["reports"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestSignedReportsOverHTTPWithAgentClient)
    ->Iterations(reportsPerClient)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// The same reports handed to the service directly: parsing, checks, verification and storage,
// without HTTP.
void BM_IngestSignedReportsInProcess(benchmark::State& st) {
    auto client = harness().enrollClient(reportsPerClient);
    ServerRequest request;
    request.method = "POST";
    request.target = "/api/v1/tessary/reports";
    request.headers = {{"Authorization", "Bearer " + client.token}};
    request.remoteAddr = "127.0.0.1";
    std::size_t next = 0;
    for (auto _ : st) {
        request.body = client.bodies[next++];
        if (harness().service().handle(request).status != 200) {
            st.SkipWithError("refused");
            break;
        }
    }
    st.counters["reports"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestSignedReportsInProcess)
    ->Iterations(reportsPerClient)
    ->ThreadRange(1, 2)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// One signature check of a typical report's canonical bytes.
void BM_Ed25519Verify(benchmark::State& st) {
    Ed25519PrivateKey key = ed25519Generate();
    auto signer = *Ed25519Signer::create(key);
    Ed25519PublicKey pub;
    std::copy(key.begin() + 32, key.end(), pub.begin());
    std::string message(300, 'm');
    std::string signature = signer.sign(message);
    for (auto _ : st) benchmark::DoNotOptimize(ed25519Verify(pub, message, signature));
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
