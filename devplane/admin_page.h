// The read-only admin views of the control plane: one self-contained HTML page (no scripts, no
// outside resources, every text escaped) and its JSON twins, for people and for tests.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "devplane/store.h"
#include "json/value.h"

namespace tessary::devplane {

// The page: nodes with their latest heartbeat and worker polls; each project with its status,
// the counts of what was reported for it and the timeline of its phases; the tasks with their
// lease ages, the role applications and the compute groups with the Tensor Index each was made
// from; and the reports of each project grouped by kind in sequence order, every payload
// opening to its whole indented text, each dataset candidate with its check (PASSED, or FAILED
// and why).
// The page renews itself every few seconds in place, keeping the <details> the reader opened
// (named by their data-key) open and the scroll position.
Result<std::string> renderAdminPage(Store& store);

// The Content-Security-Policy the page is served with: nothing from outside, its inline style,
// its own script (by hash) and fetches of itself.
const std::string& adminPagePolicy();

// {"nodes":[{node_id, display_name, region, enrolled_at, last_heartbeat_at, last_heartbeat
// (the payload, or null), messages, inference_polls and compute_polls ({polls, leases,
// last_poll_at, last_poll})}]}
Result<json::Value> adminNodes(Store& store);
// {"reports":[{id, node_id, sequence (null when the body has none), kind, report, project_id,
// object_id, timestamp, received_at, body}]} in node and sequence order (or project, kind and
// sequence order when filter.byProject); body is the received object, signature included. A
// "DATASET_CANDIDATE" report also carries dataset_check: {passed, reason (empty when passed)},
// the check of devplane/dataset_check.h. The list is named "messages" when the filter takes
// more than reports and heartbeats.
Result<json::Value> adminMessages(Store& store, const MessageFilter& filter);
// {"projects":[…], "tasks":[…], "role_applications":[…], "compute_groups":[…],
// "compute_assignments":[…]}; a leased task carries "lease_age_ms", a completed one its
// completion's body as "result".
Result<json::Value> adminWork(Store& store);

// s with & < > " ' written as character references.
std::string htmlEscape(std::string_view s);

}  // namespace tessary::devplane
