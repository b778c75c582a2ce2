/*
 * Makes sure the control plane holds a live application for a worker role. Both public functions
 * pass their role to ensureRoleApplication, which fetches the list, lets onFile search it and
 * posts a request when nothing suitable is found. Nothing is remembered here, so the control
 * plane's list alone decides.
 */
#include "core/role_application.h"

#include <string>
#include <vector>

#include "core/control_plane.h"
#include "core/text.h"

namespace tessary {
namespace {

// name is both what onFile looks for and what is posted; reason is only sent along.
struct WorkerRole {
    const char* name;
    const char* reason;
};

constexpr WorkerRole inferenceRole{
    "INFERENCE_WORKER", "Provide a signed, NAT-safe OpenAI-compatible inference route for ZELK chat."};
constexpr WorkerRole computeRole{
    "COMPUTE_WORKER", "Execute signed Grok-1 compute shards, activation routing and distributed KV-cache tasks."};

// One path for both requests: GET lists the applications, POST files one.
constexpr const char* roleApplicationsPath = "/api/v1/nodes/role-applications";

// Names only the two members that onFile needs from an application.
struct RoleApplication {
    std::vector<std::string> roles;
    std::string status;
    template <class V> void fields(V& v) {
        v("roles", roles);
        v("status", status);
    }
};

struct RoleApplicationList {
    std::vector<RoleApplication> applications;
    template <class V> void fields(V& v) { v("applications", applications); }
};

// Filled by position in ensureRoleApplication, so the order of these members must match the
// initialiser there.
struct RoleApplicationRequest {
    std::string node_id;
    std::string reason;
    std::vector<std::string> roles;
    template <class V> void fields(V& v) {
        v("node_id", node_id);
        v("reason", reason);
        v("roles", roles);
    }
};

bool onFile(const RoleApplicationList& list, const WorkerRole& role) {
    for (const auto& application : list.applications) {
        // The status is compared exactly, letter case included. An application in another state,
        // say "REJECTED", does not count, and a new one is filed.
        if (application.status != "PENDING" && application.status != "APPROVED") continue;
        for (const auto& name : application.roles)
            if (equalFoldASCII(name, role.name)) return true;
    }
    return false;
}

void ensureRoleApplication(App& app, const WorkerRole& role) {
    const std::string url = apiURL(app.companion, roleApplicationsPath);
    const std::string& token = app.companion.auth_token;
    RoleApplicationList list;
    // Returns only when the list was fetched and holds the role. After a failed GET the
    // application is posted as well.
    if (apiJSON(*app.client, "GET", url, token, NoBody{}, &list).ok() && onFile(list, role)) return;
    RoleApplicationRequest request{app.companion.node_id, role.reason, {role.name}};
    (void)apiJSON(*app.client, "POST", url, token, request);
}

}  // namespace

void ensureInferenceRoleApplication(App& app) { ensureRoleApplication(app, inferenceRole); }
void ensureComputeRoleApplication(App& app) { ensureRoleApplication(app, computeRole); }

}  // namespace tessary
