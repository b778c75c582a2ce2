// Signed messages: sequence numbers, the messages kept, and their listings.
#include "core/app.h"
#include "devplane/store_internal.h"
#include "json/record.h"

namespace tessary::devplane {
namespace store {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

// Marks one of the node's sequence numbers as used; false when it was used before. The numbers
// are kept as ranges of consecutive numbers: a number next to a range extends it, one that
// closes a gap joins two ranges. The caller holds the node's row.
Result<bool> claimSequence(Connection& c, const std::string& nodeId, std::uint64_t n) {
    // Take stored ranges 1-3 and 5-7 and n = 4. The range below is 1-3, which does not contain 4,
    // and the range starting at 5 gives aboveLast = 7. The row starting at 5 is deleted and the
    // row starting at 1 gets last = 7, leaving the single range 1-7.
    auto below = c.first<Range>(  // the range starting at or before n
        "SELECT first, last FROM used_sequences WHERE node_id = $1 AND first <= $2 ORDER BY first DESC LIMIT 1",
        {Param::text(nodeId), Param::integer(toColumn(n))},
        [](const Row& r) { return Range(fromColumn(r.integerAt(0)), fromColumn(r.integerAt(1))); });
    if (!below.ok()) return below.error().wrap("check sequence");
    // Ranges never overlap, so the one with the greatest start at or before n is the only one that
    // could contain n.
    if (*below && (*below)->second >= n) return false;
    std::optional<std::uint64_t> aboveLast;  // the last number of the range starting at n + 1
    // For the largest number, n + 1 would wrap to 0 and a range starting at 0 would be taken for a
    // neighbour.
    if (n != UINT64_MAX) {
        auto above = c.first<std::uint64_t>("SELECT last FROM used_sequences WHERE node_id = $1 AND first = $2",
                                            {Param::text(nodeId), Param::integer(toColumn(n + 1))},
                                            [](const Row& r) { return fromColumn(r.integerAt(0)); });
        if (!above.ok()) return above.error().wrap("check sequence");
        aboveLast = *above;
    }
    // The range above is absorbed into the row written below. Left in place, it would overlap that
    // row and break the lookup above.
    if (aboveLast) {
        auto dropped = c.run("DELETE FROM used_sequences WHERE node_id = $1 AND first = $2",
                             {Param::text(nodeId), Param::integer(toColumn(n + 1))});
        if (!dropped.ok()) return dropped.error().wrap("record sequence");
    }
    // The addition cannot overflow, because a range below that reaches n or beyond has already
    // returned false.
    const bool extendsBelow = *below && (*below)->second + 1 == n;
    const std::int64_t first = toColumn(extendsBelow ? (*below)->first : n), last = toColumn(aboveLast.value_or(n));
    const Params params{Param::text(nodeId), Param::integer(first), Param::integer(last)};
    // A range that ends just before n keeps its start and only its end moves. Otherwise a new row
    // starts at n: with only 5-7 stored, n = 4 drops that row and inserts 4-7, while n = 9 simply
    // adds 9-9.
    auto recorded = extendsBelow ? c.run("UPDATE used_sequences SET last = $3 WHERE node_id = $1 AND first = $2", params)
                                 : c.run("INSERT INTO used_sequences (node_id, first, last) VALUES ($1, $2, $3)", params);
    if (!recorded.ok()) return recorded.error().wrap("record sequence");
    return true;
}

struct Kept {
    std::string body, answer;
};

Result<std::optional<Kept>> keptMessage(Connection& c, std::string_view sql, Params params) {
    return c.first<Kept>(sql, params, [](const Row& r) { return Kept{r.textAt(0), r.textAt(1)}; });
}

struct StoredPhaseReport {
    PhaseReport payload;
    template <class V> void fields(V& v) { v("payload", payload); }
};

// The phase a stored "PROJECT_PHASE" report announced.
PhaseReport phaseOf(const std::string& reportBody) {
    // A decoding failure is not passed on, so one unreadable body does not fail a whole listing.
    StoredPhaseReport report;
    (void)json::decode(reportBody, report);
    return report.payload;
}

// Records that the message's node was heard from and holds its row to the end of the
// transaction (two processes sharing the database claim its numbers one after the other); false
// when the node no longer holds the message's token and key.
Result<bool> holdSender(Connection& c, const Store::Impl& impl, const Message& m) {
    std::string_view key(reinterpret_cast<const char*>(m.public_key.data()), m.public_key.size());
    // One statement both checks the credentials and takes the row. With a separate check first,
    // the node could be enrolled again between the two, and a message under its former token or
    // key would get through.
    auto heard = c.run(
        "UPDATE nodes SET last_heard_ms = $1 WHERE node_id = $2 AND token_sha256 = $3 AND public_key = $4",
        {Param::integer(impl.nowMs()), Param::text(m.node_id), Param::text(m.token_sha256), Param::blob(key)});
    if (!heard.ok()) return heard.error().wrap("record contact");
    return *heard > 0;
}

}  // namespace

// The caller chooses the refusal, so a reused number and a reused signature each keep their own
// outcome. The bodies must match byte for byte: the same JSON with different spacing is refused.
Accepted repeatedOr(Outcome refusal, const std::string& firstBody, const std::string& firstAnswer, const Message& m) {
    // A poll's answer is kept once it is sent; a repeat that comes first is refused.
    if (firstBody == m.body && !firstAnswer.empty()) return Accepted{Outcome::repeated, firstAnswer};
    return Accepted{refusal, {}};
}

// The sender is held before the number is claimed, for two reasons: claimSequence relies on the
// node's row being held, and a message under former credentials must not use up a number. The
// claim belongs to the caller's transaction, so it is undone if a later step fails.
Result<Outcome> accept(Connection& c, const Store::Impl& impl, const Message& m) {
    auto held = holdSender(c, impl, m);
    if (!held.ok()) return held.error();
    if (!*held) return Outcome::formerCredentials;
    if (m.sequence) {
        auto claimed = claimSequence(c, m.node_id, *m.sequence);
        if (!claimed.ok()) return claimed.error();
        // This is an outcome and not an error, so the caller can go on in the same transaction and
        // look up the first message.
        if (!*claimed) return Outcome::duplicateSequence;
    }
    return Outcome::stored;
}

Result<Accepted> insertMessage(Connection& c, const Store::Impl& impl, const Message& m, std::int64_t& id) {
    auto accepted = accept(c, impl, m);
    if (!accepted.ok()) return accepted.error();
    if (*accepted == Outcome::formerCredentials) return Accepted{*accepted, {}};
    if (*accepted == Outcome::duplicateSequence) {
        // The number is known to be used, but the ranges do not tell by what, so the first message
        // is looked up for its body and answer.
        auto first = keptMessage(c, "SELECT body, answer FROM messages WHERE node_id = $1 AND sequence = $2",
                                 {Param::text(m.node_id), Param::integer(toColumn(*m.sequence))});
        if (!first.ok()) return first.error().wrap("find first message");
        if (!*first) return Accepted{Outcome::duplicateSequence, {}};  // a poll's number
        return repeatedOr(Outcome::duplicateSequence, (*first)->body, (*first)->answer, m);
    }
    return insertAccepted(c, m, id);
}

Result<Accepted> insertAccepted(Connection& c, const Message& m, std::int64_t& id) {
    const std::string receivedAt = now();
    std::optional<std::int64_t> inserted;
    // A conflict raises no error and returns no row, which leaves inserted empty. That is how a
    // new message is told from one that was there before.
    auto ran = c.run(
        "INSERT INTO messages (node_id, sequence, kind, report, project_id, object_id, timestamp, signature, "
        "received_at, body, answer) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT DO NOTHING "
        "RETURNING id",
        {Param::text(m.node_id),
         m.sequence ? Param::integer(toColumn(*m.sequence)) : Param::null(Param::Kind::integer), Param::text(m.kind),
         Param::integer(m.report ? 1 : 0), Param::text(m.project_id), Param::text(m.object_id),
         Param::text(m.timestamp), Param::blob(m.signature), Param::text(receivedAt), Param::blob(m.body),
         Param::blob(m.answer)},
        [&](const Row& r) { inserted = r.integerAt(0); });
    if (!ran.ok()) return ran.error().wrap("store message");
    if (inserted) {
        id = *inserted;
        return Accepted{};
    }
    // Only a message without a sequence number can conflict: its signature came before.
    return signatureSeenBefore(c, m, Outcome::duplicateMessage);
}

// Only rows without a sequence number are searched, so a numbered message with the same signature
// is never taken for the first one. When nothing is found, the refusal stands with an empty
// answer.
Result<Accepted> signatureSeenBefore(Connection& c, const Message& m, Outcome refusal) {
    auto first = keptMessage(c, "SELECT body, answer FROM messages WHERE signature = $1 AND sequence IS NULL",
                             {Param::blob(m.signature)});
    if (!first.ok()) return first.error().wrap("find first message");
    if (!*first) return Accepted{refusal, {}};
    return repeatedOr(refusal, (*first)->body, (*first)->answer, m);
}

// The message is inserted first, because the heartbeat update needs its id, and the follow-up
// steps run only for a newly stored one. A repeated old heartbeat therefore cannot replace a later
// one as the node's latest. An error in any step is returned, so the message is not kept without
// its effects.
Result<Accepted> keepReport(Connection& c, const Store::Impl& impl, const Message& m, std::int64_t& id) {
    auto inserted = insertMessage(c, impl, m, id);
    if (!inserted.ok() || inserted->outcome != Outcome::stored) return inserted;
    if (m.report && m.kind == "HEARTBEAT") {
        auto ran = c.run("UPDATE nodes SET last_heartbeat_id = $1 WHERE node_id = $2",
                         {Param::integer(id), Param::text(m.node_id)});
        if (!ran.ok()) return ran.error().wrap("record heartbeat");
    }
    if (!m.project_id.empty()) {
        if (auto noted = noteProjectActivity(c, impl, m); !noted.ok()) return noted.error();
    }
    // A phase report without a sequence number is still stored, but it does not move its project.
    if (m.phase && m.sequence) {
        if (auto followed = followPhase(c, m); !followed.ok()) return followed.error();
    }
    return inserted;
}

}  // namespace store

