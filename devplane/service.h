// The control plane's HTTP service: every endpoint nodes call, the admin page and its JSON
// twin, as one function from a request to an answer, so it can be tested without sockets.
//
// Node endpoints (under /api/v1) need "Authorization: Bearer <token>"; the token names the node,
// and a body or query naming another node is refused. Signed bodies are verified against the
// node's enrolled key, sequence numbers are accepted once per node, and nothing refused is
// stored. Failures answer a JSON object whose text member "error" says why:
//   400 malformed or ill-typed input, a wrong schema or kind, an invalid signature
//   401 no or unknown bearer token          403 a node_id that is not the token's node
//   404 unknown path, task or lease         405 a known path with another method
//   409 a sequence number used before, a completed lease   413 a body over maxBodyBytes
//   500 a database failure (logged)
// Projects go out one per poll, oldest first, each once. A worker poll leases the oldest queued
// task of its kind, only to a node that says it is ready, under a fresh lease token; the
// completion must name that task and token and may come once. Role applications, leases and
// sequence numbers stay with the node across re-enrolment.
// The admin page (GET /) and /admin/api/... answer only peers on the loopback interface that
// name the service by "localhost" or an IP literal (isLocalHostHeader), and never in a frame.
//
// Thread safety: handle() may run on many threads at once; signatures are checked before the
// store is touched, so verification runs in parallel.
#pragma once

#include <cstddef>
#include <string>

#include "devplane/store.h"
#include "platform/http_server.h"

namespace tessary::devplane {

struct ServiceOptions {
    std::size_t maxBodyBytes = 4u << 20;
    // Compute assignments for tasks queued without one.
    std::string defaultComputeGroup = "devplane-compute-group";
    // Status of the compute group made for a tensor index.
    std::string computeGroupStatus = "FORMING";
    // When set, GET requests for /site/... and /robots.txt are answered from this directory
    // (siteFile of devplane/site.h).
    std::string siteDir;
};

class Service {
public:
    explicit Service(Store& store, ServiceOptions options = {});

    ServerResponse handle(const ServerRequest& request) const;
    // handle() in the form HttpServer takes; the service must outlive the server.
    ServerHandler handler() const;

    const ServiceOptions& options() const { return options_; }

private:
    Store& store_;
    ServiceOptions options_;
};

}  // namespace tessary::devplane
