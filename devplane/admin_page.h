// The read-only admin views of the control plane: one self-contained HTML page (no scripts, no
// outside resources, every text escaped) and its JSON twins, for people and for tests.
//
// Every listing is paged, newest first, and reads bodies only up to listedBodyBytes: a longer
// one is listed by its length, with a link to adminMessage, which answers it whole. A design
// artifact's picture is drawn once and kept in the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "devplane/query_params.h"
#include "devplane/store.h"
#include "json/value.h"

namespace tessary::devplane {

// Entries a listing shows at once, unless the query's limit says otherwise (at most
// maxListLimit).
inline constexpr std::int64_t reportsPerPage = 50;
inline constexpr std::int64_t projectsPerPage = 20;
inline constexpr std::int64_t tasksPerPage = 50;
inline constexpr std::int64_t maxListLimit = 500;

// Which page of each listing a view shows: the newest entries, or those older than a position.
// An older page is reached by the position of the last entry shown, which each view gives.
struct AdminQuery {
    std::optional<std::int64_t> before;          // reports and messages: their id ("before")
    std::optional<std::int64_t> projectsBefore;  // projects: their seq ("projects_before")
    std::optional<std::int64_t> tasksBefore;     // tasks: their seq ("tasks_before")
    std::optional<std::int64_t> limit;           // entries per listing ("limit")
};

// A positive decimal number up to largest; none for any other text.
std::optional<std::int64_t> positiveNumber(const std::string& text, std::int64_t largest = INT64_MAX);

// The query's paging parameters, each a positive integer; none when one is not.
std::optional<AdminQuery> adminQueryOf(const Params& params);

// The page: nodes with their latest heartbeat and worker polls; a page of the newest projects,
// each with its status, the counts of what was reported for it and the timeline of its phases;
// a page of the newest tasks with their lease ages, the role applications and the compute
// groups with the Tensor Index each was made from; and a page of the newest reports but
// heartbeats, grouped by project and kind in sequence order, every payload opening to its
// whole indented text, each dataset candidate with its check (PASSED, or FAILED and why), each
// design artifact with its picture (drawn and kept at its first view when it has none yet).
// Each paged listing links to its next older page and back to the newest.
// The page renews itself every few seconds in place, keeping the <details> the reader opened
// (named by their data-key) open and the scroll position.
Result<std::string> renderAdminPage(Store& store, const AdminQuery& query = {});

// The Content-Security-Policy the page is served with: nothing from outside, its inline style,
// its own script (by hash) and fetches of itself.
const std::string& adminPagePolicy();

// {"nodes":[{node_id, display_name, region, enrolled_at, last_heartbeat_at, last_heartbeat
// (the payload, or null), messages, inference_polls and compute_polls ({polls, leases,
// last_poll_at, last_poll})}]}
Result<json::Value> adminNodes(Store& store);
// {"reports":[{id, node_id, sequence (null when the body has none), kind, report, project_id,
// object_id, timestamp, received_at, body, body_bytes}], "next_before": id or null}, newest
// first; body is the received object, signature included, or null when it is longer than
// listedBodyBytes, and then body_url names where it is answered whole. A "DATASET_CANDIDATE"
// report whose body is listed also carries dataset_check: {passed, reason (empty when
// passed)}, the check of devplane/dataset_check.h. The list is named "messages" when the
// filter takes more than reports and heartbeats. The filter's paging and body limit are set
// from the query.
Result<json::Value> adminMessages(Store& store, const MessageFilter& filter, const AdminQuery& query = {});
// One message as adminMessages lists it, with its whole body; none when there is no such
// message.
Result<std::optional<json::Value>> adminMessage(Store& store, std::int64_t id);
// {"projects":[…], "tasks":[…], "role_applications":[…], "compute_groups":[…],
// "compute_assignments":[…], "projects_next_before", "tasks_next_before"}, projects and tasks
// newest first; a leased task carries "lease_age_ms", a completed one its completion's body as
// "result" (null when longer than listedBodyBytes, with "result_url").
Result<json::Value> adminWork(Store& store, const AdminQuery& query = {});

// Where adminMessage answers a message: "/admin/api/message?id=<id>".
std::string messageURL(std::int64_t id);

// s with & < > " ' written as character references.
std::string htmlEscape(std::string_view s);

}  // namespace tessary::devplane