// Refusals and repeats are successful calls whose outcome says what happened; an error means that
// the transaction failed and nothing was kept.
Result<Accepted> Store::addMessage(const Message& message) {
    Accepted accepted;
    auto s = impl_->write("store message", [&](Connection& c) -> Status {
        std::int64_t id = 0;
        auto kept = store::keepReport(c, *impl_, message, id);
        if (!kept.ok()) return kept.error();
        accepted = std::move(*kept);
        return {};
    });
    if (!s.ok()) return s.error();
    return accepted;
}

namespace {

// Bodies over a listing's limit are not read: the length of a blob is answered from the row's
// header, so the pages that hold a large body stay on disk.
StoredMessage storedMessageAt(const Row& r) {
    // Columns are read by position, so both statements in messages() and the one in message() must
    // select the same eleven columns in this order.
    StoredMessage m;
    m.id = r.integerAt(0);
    m.node_id = r.textAt(1);
    // NULL marks a message without a number. It must be tested first, since every integer value
    // decodes to some valid sequence number.
    if (!r.isNull(2)) m.sequence = store::fromColumn(r.integerAt(2));
    m.kind = r.textAt(3);
    m.report = r.integerAt(4) != 0;
    m.project_id = r.textAt(5);
    m.object_id = r.textAt(6);
    m.timestamp = r.textAt(7);
    m.received_at = r.textAt(8);
    // A body over the limit is selected as NULL, while column 10 still gives its real length. With
    // a limit of 65536, a body of exactly 65536 bytes is read and one of 65537 is left out.
    m.body = r.textAt(9);
    m.body_bytes = r.integerAt(10);
    return m;
}

}  // namespace

