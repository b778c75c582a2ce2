// The queues of inference and compute tasks, and their leases.
#include <limits>

#include "core/app.h"
#include "devplane/ids.h"
#include "devplane/store_internal.h"
#include "json/record.h"

namespace tessary::devplane {
namespace store {
namespace {

// Puts the tasks whose lease tokens were just recorded as expired back in the queue.
Status requeueRecordedLeases(Connection& c) {
    // Works from the tokens in expired_leases, so callers must insert them first. Clearing the
    // token here is what makes a late completion miss the task in Store::complete. The task keeps
    // its seq and so its place ahead of newer tasks, and requeues counts the lost lease.
    auto ran = c.run(
        "UPDATE tasks SET status = 'QUEUED', node_id = NULL, lease_token = NULL, leased_at = NULL, "
        "leased_at_ms = NULL, lease_deadline_ms = NULL, requeues = requeues + 1 "
        "WHERE status = 'LEASED' AND lease_token IN (SELECT lease_token FROM expired_leases)");
    if (!ran.ok()) return ran.error().wrap("requeue tasks");
    if (*ran > 0) return c.announceFreedTask();
    return {};
}

// The node polls for work of this kind, so it runs none: whatever it still holds goes back.
Status requeueHeldTasks(Connection& c, Worker worker, const std::string& nodeId) {
    // The tokens are copied before the requeue erases them from tasks; complete() later needs them
    // to tell an expired lease from an unknown one. Only this worker's leases end: a compute poll
    // leaves the node's inference tasks alone.
    auto ran = c.run(
        "INSERT INTO expired_leases (lease_token, task_seq, node_id, expired_at) "
        "SELECT lease_token, seq, node_id, $3 FROM tasks WHERE node_id = $1 AND worker = $2 AND status = 'LEASED' "
        "ON CONFLICT DO NOTHING",
        {Param::text(nodeId), Param::text(workerName(worker)), Param::text(now())});
    if (!ran.ok()) return ran.error().wrap("end held leases");
    return *ran > 0 ? requeueRecordedLeases(c) : Status{};
}

// Leases the worker's oldest queued task to the node, after giving ended leases back.
Result<std::optional<Lease>> leaseTask(Connection& c, const Store::Impl& impl, Worker worker, const std::string& nodeId) {
    // Comes first so that a task whose lease has just ended can be picked by the statement below.
    if (auto s = requeueExpiredTasks(c, impl); !s.ok()) return s.error();
    const std::string token = freshToken(), at = now();
    // Used only if the task has no lease_ms of its own. With leased_at_ms 1000000, a lease_ms of
    // 30000 gives the deadline 1030000, whatever the default is.
    const std::int64_t defaultLease =
        milliseconds(worker == Worker::inference ? impl.settings.inferenceLease : impl.settings.computeLease);
    // Choosing and marking the task is one statement, and SKIP LOCKED makes a concurrent caller
    // pass over a row being taken instead of waiting for it. Two callers thus get different tasks,
    // and the oldest means the oldest not locked.
    auto lease = c.first<Lease>(
        "UPDATE tasks SET status = 'LEASED', node_id = $1, lease_token = $2, leased_at = $3, leased_at_ms = $4, "
        "lease_deadline_ms = $4 + COALESCE(lease_ms, $6) "
        "WHERE seq = (SELECT seq FROM tasks WHERE worker = $5 AND status = 'QUEUED' ORDER BY seq LIMIT 1 "
        "FOR UPDATE SKIP LOCKED) RETURNING record, compute_group_id, assigned_shard_ids",
        {Param::text(nodeId), Param::text(token), Param::text(at), Param::integer(impl.nowMs()),
         Param::text(workerName(worker)), Param::integer(defaultLease)},
        [&](const Row& r) { return Lease{r.textAt(0), token, r.textAt(1), decodeList(r.textAt(2))}; });
    if (!lease.ok()) return lease.error().wrap("lease task");
    // An empty queue is a success without a lease, and must not raise the count below.
    if (!*lease) return lease;
    // Changes nothing if the node has no worker_polls row yet. Store::poll therefore writes that
    // row before it leases, so that even the lease of a first poll is counted.
    auto counted = c.run("UPDATE worker_polls SET leases = leases + 1 WHERE node_id = $1 AND worker = $2",
                         {Param::text(nodeId), Param::text(workerName(worker))});
    if (!counted.ok()) return counted.error().wrap("count lease");
    return lease;
}

// A repeat of the node's latest poll gets that poll's answer; any other used number is refused.
Result<Accepted> repeatedPoll(Connection& c, Worker worker, const Message& m) {
    struct LastPoll {
        std::uint64_t sequence;
        std::string body, answer;
    };
    // The table keeps one poll per node and worker, so only the latest can be answered again.
    auto last = c.first<LastPoll>(
        "SELECT last_sequence, last_body, last_answer FROM worker_polls WHERE node_id = $1 AND worker = $2",
        {Param::text(m.node_id), Param::text(workerName(worker))},
        [](const Row& r) { return LastPoll{fromColumn(r.integerAt(0)), r.textAt(1), r.textAt(2)}; });
    if (!last.ok()) return last.error().wrap("find last poll");
    // If the last number recorded is 42, a message numbered 42 goes on to the comparison with the
    // stored body, while 41 is refused without an answer. The message must carry a sequence
    // number, as it is dereferenced unchecked.
    if (!*last || (*last)->sequence != *m.sequence) return Accepted{Outcome::duplicateSequence, {}};
    return repeatedOr(Outcome::duplicateSequence, (*last)->body, (*last)->answer, m);
}

// The lease time a task's record asks for ("lease_seconds"), if any.
struct LeaseRequest {
    std::optional<std::int64_t> lease_seconds;
    template <class V> void fields(V& v) { v("lease_seconds", lease_seconds); }
};

}  // namespace

// A lease ends when its deadline is reached, or, for compute tasks only, when the node has been
// silent too long. With a computeSilence of 60 s and nowMs 100000 the cutoff is 40000: a node last
// heard at 40000 loses its compute tasks, one heard at 40001 keeps them.
Status requeueExpiredTasks(Connection& c, const Store::Impl& impl) {
    const std::int64_t nowMs = impl.nowMs();
    auto ran = c.run(
        "INSERT INTO expired_leases (lease_token, task_seq, node_id, expired_at) "
        "SELECT t.lease_token, t.seq, t.node_id, $1 FROM tasks t JOIN nodes n ON n.node_id = t.node_id "
        "WHERE t.status = 'LEASED' AND (t.lease_deadline_ms <= $2 OR (t.worker = 'COMPUTE' AND n.last_heard_ms <= $3)) "
        "ON CONFLICT DO NOTHING",
        {Param::text(now()), Param::integer(nowMs),
         Param::integer(nowMs - milliseconds(impl.settings.computeSilence))});
    if (!ran.ok()) return ran.error().wrap("expire leases");
    return *ran > 0 ? requeueRecordedLeases(c) : Status{};
}

}  // namespace store

using store::decodeList;

// Checks the message first, then gives back what the node holds, records the poll and, if wanted,
// leases a task, all within one write. For a newly accepted poll result.accepted keeps its default
// value. The answer is added afterwards through recordPollAnswer.
Result<PollOutcome> Store::poll(Worker worker, const Message& message, bool wantTask) {
    PollOutcome result;
    const std::string at = now();
    auto s = impl_->write("record poll", [&](Connection& c) -> Status {
        // Clears whatever an earlier run of this callback may have left, so that no stale lease is
        // returned.
        result = {};
        auto accepted = store::accept(c, *impl_, message);
        if (!accepted.ok()) return accepted.error();
        if (*accepted == Outcome::formerCredentials) {
            result.accepted = Accepted{*accepted, {}};
            return {};
        }
        // A repeated poll returns before requeueHeldTasks; otherwise resending it would take away
        // the task that the first copy had leased.
        if (*accepted == Outcome::duplicateSequence) {
            auto repeat = store::repeatedPoll(c, worker, message);
            if (!repeat.ok()) return repeat.error();
            result.accepted = std::move(*repeat);
            return {};
        }
        // Has to precede leaseTask, or the task leased below would itself count as held and go
        // straight back to the queue.
        if (auto requeued = store::requeueHeldTasks(c, worker, message.node_id); !requeued.ok()) return requeued;
        // The first poll creates the row with polls 1 and leases 0; later ones add to polls and
        // leave leases alone. last_answer is replaced together with last_sequence, so the previous
        // poll's answer never stands beside the new number.
        auto recorded = c.run(
            "INSERT INTO worker_polls (node_id, worker, polls, leases, last_poll_at, last_body, last_sequence, "
            "last_answer) VALUES ($1, $2, 1, 0, $3, $4, $5, $6) ON CONFLICT (node_id, worker) DO UPDATE SET "
            "polls = worker_polls.polls + 1, last_poll_at = excluded.last_poll_at, last_body = excluded.last_body, "
            "last_sequence = excluded.last_sequence, last_answer = excluded.last_answer",
            {Param::text(message.node_id), Param::text(workerName(worker)), Param::text(at), Param::blob(message.body),
             Param::integer(store::toColumn(*message.sequence)), Param::blob("")});
        if (!recorded.ok()) return recorded.error();
        // Such a poll is still recorded and has still given back the node's held tasks.
        if (!wantTask) return {};
        auto lease = store::leaseTask(c, *impl_, worker, message.node_id);
        if (!lease.ok()) return lease.error();
        result.lease = std::move(*lease);
        return {};
    });
    if (!s.ok()) return s.error();
    return result;
}

// Leases without a poll: nothing the node holds is given back and no poll is recorded, so a node
// can hold several tasks this way. An empty optional means no task could be taken.
Result<std::optional<Lease>> Store::lease(Worker worker, const std::string& nodeId) {
    std::optional<Lease> lease;
    auto s = impl_->write("lease task", [&](Connection& c) -> Status {
        auto leased = store::leaseTask(c, *impl_, worker, nodeId);
        if (!leased.ok()) return leased.error();
        lease = std::move(*leased);
        return {};
    });
    if (!s.ok()) return s.error();
    return lease;
}

// Undoes a lease as if it had not happened: the lease count goes down, requeues stays as it is and
// no expired_leases row is written. A completion under this token afterwards gets unknownLease,
// not leaseExpired.
Status Store::giveBack(const std::string& leaseToken) {
    return impl_->write("give back task", [&](Connection& c) -> Status {
        // Must run before the task is updated, since it finds the node and worker through the
        // lease token that the update clears. A token that is not leased matches no row, and the
        // call succeeds without effect.
        auto uncounted = c.run(
            "UPDATE worker_polls SET leases = leases - 1 WHERE (node_id, worker) = "
            "(SELECT node_id, worker FROM tasks WHERE status = 'LEASED' AND lease_token = $1)",
            {Param::text(leaseToken)});
        if (!uncounted.ok()) return uncounted.error();
        auto given = c.run(
            "UPDATE tasks SET status = 'QUEUED', node_id = NULL, lease_token = NULL, leased_at = NULL, "
            "leased_at_ms = NULL, lease_deadline_ms = NULL WHERE status = 'LEASED' AND lease_token = $1",
            {Param::text(leaseToken)});
        if (!given.ok()) return given.error();
        return *given > 0 ? c.announceFreedTask() : Status{};
    });
}

// Stores the answer only while the given sequence is still the latest. If the node has moved on
// from 7 to 8, an answer for 7 matches no row and is dropped without an error.
Status Store::recordPollAnswer(Worker worker, const std::string& nodeId, std::uint64_t sequence,
                               const std::string& answer) {
    return impl_->write("record poll answer", [&](Connection& c) -> Status {
        auto ran = c.run("UPDATE worker_polls SET last_answer = $4 WHERE node_id = $1 AND worker = $2 AND last_sequence = $3",
                         {Param::text(nodeId), Param::text(workerName(worker)),
                          Param::integer(store::toColumn(sequence)), Param::blob(answer)});
        if (!ran.ok()) return ran.error();
        return {};
    });
}

// Settles the sender, then the lease, and only then stores the result. Every refusal is reported
// as an outcome in Accepted; an error means that the database work failed.
Result<Accepted> Store::complete(Worker worker, const Message& message, const std::string& taskId,
                                 const std::string& leaseToken) {
    Accepted accepted;
    const std::string at = now();
    auto s = impl_->write("complete task", [&](Connection& c) -> Status {
        // Nothing about the lease is told under former credentials. A completion carries no
        // sequence number, so accepting it claims none.
        auto sender = store::accept(c, *impl_, message);
        if (!sender.ok()) return sender.error();
        if (*sender != Outcome::stored) {
            accepted = Accepted{*sender, {}};
            return {};
        }
        struct Held {
            std::int64_t seq;
            std::string status;
        };
        // Token, task, worker and node must all match, so a token is of no use to another node.
        // The deadline is not tested: a late result still counts as long as nothing has requeued
        // the task. FOR UPDATE keeps a concurrent requeue or second completion from changing the
        // row meanwhile.
        auto held = c.first<Held>(
            "SELECT seq, status FROM tasks WHERE worker = $1 AND id = $2 AND lease_token = $3 AND node_id = $4 FOR UPDATE",
            {Param::text(workerName(worker)), Param::text(taskId), Param::text(leaseToken), Param::text(message.node_id)},
            [](const Row& r) { return Held{r.integerAt(0), r.textAt(1)}; });
        if (!held.ok()) return held.error().wrap("find lease");
        // A completed task keeps its token and node_id, which is why a repeated completion finds
        // it here. It stores no second result.
        if (*held && (*held)->status == "COMPLETED") {
            auto repeat = store::signatureSeenBefore(c, message, Outcome::alreadyCompleted);
            if (!repeat.ok()) return repeat.error();
            accepted = std::move(*repeat);
            return {};
        }
        // Requeueing cleared the token from the task, so the record of expired leases is the only
        // place left to find it. The join also checks that the token belonged to this very task
        // and worker.
        if (!*held) {
            auto expired = c.run(
                "SELECT 1 FROM expired_leases e JOIN tasks t ON t.seq = e.task_seq "
                "WHERE e.lease_token = $1 AND e.node_id = $2 AND t.worker = $3 AND t.id = $4",
                {Param::text(leaseToken), Param::text(message.node_id), Param::text(workerName(worker)),
                 Param::text(taskId)});
            if (!expired.ok()) return expired.error().wrap("find lease");
            accepted = Accepted{*expired > 0 ? Outcome::leaseExpired : Outcome::unknownLease, {}};
            return {};
        }
        std::int64_t id = 0;
        // Sets id to that of the stored message, which becomes the task's result_id. If the
        // message is not stored, its outcome is returned and the task stays leased.
        auto inserted = store::insertAccepted(c, message, id);
        if (!inserted.ok()) return inserted.error();
        accepted = std::move(*inserted);
        if (accepted.outcome != Outcome::stored) return {};
        auto done = c.run("UPDATE tasks SET status = 'COMPLETED', completed_at = $1, result_id = $2 WHERE seq = $3",
                          {Param::text(at), Param::integer(id), Param::integer((*held)->seq)});
        if (!done.ok()) return done.error();
        return {};
    });
    if (!s.ok()) return s.error();
    return accepted;
}

// Returns false if the insert meets a conflict; the existing row is then left untouched. The
// record is decoded only for its lease time and is stored as given.
Result<bool> Store::addTask(Worker worker, const std::string& id, const std::string& record,
                            const std::string& computeGroupId, const std::vector<std::string>& assignedShardIds) {
    store::LeaseRequest request;
    (void)json::decode(record, request);  // a record without a usable lease_seconds takes the default
    // The upper bound keeps the multiplication by 1000 below from overflowing. A request for 90 is
    // stored as 90000 ms; 0, a negative or a missing value is stored as NULL, for which leaseTask
    // uses the worker's default.
    const bool ownLease = request.lease_seconds && *request.lease_seconds > 0 &&
                          *request.lease_seconds <= std::numeric_limits<std::int64_t>::max() / 1000;
    const std::string shards = store::encodeList(assignedShardIds), at = now();
    bool added = false;
    auto s = impl_->write("queue task", [&](Connection& c) -> Status {
        auto ran = c.run(
            "INSERT INTO tasks (worker, id, record, compute_group_id, assigned_shard_ids, lease_ms, queued_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING",
            {Param::text(workerName(worker)), Param::text(id), Param::blob(record), Param::text(computeGroupId),
             Param::blob(shards),
             ownLease ? Param::integer(*request.lease_seconds * 1000) : Param::null(Param::Kind::integer),
             Param::text(at)});
        if (!ran.ok()) return ran.error();
        added = *ran == 1;
        // Announced only if a row was added, as a conflict puts nothing new in the queue.
        return added ? c.announceFreedTask() : Status{};
    });
    if (!s.ok()) return s.error();
    return added;
}

// Lists the page from the highest seq down, taking the time once so that all lease ages refer to
// the same moment.
Result<std::vector<QueuedTask>> Store::tasks(const std::optional<NewestPage>& page) {
    const std::int64_t nowMs = impl_->nowMs();
    // A result body longer than listedBodyBytes is left out of the listing, though its length is
    // still selected.
    return store::inPageOrder(
        impl_->read<QueuedTask>(
            "list tasks",
            "SELECT t.id, t.worker, t.status, t.node_id, t.compute_group_id, t.assigned_shard_ids, t.queued_at, "
            "t.leased_at, t.completed_at, CASE WHEN length(m.body) <= $3 THEN m.body END, t.leased_at_ms, t.requeues, "
            "length(m.body), t.result_id, t.seq "
            "FROM tasks t LEFT JOIN messages m ON m.id = t.result_id WHERE $1 IS NULL OR t.seq < $1 "
            "ORDER BY t.seq DESC LIMIT $2",
            {store::pageBefore(page), store::pageLimit(page), Param::integer(listedBodyBytes)},
            [&](const Row& r) {
                QueuedTask t;
                t.id = r.textAt(0);
                // Any worker name other than COMPUTE is read as inference.
                t.worker = r.textAt(1) == "COMPUTE" ? Worker::compute : Worker::inference;
                t.status = r.textAt(2);
                t.node_id = r.textAt(3);
                t.compute_group_id = r.textAt(4);
                t.assigned_shard_ids = decodeList(r.textAt(5));
                t.queued_at = r.textAt(6);
                t.leased_at = r.textAt(7);
                t.completed_at = r.textAt(8);
                // The column is NULL both without a result and with one too large to list;
                // result_bytes and result_id tell these apart.
                t.result = r.textAt(9);
                // The status is tested too because completed tasks keep their leased_at_ms. A task
                // leased at 5000 and listed at 12500 shows an age of 7500 ms.
                if (t.status == "LEASED" && !r.isNull(10))
                    t.lease_age = std::chrono::milliseconds(nowMs - r.integerAt(10));
                t.requeues = r.integerAt(11);
                t.result_bytes = r.integerAt(12);
                t.result_id = r.integerAt(13);
                t.seq = r.integerAt(14);
                return t;
            }),
        page);
}

}  // namespace tessary::devplane
