// Compute groups made from tensor indexes, and the shards assigned to nodes.
#include "core/app.h"
#include "devplane/store_internal.h"

namespace tessary::devplane {

using store::decodeList;

// The group is created in the same transaction as the message, so neither can exist without the
// other, and the group row keeps the message's id. A repeat gets the answer of the first
// submission and the computeGroupId passed with it is not used, so sending the same index twice
// does not create a second group.
Result<Accepted> Store::submitTensorIndex(const Message& message, const std::string& computeGroupId,
                                          const std::string& groupStatus) {
    Accepted accepted;
    const std::string at = now();
    auto s = impl_->write("store tensor index", [&](Connection& c) -> Status {
        std::int64_t id = 0;
        auto inserted = store::insertMessage(c, *impl_, message, id);
        if (!inserted.ok()) return inserted.error();
        accepted = std::move(*inserted);
        // Returning success here ends the work without an error. What happened to the message
        // reaches the caller through accepted.
        if (accepted.outcome != Outcome::stored) return {};
        auto ran = c.run(
            "INSERT INTO compute_groups (id, node_id, tensor_index_id, message_id, status, created_at) "
            "VALUES ($1, $2, $3, $4, $5, $6)",
            {Param::text(computeGroupId), Param::text(message.node_id), Param::text(message.object_id),
             Param::integer(id), Param::text(groupStatus), Param::text(at)});
        if (!ran.ok()) return ran.error().wrap("create compute group");
        return {};
    });
    if (!s.ok()) return s.error();
    return accepted;
}

Result<std::vector<ComputeGroup>> Store::computeGroups() {
    // Groups created at the same recorded time are ordered by id, so the listing's order stays
    // stable.
    return impl_->read<ComputeGroup>(
        "list compute groups", "SELECT id, node_id, tensor_index_id, status, created_at FROM compute_groups ORDER BY created_at, id",
        {}, [](const Row& r) { return ComputeGroup{r.textAt(0), r.textAt(1), r.textAt(2), r.textAt(3), r.textAt(4)}; });
}

Result<bool> Store::assignCompute(const ComputeAssignment& assignment) {
    const std::string shards = store::encodeList(assignment.assigned_shard_ids), at = now();
    bool assigned = false;
    auto s = impl_->write("assign compute shards", [&](Connection& c) -> Status {
        // The row is selected from nodes rather than given as plain values, so a node that is not
        // enrolled yields nothing to insert. A node that already has an assignment conflicts on
        // node_id, and the new group, shards and time overwrite the old ones.
        auto ran = c.run(
            "INSERT INTO compute_assignments (node_id, compute_group_id, assigned_shard_ids, assigned_at) "
            "SELECT node_id, $2, $3, $4 FROM nodes WHERE node_id = $1 "
            "ON CONFLICT (node_id) DO UPDATE SET compute_group_id = excluded.compute_group_id, "
            "assigned_shard_ids = excluded.assigned_shard_ids, assigned_at = excluded.assigned_at",
            {Param::text(assignment.node_id), Param::text(assignment.compute_group_id), Param::blob(shards),
             Param::text(at)});
        if (!ran.ok()) return ran.error();
        // Zero rows touched means that no such node is enrolled; an insert and a replacement both
        // count as one.
        assigned = *ran > 0;
        return {};
    });
    if (!s.ok()) return s.error();
    return assigned;
}

Result<std::vector<ComputeAssignment>> Store::computeAssignments(const std::optional<std::string>& nodeId) {
    // A null $1 makes the condition true for every row; otherwise at most one row matches, as
    // node_id is unique here.
    return impl_->read<ComputeAssignment>(
        "list compute assignments",
        "SELECT node_id, compute_group_id, assigned_shard_ids, assigned_at FROM compute_assignments "
        "WHERE $1 IS NULL OR node_id = $1 ORDER BY node_id",
        {Param::optionalText(nodeId)},
        [](const Row& r) { return ComputeAssignment{r.textAt(0), r.textAt(1), decodeList(r.textAt(2)), r.textAt(3)}; });
}

}  // namespace tessary::devplane