// Each optional filter is switched off by binding NULL, and the two flags are bound as 0 or 1. To
// page back through the newest messages, pass the smallest id already received as beforeId. In the
// other order, sorting by the sequence column gives the numbers' unsigned order, because toColumn
// preserves it.
Result<std::vector<StoredMessage>> Store::messages(const MessageFilter& filter) {
    // Two fixed statements; the filters are bound, never written into the text.
    const std::string_view sql =
        filter.newestFirst
            ? "SELECT id, node_id, sequence, kind, report, project_id, object_id, timestamp, received_at, "
              "CASE WHEN $7 IS NULL OR length(body) <= $7 THEN body END, length(body) "
              "FROM messages WHERE ($1 IS NULL OR node_id = $1) AND ($2 IS NULL OR kind = $2) "
              "AND ($3 IS NULL OR project_id = $3) AND ($4 = 0 OR report = 1) AND ($6 IS NULL OR id < $6) "
              "AND ($8 = 1 OR kind <> 'HEARTBEAT') ORDER BY id DESC LIMIT $5"
            : "SELECT id, node_id, sequence, kind, report, project_id, object_id, timestamp, received_at, "
              "CASE WHEN $7 IS NULL OR length(body) <= $7 THEN body END, length(body) "
              "FROM messages WHERE ($1 IS NULL OR node_id = $1) AND ($2 IS NULL OR kind = $2) "
              "AND ($3 IS NULL OR project_id = $3) AND ($4 = 0 OR report = 1) AND ($6 IS NULL OR id < $6) "
              "AND ($8 = 1 OR kind <> 'HEARTBEAT') ORDER BY node_id, sequence, id LIMIT $5";
    auto optionalInteger = [](const std::optional<std::int64_t>& v) {
        return v ? Param::integer(*v) : Param::null(Param::Kind::integer);
    };
    // The position in this list is the parameter's number: limit is $5, beforeId $6, bodyLimit $7
    // and heartbeats $8. Both statements number them alike, so a change to one must be made in the
    // other and here.
    return impl_->read<StoredMessage>(
        "list messages", sql,
        {Param::optionalText(filter.node_id), Param::optionalText(filter.kind), Param::optionalText(filter.project_id),
         Param::integer(filter.reportsOnly ? 1 : 0), Param::integer(filter.limit), optionalInteger(filter.beforeId),
         optionalInteger(filter.bodyLimit), Param::integer(filter.heartbeats ? 1 : 0)},
        storedMessageAt);
}

