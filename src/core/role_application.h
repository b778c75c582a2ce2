// Keeping a role application on file with the control plane for the worker roles.
#pragma once

#include "core/app.h"

namespace tessary {

// Asks the control plane for the node's role applications and files a new one for the role
// unless one for it (role names compared ignoring letter case) is "PENDING" or "APPROVED".
// Keeps nothing between calls, so it asks, and files when needed, on every call. Every failure
// is swallowed: the worker's next tick tries again. Never holds app.mu across a request.
void ensureInferenceRoleApplication(App& app);  // role "INFERENCE_WORKER"
void ensureComputeRoleApplication(App& app);    // role "COMPUTE_WORKER"

}  // namespace tessary
