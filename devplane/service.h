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
//   409 a sequence number used before by another message, a completed or expired lease
//   413 a body over maxBodyBytes (a "DESIGN_ARTIFACT" report: maxDesignArtifactBodyBytes)
//   500 a database failure (logged)
// Projects go out one per poll, oldest first, each once; the phases their node reports move
// them along. A worker poll leases the oldest queued task of its kind, only to a node that says
// it is ready, under a fresh lease token; the completion must name that task and token and may
// come once. A ready node's poll that finds no task waits up to longPoll for one (a long poll).
// Leases end as the store says (StoreSettings). A message that arrives twice with the same
// bytes is answered as the first time. Role applications, leases and sequence numbers stay
// with the node across re-enrolment.
// The admin page (GET /) and /admin/api/... (devplane/admin_page.h; /admin/api/message?id=N
// answers one message whole) answer only peers on the loopback interface that
// name the service by "localhost" or an IP literal (isLocalHostHeader), and never in a frame.
//
// Thread safety: handle() may run on many threads at once; signatures are checked before the
// store is touched, so verification runs in parallel. A long poll blocks its thread while it
// waits; close() answers every waiting poll at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devplane/store.h"
#include "devplane/task_bell.h"
#include "platform/http_server.h"

namespace tessary::devplane {

// The largest body a node must be able to send is an inference completion: the backend's
// answer, which the node reads up to 8 MiB, goes inside it as raw JSON, and the node's JSON
// writer may spell each of its bytes as a six-byte escape ("<" as \u003c, a byte that is not
// UTF-8 as \ufffd). The envelope's other members (identifiers, timestamp, status, an error
// text, the signature) take a few hundred bytes; the allowance leaves room to spare.
inline constexpr std::size_t backendAnswerBytes = 8u << 20;
inline constexpr std::size_t longestEscapeBytes = 6;
inline constexpr std::size_t envelopeAllowanceBytes = 64u << 10;
inline constexpr std::size_t maxBodyBytes = backendAnswerBytes * longestEscapeBytes + envelopeAllowanceBytes;

// A design artifact carries its STL mesh inline in Base64, 4 characters for every 3 bytes, none
// of which the JSON writer escapes. The agent sends meshes of up to 32 MiB inline (its
// meshInlineLimit). The rest of the artifact (its texts, which the writer may escape, and its
// design's primitives and OpenSCAD source, also in Base64) and the report's envelope get as much
// room as any other body.
inline constexpr std::size_t meshInlineBytes = std::size_t{32} << 20;
constexpr std::size_t base64Bytes(std::size_t n) { return (n + 2) / 3 * 4; }
inline constexpr std::size_t maxDesignArtifactBodyBytes = base64Bytes(meshInlineBytes) + maxBodyBytes;

// How long the serve command lets a ready worker's poll wait for a task by default.
inline constexpr std::chrono::seconds defaultLongPoll{20};
// A waiting poll holds one of the HTTP server's handler threads. A node holds at most two at a
// time (its inference poll and its compute poll), so this many let 32 nodes wait at once; a
// poll beyond them is answered at once, as without long polls.
inline constexpr std::size_t maxWaitingPolls = 64;
// One node's polls beyond its two are answered at once, so a node that sends many cannot keep
// the others from waiting.
inline constexpr std::size_t maxWaitingPollsPerNode = 2;
// Handler threads for everything else (reports, completions, project polls, the admin page)
// while every waiting place is taken.
inline constexpr std::size_t threadsBesideWaitingPolls = 16;
inline constexpr int serverThreads = static_cast<int>(maxWaitingPolls + threadsBesideWaitingPolls);

// Sets the process's heap for the serve command's many handler threads: blocks of a megabyte or
// more (design bodies) are mapped on their own and go back to the system when freed, and each
// thread's heap keeps up to 4 MB free instead of handing pages back after every report and
// faulting them in again for the next.
void prepareHeapForServing();

struct ServiceOptions {
    std::size_t maxBodyBytes = devplane::maxBodyBytes;
    // Reports of kind "DESIGN_ARTIFACT" only; the HTTP server must let bodies this long through.
    std::size_t maxDesignArtifactBodyBytes = devplane::maxDesignArtifactBodyBytes;
    // How long a ready worker's poll that finds no task waits for one; 0 answers at once.
    std::chrono::milliseconds longPoll{0};
    // Compute assignments for tasks queued without one.
    std::string defaultComputeGroup = "devplane-compute-group";
    // Status of the compute group made for a tensor index.
    std::string computeGroupStatus = "FORMING";
    // When set, GET requests for /site/... and /robots.txt are answered from this directory
    // (siteFile of devplane/site.h), the search services under /site/search/ from its pages
    // (siteSearch of devplane/site_search.h).
    std::string siteDir;
};

// The HTTP server's limits for serving the service: bodies as long as any route takes (the
// service refuses the others over their own limit), serverThreads handler threads, and one
// thread per core reading requests and writing answers, so a connection's thread that waits for
// a core holds up only its share of the connections.
ServerLimits servingLimits(const ServiceOptions& options);

// The nodes met before, by the hash of their bearer token, each with its key prepared: a signed
// message is checked without reading the store or decoding the key anew. An entry is only what
// the store held when it was read: the write that keeps a message confirms that its node still
// holds that token and key, and a refusal drops the entry. At most one entry per node.
class KnownNodes {
public:
    struct Known {
        NodeIdentity node;
        Ed25519Verifier verifier;
    };
    std::optional<Known> find(const std::string& tokenHash);
    Known remember(const NodeIdentity& node);
    void forget(const std::string& tokenHash);

private:
    std::mutex mu_;
    std::map<std::string, Known, std::less<>> byToken_;
    std::map<std::string, std::string, std::less<>> tokenOfNode_;
};

class Service {
public:
    explicit Service(Store& store, ServiceOptions options = {});

    ServerResponse handle(const ServerRequest& request) const;
    // handle() in the form HttpServer takes; the service must outlive the server.
    ServerHandler handler() const;
    // Answers every waiting poll now and lets no poll wait from here on; for stopping.
    void close() const { bell_->close(); }

    const ServiceOptions& options() const { return options_; }

private:
    Store& store_;
    ServiceOptions options_;
    std::unique_ptr<KnownNodes> knownNodes_;
    std::unique_ptr<TaskBell> bell_;
};

}  // namespace tessary::devplane
