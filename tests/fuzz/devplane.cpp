// The control plane's request handling: the first byte picks the method (odd: POST, even: GET),
// the first line after it is the target, the rest the body, sent by an enrolled node with its
// token from the loopback interface. Any request is answered, never a crash, with a status
// the service documents.
#include <filesystem>
#include <unistd.h>

#include "devplane/service.h"
#include "fuzz_check.h"

using namespace tessary;
using tessary::fuzz::require;

namespace {

struct ControlPlane {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tessary-fuzz-devplane-" + std::to_string(getpid()));
    std::unique_ptr<devplane::Store> store;
    std::unique_ptr<devplane::Service> service;

    ControlPlane() {
        std::filesystem::create_directories(dir);
        store = std::move(*devplane::Store::open((dir / "devplane.db").string()));
        const Ed25519PrivateKey key = ed25519Generate();
        devplane::Enrollment node;
        node.node_id = "fuzz-node";
        std::copy(key.begin() + 32, key.end(), node.public_key.begin());
        node.token = "fuzz-token";
        require(store->enroll(node).ok(), "the node is enrolled");
        service = std::make_unique<devplane::Service>(*store);
    }
    ~ControlPlane() {
        service.reset();
        store.reset();
        std::filesystem::remove_all(dir);
    }
};

ControlPlane& controlPlane() {
    static ControlPlane c;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view rest = fuzz::asText(data + 1, size - 1);
    ServerRequest request;
    request.method = data[0] % 2 ? "POST" : "GET";
    std::size_t lineEnd = rest.find('\n');
    request.target = rest.substr(0, lineEnd);
    if (lineEnd != std::string_view::npos) request.body = rest.substr(lineEnd + 1);
    request.headers = {{"Authorization", "Bearer fuzz-token"}, {"Content-Type", "application/json"}};
    request.remoteAddr = "127.0.0.1";
    const ServerResponse response = controlPlane().service->handle(request);
    const int s = response.status;
    require(s == 200 || s == 400 || s == 401 || s == 403 || s == 404 || s == 405 || s == 409 || s == 413,
            "a documented status");
    return 0;
}