Result<std::optional<StoredMessage>> Store::message(std::int64_t id) {
    // No length limit applies here, so the body is read whole whatever its size.
    auto found = impl_->read<StoredMessage>(
        "read message",
        "SELECT id, node_id, sequence, kind, report, project_id, object_id, timestamp, received_at, body, length(body) "
        "FROM messages WHERE id = $1",
        {Param::integer(id)}, storedMessageAt);
    if (!found.ok()) return found.error();
    if (found->empty()) return std::optional<StoredMessage>();
    return std::optional<StoredMessage>(std::move(found->front()));
}

Result<std::vector<ProjectActivity>> Store::projectActivity() {
    // Bodies are selected for phase reports alone, which keeps the listing light when other
    // reports are large. Reports without a sequence number are left out, as an activity needs one
    // for its place in the timeline.
    return impl_->read<ProjectActivity>(
        "list project activity",
        "SELECT project_id, node_id, sequence, kind, timestamp, CASE WHEN kind = 'PROJECT_PHASE' THEN body END "
        "FROM messages WHERE report = 1 AND project_id <> '' AND sequence IS NOT NULL "
        "ORDER BY project_id, node_id, sequence",
        {}, [](const Row& r) {
            // The phase starts empty and is filled only when a body was selected, so for other
            // kinds it stays none.
            ProjectActivity a{r.textAt(0), r.textAt(1), store::fromColumn(r.integerAt(2)), r.textAt(3), r.textAt(4), {}};
            if (!r.isNull(5)) a.phase = store::phaseOf(r.textAt(5));
            return a;
        });
}

}  // namespace tessary::devplane
