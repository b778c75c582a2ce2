// tessary-devplane's service on loopback, and an agent enrolled with it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/app.h"
#include "devplane/service.h"
#include "devplane/store.h"
#include "platform/http_server.h"
#include "support/node_fixture.h"
#include "support/temp_dir.h"

namespace tessary {

using devplane::Store;

// tessary-devplane's service on 127.0.0.1 and a free port, on a temporary database.
struct ControlPlane {
    // Builds the parts in the order they depend on each other: the service works on the store, and
    // the server's handler calls the service. The thread comes last, once everything it uses
    // exists.
    explicit ControlPlane(devplane::ServiceOptions options = {}) {
        store = std::move(*Store::open(dir.str("devplane.db")));
        service = std::make_unique<devplane::Service>(*store, std::move(options));
        server = std::make_unique<HttpServer>([this](const ServerRequest& request, ServerResponse& response) {
            response = service->handle(request);
            if (response.status == 409) ++conflicts;
        });
        // Port 0 lets the system choose a free port. It is known before the thread starts, so
        // url() is valid as soon as the constructor returns.
        port = *server->bind("127.0.0.1:0");
        thread = std::thread([this] { (void)server->serve(); });
    }
    // Stopping makes serve return, so that the join can end. Both happen while the service and the
    // store, which the handler uses, still exist.
    ~ControlPlane() {
        server->stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::vector<devplane::StoredMessage> messages() {
        devplane::MessageFilter all;
        all.reportsOnly = false;
        return *store->messages(all);
    }

    // Members are destroyed from last to first, so the store is gone before the directory that
    // holds its database.
    test::TempDir dir;
    std::unique_ptr<Store> store;
    std::unique_ptr<devplane::Service> service;
    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::atomic<int> conflicts{0};  // answers 409: a reused sequence number or lease
    std::thread thread;
};

// A node whose identifier needs escaping in a query, enrolled with the control plane.
inline std::unique_ptr<App> enrolledAgent(ControlPlane& cp, test::NodeFixture& node) {
    const std::string nodeId = "lab node &1";
    // The JSON is put together by hand, so the values must need no escaping. The server address
    // ends in a slash, which the agent has to cope with.
    node.writeCompanion(R"({"server_url":")" + cp.url() + R"(/","auth_token":"token-1","node_id":")" + nodeId +
                        R"(","node_private_path":")" + node.keyPath() + R"(","display_name":"Lab","region":"eu"})");
    devplane::Enrollment enrollment;
    enrollment.node_id = nodeId;
    std::copy(node.key.begin() + 32, node.key.end(), enrollment.public_key.begin());
    // Must equal the auth_token in the companion file above.
    enrollment.token = "token-1";
    EXPECT_TRUE(cp.store->enroll(enrollment).ok());
    auto app = newApp(node.env());
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error().message());
    return std::move(*app);
}

}  // namespace tessary
