// Enrolled nodes and their role applications.
#include "core/app.h"
#include "core/text.h"
#include "devplane/store_internal.h"

namespace tessary::devplane {

using store::decodeList;
using store::encodeList;

// Enrolling a known node_id overwrites its row in place, so a token it held before stops matching
// in nodeForToken once a different one is written. Columns the statement does not name, such as
// last_heartbeat_id, keep their values. The token is stored here only as its hash.
Status Store::enroll(const Enrollment& e) {
    // A view of the raw key bytes inside e, not a copy. The length is passed along, so a zero byte
    // within the key does not end it early.
    std::string_view key(reinterpret_cast<const char*>(e.public_key.data()), e.public_key.size());
    const std::string tokenHash = shaHex(e.token), at = now();
    auto s = impl_->db->write([&](Connection& c) -> Status {
        auto ran = c.run(
            "INSERT INTO nodes (node_id, public_key, token_sha256, display_name, region, enrolled_at) "
            "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (node_id) DO UPDATE SET public_key = excluded.public_key, "
            "token_sha256 = excluded.token_sha256, display_name = excluded.display_name, region = excluded.region, "
            "enrolled_at = excluded.enrolled_at",
            {Param::text(e.node_id), Param::blob(key), Param::text(tokenHash), Param::text(e.display_name),
             Param::text(e.region), Param::text(at)});
        if (!ran.ok()) return ran.error();
        return {};
    });
    if (!s.ok()) return s.error().wrap("enroll node " + e.node_id);
    return {};
}

// Hashes the token the way enroll does and looks for an equal hash. An unknown token is not an
// error but an empty optional; errors are kept for a failed read or a damaged key.
Result<std::optional<NodeIdentity>> Store::nodeForToken(const std::string& token) {
    const std::string tokenHash = shaHex(token);
    std::optional<std::pair<std::string, std::string>> found;
    auto s = impl_->db->read([&](Connection& c) -> Status {
        auto row = c.first<std::pair<std::string, std::string>>(
            "SELECT node_id, public_key FROM nodes WHERE token_sha256 = $1", {Param::text(tokenHash)},
            [](const Row& r) { return std::pair(r.textAt(0), r.textAt(1)); });
        if (!row.ok()) return row.error();
        found = std::move(*row);
        return {};
    });
    if (!s.ok()) return s.error().wrap("look up token");
    if (!found) return std::optional<NodeIdentity>();
    NodeIdentity node;
    node.node_id = found->first;
    node.token_sha256 = tokenHash;
    const std::string& key = found->second;
    // Must come before the copy: std::copy does not resize its destination, so a longer blob would
    // be written past the end of public_key and a shorter one would leave part of it unset.
    if (key.size() != node.public_key.size()) return Error("node " + node.node_id + ": stored public key is damaged");
    std::copy(key.begin(), key.end(), node.public_key.begin());
    return std::optional<NodeIdentity>(std::move(node));
}

// The LEFT JOINs keep nodes that have sent no heartbeat or never polled as one of the workers;
// their columns are then NULL. worker_polls has one row per node and worker, so these joins do not
// multiply a node.
Result<std::vector<NodeSummary>> Store::nodes() {
    return impl_->read<NodeSummary>(
        "list nodes",
        "SELECT n.node_id, n.display_name, n.region, n.enrolled_at, h.received_at, h.body, "
        "(SELECT count(*) FROM messages m WHERE m.node_id = n.node_id), "
        "i.polls, i.leases, i.last_poll_at, i.last_body, c.polls, c.leases, c.last_poll_at, c.last_body "
        "FROM nodes n LEFT JOIN messages h ON h.id = n.last_heartbeat_id "
        "LEFT JOIN worker_polls i ON i.node_id = n.node_id AND i.worker = 'INFERENCE' "
        "LEFT JOIN worker_polls c ON c.node_id = n.node_id AND c.worker = 'COMPUTE' ORDER BY n.node_id",
        {}, [](const Row& r) {
            // Reads four neighbouring columns: polls(7) takes 7 to 10 for INFERENCE and polls(11)
            // takes 11 to 14 for COMPUTE. A column added to the SELECT before them shifts both
            // starting numbers.
            auto polls = [&](int col) {
                return WorkerPolls{r.integerAt(col), r.integerAt(col + 1), r.textAt(col + 2), r.textAt(col + 3)};
            };
            return NodeSummary{r.textAt(0), r.textAt(1), r.textAt(2), r.textAt(3), r.textAt(4),
                               r.textAt(5), r.integerAt(6), polls(7),    polls(11)};
        });
}

// Each call files a new PENDING row, even if the node already has one for the same roles, and
// returns the id the database gave it.
Result<std::int64_t> Store::apply(const std::string& nodeId, const std::vector<std::string>& roles,
                                  const std::string& reason) {
    const std::string list = encodeList(roles), at = now();
    std::int64_t id = 0;
    auto s = impl_->db->write([&](Connection& c) -> Status {
        auto ran = c.run(
            "INSERT INTO role_applications (node_id, roles, reason, status, created_at, updated_at) "
            "VALUES ($1, $2, $3, 'PENDING', $4, $4) RETURNING id",
            {Param::text(nodeId), Param::blob(list), Param::text(reason), Param::text(at)},
            [&](const Row& r) { id = r.integerAt(0); });
        if (!ran.ok()) return ran.error();
        return {};
    });
    if (!s.ok()) return s.error().wrap("file role application");
    return id;
}

// Without a nodeId, $1 is NULL and the condition holds for every row, so all applications are
// listed, oldest id first.
Result<std::vector<RoleApplication>> Store::applications(const std::optional<std::string>& nodeId) {
    return impl_->read<RoleApplication>(
        "list role applications",
        "SELECT id, node_id, roles, reason, status, created_at, updated_at FROM role_applications "
        "WHERE $1 IS NULL OR node_id = $1 ORDER BY id",
        {Param::optionalText(nodeId)}, [](const Row& r) {
            return RoleApplication{r.integerAt(0), r.textAt(1), decodeList(r.textAt(2)), r.textAt(3),
                                   r.textAt(4),    r.textAt(5), r.textAt(6)};
        });
}

// Returns how many of the node's applications name the role, those approved earlier included, so
// repeating the call gives the same number and 0 means that none names it. The status belongs to
// the whole application, whatever other roles it lists.
Result<int> Store::approve(const std::string& nodeId, const std::string& role) {
    const std::string at = now();
    int matching = 0;
    auto s = impl_->db->write([&](Connection& c) -> Status {
        std::vector<std::int64_t> ids;
        // Roles are stored as one encoded list, so they are compared here rather than in SQL,
        // ignoring ASCII case. FOR UPDATE keeps the rows locked until the updates below are done.
        auto listed = c.run("SELECT id, roles FROM role_applications WHERE node_id = $1 ORDER BY id FOR UPDATE",
                            {Param::text(nodeId)}, [&](const Row& r) {
                                for (const auto& named : decodeList(r.textAt(1))) {
                                    if (equalFoldASCII(named, role)) {
                                        ids.push_back(r.integerAt(0));
                                        // An application that lists the role twice must enter ids
                                        // once, or it would be counted twice.
                                        break;
                                    }
                                }
                            });
        if (!listed.ok()) return listed.error();
        for (std::int64_t id : ids) {
            // Skipping rows already approved leaves their updated_at at the time of the earlier
            // approval.
            auto ran = c.run(
                "UPDATE role_applications SET status = 'APPROVED', updated_at = $1 WHERE id = $2 AND status <> 'APPROVED'",
                {Param::text(at), Param::integer(id)});
            if (!ran.ok()) return ran.error();
        }
        matching = static_cast<int>(ids.size());
        return {};
    });
    if (!s.ok()) return s.error().wrap("approve role application");
    return matching;
}

}  // namespace tessary::devplane
