// The queue of research projects and what their nodes report of them.
#include "core/app.h"
#include "devplane/store_internal.h"
#include "json/record.h"

namespace tessary::devplane {
namespace store {
namespace {

// Projects whose node sent nothing about them for the silence go back to the queue; one that
// has been tried as often as allowed fails instead, saying why. Either way the project leaves
// its node, so a late report of the node moves it no more.
Status requeueSilentProjects(Connection& c, const Store::Impl& impl) {
    const std::string silence = std::to_string(impl.settings.projectSilence.count()) + " s";
    auto ran = c.run(
        "UPDATE projects SET "
        "status = CASE WHEN requeues + 1 >= $2 THEN 'FAILED' ELSE 'QUEUED' END, "
        "message = CASE WHEN requeues + 1 >= $2 THEN 'no report from node ' || node_id || ' for ' || $3 ELSE message END, "
        "failure = 'no report from node ' || node_id || ' for ' || $3, "
        "node_id = NULL, phase_sequence = NULL, "
        "requeues = requeues + 1, updated_at = $4 "
        "WHERE status NOT IN ('QUEUED', 'COMPLETED', 'FAILED') AND active_ms <= $1",
        {Param::integer(impl.nowMs() - milliseconds(impl.settings.projectSilence)),
         Param::integer(impl.settings.projectAttempts), Param::text(silence), Param::text(now())});
    if (!ran.ok()) return ran.error().wrap("requeue silent projects");
    return {};
}

// The one member of a queued project's record the admin views show beside its identifier.
struct ProjectName {
    std::string name;
    template <class V> void fields(V& v) { v("name", name); }
};

}  // namespace

Status followPhase(Connection& c, const Message& m) {
    // Reports can arrive out of order: only a newer one moves the phase shown.
    auto ran = c.run(
        "UPDATE projects SET status = $1, phase = $2, message = $3, phase_sequence = $4, updated_at = $5 "
        "WHERE id = $6 AND node_id = $7 AND (phase_sequence IS NULL OR phase_sequence < $4)",
        {Param::text(m.phase->status), Param::text(m.phase->phase), Param::text(m.phase->message),
         Param::integer(toColumn(*m.sequence)), Param::text(now()), Param::text(m.project_id), Param::text(m.node_id)});
    if (!ran.ok()) return ran.error().wrap("follow project phase");
    return {};
}

Status noteProjectActivity(Connection& c, const Store::Impl& impl, const Message& m) {
    auto ran = c.run("UPDATE projects SET active_ms = $1 WHERE id = $2 AND node_id = $3",
                     {Param::integer(impl.nowMs()), Param::text(m.project_id), Param::text(m.node_id)});
    if (!ran.ok()) return ran.error().wrap("note project activity");
    return {};
}

}  // namespace store

Result<bool> Store::addProject(const std::string& id, const std::string& record) {
    bool added = false;
    const std::string at = now();
    auto s = impl_->write("queue project", [&](Connection& c) -> Status {
        auto ran = c.run("INSERT INTO projects (id, record, queued_at) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                         {Param::text(id), Param::blob(record), Param::text(at)});
        if (!ran.ok()) return ran.error();
        added = *ran == 1;
        return {};
    });
    if (!s.ok()) return s.error();
    return added;
}

Result<std::optional<std::string>> Store::assignProject(const std::string& nodeId) {
    std::optional<std::string> record;
    const std::string at = now();
    auto s = impl_->write("assign project", [&](Connection& c) -> Status {
        if (auto requeued = store::requeueSilentProjects(c, *impl_); !requeued.ok()) return requeued;
        auto assigned = c.first<std::string>(
            "UPDATE projects SET status = 'ASSIGNED', node_id = $1, assigned_at = $2, active_ms = $3, "
            "phase_sequence = NULL WHERE seq = (SELECT seq FROM projects WHERE status = 'QUEUED' ORDER BY seq LIMIT 1 "
            "FOR UPDATE SKIP LOCKED) RETURNING record",
            {Param::text(nodeId), Param::text(at), Param::integer(impl_->nowMs())},
            [](const Row& r) { return r.textAt(0); });
        if (!assigned.ok()) return assigned.error();
        record = std::move(*assigned);
        return {};
    });
    if (!s.ok()) return s.error();
    return record;
}

Result<std::vector<QueuedProject>> Store::projects(const std::optional<NewestPage>& page) {
    return store::inPageOrder(
        impl_->read<QueuedProject>(
            "list projects",
            "SELECT id, record, status, phase, message, node_id, queued_at, assigned_at, updated_at, requeues, failure, "
            "seq FROM projects WHERE $1 IS NULL OR seq < $1 ORDER BY seq DESC LIMIT $2",
            {store::pageBefore(page), store::pageLimit(page)},
            [](const Row& r) {
                store::ProjectName record;
                (void)json::decode(r.textAt(1), record);  // queued records are objects; the name may be missing
                return QueuedProject{r.textAt(0), record.name, r.textAt(2),     r.textAt(3),  r.textAt(4),
                                     r.textAt(5), r.textAt(6), r.textAt(7),     r.textAt(8),  r.integerAt(9),
                                     r.textAt(10), r.integerAt(11)};
            }),
        page);
}

Result<std::vector<std::string>> Store::reportedProjectsNotQueued() {
    return impl_->read<std::string>(
        "list projects not queued",
        "SELECT DISTINCT project_id FROM messages WHERE report = 1 AND project_id <> '' "
        "AND project_id NOT IN (SELECT id FROM projects) ORDER BY project_id",
        {}, [](const Row& r) { return r.textAt(0); });
}

}  // namespace tessary::devplane
