#include "devplane/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/app.h"
#include "core/text.h"
#include "devplane/ids.h"
#include "json/record.h"

namespace tessary::devplane {

// These names are stored in the worker columns and also written as literals in the SQL of
// requeueExpired() and nodes() and in tasks(), so a changed name must change in all those places
// and in existing rows.
const char* workerName(Worker worker) { return worker == Worker::inference ? "INFERENCE" : "COMPUTE"; }

namespace {

// Store::open() refuses a file that carries any other nonzero number. CREATE TABLE IF NOT EXISTS
// leaves an existing table as it is, so a changed column reaches older files only if this number
// goes up and they are turned away.
constexpr int schemaVersion = 2;

// Queue order is the order of seq, which SQLite assigns from 1 up, so 0 can stand for "no task" in
// complete(). Sequence numbers are not unique in messages itself: repeats are caught through
// used_sequences, while a message without a number is recognised by its signature through the
// partial index. A completed task keeps its lease_token and node_id, which lets a repeated
// completion be recognised.
constexpr const char* schemaSQL = R"sql(
CREATE TABLE IF NOT EXISTS nodes (
    node_id TEXT PRIMARY KEY,
    public_key BLOB NOT NULL,
    token_sha256 TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    region TEXT NOT NULL,
    enrolled_at TEXT NOT NULL,
    last_heartbeat_id INTEGER,
    last_heard_ms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS used_sequences (
    node_id TEXT NOT NULL REFERENCES nodes (node_id),
    first INTEGER NOT NULL,
    last INTEGER NOT NULL,
    PRIMARY KEY (node_id, first)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY,
    node_id TEXT NOT NULL REFERENCES nodes (node_id),
    sequence INTEGER,
    kind TEXT NOT NULL,
    report INTEGER NOT NULL,
    project_id TEXT NOT NULL,
    object_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    signature BLOB NOT NULL,
    received_at TEXT NOT NULL,
    body BLOB NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS messages_unsequenced ON messages (signature) WHERE sequence IS NULL;
CREATE TABLE IF NOT EXISTS worker_polls (
    node_id TEXT NOT NULL REFERENCES nodes (node_id),
    worker TEXT NOT NULL,
    polls INTEGER NOT NULL,
    leases INTEGER NOT NULL,
    last_poll_at TEXT NOT NULL,
    last_body BLOB NOT NULL,
    PRIMARY KEY (node_id, worker)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS projects (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    record BLOB NOT NULL,
    status TEXT NOT NULL DEFAULT 'QUEUED',
    phase TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL DEFAULT '',
    phase_sequence INTEGER,
    node_id TEXT,
    queued_at TEXT NOT NULL,
    assigned_at TEXT,
    updated_at TEXT
);
CREATE TABLE IF NOT EXISTS tasks (
    seq INTEGER PRIMARY KEY,
    worker TEXT NOT NULL,
    id TEXT NOT NULL,
    record BLOB NOT NULL,
    compute_group_id TEXT NOT NULL,
    assigned_shard_ids BLOB NOT NULL,
    status TEXT NOT NULL DEFAULT 'QUEUED',
    node_id TEXT,
    lease_token TEXT UNIQUE,
    queued_at TEXT NOT NULL,
    leased_at TEXT,
    leased_at_ms INTEGER,
    requeues INTEGER NOT NULL DEFAULT 0,
    completed_at TEXT,
    result_id INTEGER REFERENCES messages (id),
    UNIQUE (worker, id)
);
CREATE INDEX IF NOT EXISTS tasks_queued ON tasks (worker, status, seq);
CREATE TABLE IF NOT EXISTS expired_leases (
    lease_token TEXT PRIMARY KEY,
    task_seq INTEGER NOT NULL REFERENCES tasks (seq),
    node_id TEXT NOT NULL,
    expired_at TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS role_applications (
    id INTEGER PRIMARY KEY,
    node_id TEXT NOT NULL REFERENCES nodes (node_id),
    roles BLOB NOT NULL,
    reason TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS compute_groups (
    id TEXT PRIMARY KEY,
    node_id TEXT NOT NULL REFERENCES nodes (node_id),
    tensor_index_id TEXT NOT NULL,
    message_id INTEGER NOT NULL REFERENCES messages (id),
    status TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS design_pictures (
    message_id INTEGER PRIMARY KEY REFERENCES messages (id),
    svg BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS compute_assignments (
    node_id TEXT PRIMARY KEY REFERENCES nodes (node_id),
    compute_group_id TEXT NOT NULL,
    assigned_shard_ids BLOB NOT NULL,
    assigned_at TEXT NOT NULL
) WITHOUT ROWID;
)sql";

// Sequence numbers span the unsigned 64-bit range; SQLite integers are signed. Shifting by 2^63
// maps one onto the other in order, so ranges and comparisons hold in SQL.
constexpr std::uint64_t signBit = std::uint64_t{1} << 63;
// Flipping the top bit takes 0 to INT64_MIN, 2^63 to 0 and UINT64_MAX to INT64_MAX. A plain cast
// would turn 2^63 negative and sort it below 1. Every sequence written or compared in SQL must
// pass through here, and every one read back through fromColumn().
std::int64_t toColumn(std::uint64_t sequence) { return static_cast<std::int64_t>(sequence ^ signBit); }
std::uint64_t fromColumn(std::int64_t value) { return static_cast<std::uint64_t>(value) ^ signBit; }

// Fractions of a millisecond are cut off: 1,500,999 microseconds after the epoch gives 1500.
std::int64_t millisecondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A conflict is kept apart from an error because callers answer it as an ordinary result, such as
// a duplicate message or an identifier already queued.
enum class Step { row, done, conflict };

// A cached prepared statement, borrowed for one use: bindings are cleared and the statement
// reset when the borrow ends.
class Statement {
public:
    // The sqlite3_stmt stays owned by the cache in Store::Impl; this object only borrows it. Two
    // borrows of the same SQL text must not overlap, since they would share one set of bindings
    // and one cursor.
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    // The source is left with a null statement so that its destructor does not reset the one now
    // in use here. prepare() relies on this when it moves a Statement into its Result.
    Statement(Statement&& other) noexcept
        : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bindFailure_(other.bindFailure_) {}
    Statement& operator=(Statement&&) = delete;
    // Resetting also ends a read that stopped at its first row, which would otherwise keep its
    // read snapshot open. Clearing matters because several queries leave optional parameters
    // unbound and count on them being NULL, not the value of the previous call.
    ~Statement() {
        if (!stmt_) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so temporaries such as now()
    // or shaHex(token) may be gone by the time the statement steps. A view whose data pointer is
    // null binds NULL, not an empty string.
    Statement& text(int i, std::string_view v) {
        check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // The bytes are copied, as in text(), so a temporary from encodeList() can be passed directly.
    // A null data pointer binds NULL here too, which a NOT NULL column refuses.
    Statement& blob(int i, std::string_view v) {
        check(sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& integer(int i, std::int64_t v) {
        check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    Statement& null(int i) {
        check(sqlite3_bind_null(stmt_, i));
        return *this;
    }
    Statement& optionalText(int i, const std::optional<std::string>& v) { return v ? text(i, *v) : null(i); }

    // One step. A UNIQUE or PRIMARY KEY constraint that refuses the change is a conflict; every
    // other failure is an error.
    Result<Step> step() {
        // Bind calls are chained without a check of their own, so a failed one comes to light
        // here, before the statement can run with a parameter missing.
        if (bindFailure_ != SQLITE_OK) return Error(std::string("bind: ") + sqlite3_errstr(bindFailure_));
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return Step::row;
        if (rc == SQLITE_DONE) return Step::done;
        // The plain result code only says that some constraint failed. The extended code separates
        // a duplicate key, which callers expect, from a foreign key or NOT NULL failure, which
        // stays an error.
        int extended = sqlite3_extended_errcode(db_);
        if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY) return Step::conflict;
        return Error(sqlite3_errmsg(db_));
    }
    // Calls onRow at every row; a failing step is returned as "what: <error>".
    template <class F>
    Status eachRow(const char* what, F onRow) {
        for (;;) {
            auto s = step();
            if (!s.ok()) return s.error().wrap(what);
            // Anything that is not a row ends the loop as success, a conflict included, so this
            // suits reads; changes go through run() or step().
            if (*s != Step::row) return {};
            onRow();
        }
    }
    // The rows read by readRow, one value each.
    template <class T, class F>
    Result<std::vector<T>> collect(const char* what, F readRow) {
        // readRow sees the statement standing on the current row and must copy out what it needs,
        // because the next step overwrites the column values.
        std::vector<T> out;
        if (auto s = eachRow(what, [&] { out.push_back(readRow()); }); !s.ok()) return s.error();
        return out;
    }
    // Steps to the end; a conflict is an error.
    Status run() {
        // Stepping on to the end matters for statements with RETURNING as well: rows still to come
        // are skipped, and outside a transaction the change is committed only when the statement
        // finishes.
        for (;;) {
            auto s = step();
            if (!s.ok()) return s.error();
            if (*s == Step::done) return {};
            if (*s == Step::conflict) return Error(sqlite3_errmsg(db_));
        }
    }

    bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::int64_t integerAt(int col) const { return sqlite3_column_int64(stmt_, col); }
    // Reading through the blob call works for TEXT and BLOB columns alike and keeps zero bytes
    // inside the value. SQLite gives a null pointer for NULL and for a zero-length blob, so both
    // come back as an empty string; isNull() tells them apart where it matters.
    std::string textAt(int col) const {
        const void* p = sqlite3_column_blob(stmt_, col);
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }

private:
    // Only the first failure is kept, so a later bind that succeeds cannot hide it.
    void check(int rc) {
        if (rc != SQLITE_OK && bindFailure_ == SQLITE_OK) bindFailure_ = rc;
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int bindFailure_ = SQLITE_OK;
};

// The result of decoding is ignored, so text that does not decode raises no error here and the
// caller sees only what ended up in the list.
std::vector<std::string> decodeList(const std::string& text) {
    std::vector<std::string> list;
    (void)json::decode(text, list);
    return list;
}

std::string encodeList(const std::vector<std::string>& list) { return *json::encode(list); }

// Describes just the "payload" member of a report body, which is the only part phaseOf() needs.
struct StoredPhaseReport {
    PhaseReport payload;
    template <class V> void fields(V& v) { v("payload", payload); }
};

// The phase a stored "PROJECT_PHASE" report announced.
PhaseReport phaseOf(const std::string& reportBody) {
    // A body that fails to decode is not reported, so one bad report cannot make the whole listing
    // in projectActivity() fail.
    StoredPhaseReport report;
    (void)json::decode(reportBody, report);
    return report.payload;
}

}  // namespace

// The methods in here take no lock: the caller holds mu, except in Store::open(), where no one
// else has the object yet. The mutex is not recursive, so a public Store method must not call
// another one; steps they share belong here, as leaseTask() does for poll() and lease().
struct Store::Impl {
    std::mutex mu;  // one method at a time on the connection
    sqlite3* db = nullptr;
    // The keys are views of the SQL text, not copies, so the text must outlive the map. Text built
    // at run time goes through exec() instead.
    std::map<std::string_view, sqlite3_stmt*> statements;
    Clock clock;
    std::uint64_t tasksFreed = 0;  // tasks queued or given back through this connection

    // Statements must be finalized first, because sqlite3_close() refuses to close a connection
    // that still has some.
    ~Impl() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        if (db) sqlite3_close(db);
    }

    // Reads the connection's latest error, so it has to be called before any other SQLite call
    // replaces it.
    Error failure(std::string_view what) const { return Error(std::string(what) + ": " + sqlite3_errmsg(db)); }

    // Runs text that may hold several statements, such as the whole schema, which a single
    // prepared statement cannot. The message is allocated by SQLite and must be released with
    // sqlite3_free().
    Status exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return Error(text);
    }

    // sql must be a string literal: statements are cached by its text for the store's life.
    Result<Statement> prepare(std::string_view sql) {
        auto it = statements.find(sql);
        if (it == statements.end()) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                   nullptr) != SQLITE_OK)
                return failure("prepare");
            // A statement enters the cache only once it has compiled, so a failed prepare is tried
            // afresh at the next call.
            it = statements.emplace(sql, stmt).first;
        }
        return Result<Statement>(Statement(db, it->second));
    }

    // The single integer a statement such as a PRAGMA answers.
    Result<std::int64_t> integer(std::string_view sql) {
        auto st = prepare(sql);
        if (!st.ok()) return st.error();
        auto step = st->step();
        if (!step.ok()) return step.error();
        return *step == Step::row ? st->integerAt(0) : 0;
    }

    // Lease ages and silence are measured with the clock given to open(), while the text
    // timestamps in the tables come from now().
    std::int64_t nowMs() const { return millisecondsOf(clock()); }

    // Marks one of the node's sequence numbers as used; false when it was used before. The
    // numbers are kept as ranges of consecutive numbers: a number next to a range extends it,
    // one that closes a gap joins two ranges.
    Result<bool> claimSequence(const std::string& nodeId, std::uint64_t n) {
        // With 1-4 and 6-9 stored, claiming 5 finds 1-4 here and 6-9 below, deletes the row
        // starting at 6 and stretches the first row to 1-9. Claiming 3 is refused because 1-4
        // reaches past it, and claiming 11 adds the row 11-11. The caller must hold a transaction,
        // since the delete and the write that follows belong together.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> below;  // the range starting at or before n
        {
            auto st = prepare(
                "SELECT first, last FROM used_sequences WHERE node_id = ?1 AND first <= ?2 ORDER BY first DESC LIMIT 1");
            if (!st.ok()) return st.error();
            st->text(1, nodeId).integer(2, toColumn(n));
            auto step = st->step();
            if (!step.ok()) return step.error().wrap("check sequence");
            if (*step == Step::row) below.emplace(fromColumn(st->integerAt(0)), fromColumn(st->integerAt(1)));
        }
        // Ranges never overlap, so the nearest one starting at or before n is the only one that
        // could contain it.
        if (below && below->second >= n) return false;
        std::optional<std::uint64_t> aboveLast;  // the last number of the range starting at n + 1
        // The largest number has no successor; n + 1 would wrap to 0 and could match a range at
        // the very start.
        if (n != UINT64_MAX) {
            auto st = prepare("SELECT last FROM used_sequences WHERE node_id = ?1 AND first = ?2");
            if (!st.ok()) return st.error();
            st->text(1, nodeId).integer(2, toColumn(n + 1));
            auto step = st->step();
            if (!step.ok()) return step.error().wrap("check sequence");
            if (*step == Step::row) aboveLast = fromColumn(st->integerAt(0));
        }
        // The addition cannot wrap: a range ending at UINT64_MAX contains every n from its start
        // on, so the check above has already returned.
        const bool extendsBelow = below && below->second + 1 == n;
        // The range above is keyed by its first number, n + 1, which stops being the start of a
        // range once n is joined to it. Its row goes away and its end is carried over in
        // aboveLast.
        if (aboveLast) {
            auto drop = prepare("DELETE FROM used_sequences WHERE node_id = ?1 AND first = ?2");
            if (!drop.ok()) return drop.error();
            drop->text(1, nodeId).integer(2, toColumn(n + 1));
            if (auto s = drop->run(); !s.ok()) return s.error().wrap("record sequence");
        }
        // When n closes a gap or sits just below a range, the new end is that range's end;
        // otherwise the range ends at n itself.
        const std::uint64_t last = aboveLast.value_or(n);
        auto st = extendsBelow
                      ? prepare("UPDATE used_sequences SET last = ?3 WHERE node_id = ?1 AND first = ?2")
                      : prepare("INSERT INTO used_sequences (node_id, first, last) VALUES (?1, ?2, ?3)");
        if (!st.ok()) return st.error();
        st->text(1, nodeId).integer(2, toColumn(extendsBelow ? below->first : n)).integer(3, toColumn(last));
        if (auto s = st->run(); !s.ok()) return s.error().wrap("record sequence");
        return true;
    }

    // What every signed message does before it is kept: its sequence number, if it has one, is
    // claimed, and its node counts as heard from.
    Result<Outcome> accept(const Message& m) {
        // Must run inside the caller's transaction: if the message is refused later on, the
        // rollback frees the number again, so the node can use it in another try.
        if (m.sequence) {
            auto claimed = claimSequence(m.node_id, *m.sequence);
            if (!claimed.ok()) return claimed.error();
            if (!*claimed) return Outcome::duplicateSequence;
        }
        // requeueExpired() reads last_heard_ms to decide whether a compute node has gone silent,
        // so every accepted message or poll also keeps that node's compute leases alive.
        auto st = prepare("UPDATE nodes SET last_heard_ms = ?1 WHERE node_id = ?2");
        if (!st.ok()) return st.error();
        st->integer(1, nowMs()).text(2, m.node_id);
        if (auto s = st->run(); !s.ok()) return s.error().wrap("record contact");
        return Outcome::stored;
    }

    // Accepts and inserts a message; a conflict means the unsequenced signature was seen before.
    Result<Outcome> insertMessage(const Message& m, std::int64_t& id) {
        auto accepted = accept(m);
        // A refusal is passed on as it is and leaves id untouched, so callers may use id only when
        // the outcome is stored.
        if (!accepted.ok() || *accepted != Outcome::stored) return accepted;
        auto st = prepare(
            "INSERT INTO messages (node_id, sequence, kind, report, project_id, object_id, timestamp, signature, "
            "received_at, body) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        if (!st.ok()) return st.error();
        st->text(1, m.node_id).text(3, m.kind).integer(4, m.report ? 1 : 0).text(5, m.project_id);
        st->text(6, m.object_id).text(7, m.timestamp).blob(8, m.signature).text(9, now()).blob(10, m.body);
        // NULL puts the row under the partial unique index on signature, which is what catches a
        // repeated message that has no number. Numbered messages were already checked by
        // claimSequence().
        if (m.sequence) st->integer(2, toColumn(*m.sequence));
        else st->null(2);
        auto step = st->step();
        if (!step.ok()) return step.error().wrap("store message");
        // The caller returns on this outcome without committing, so the contact time recorded by
        // accept() is rolled back as well.
        if (*step == Step::conflict) return Outcome::duplicateMessage;
        id = sqlite3_last_insert_rowid(db);
        return Outcome::stored;
    }

    // Moves the reported project along, when it is the node's and the report is newer than the
    // phase it shows (reports can arrive out of order).
    Status followPhase(const Message& m) {
        // Needs both m.phase and m.sequence to be set, which addMessage() checks first. If the
        // project shows the phase from sequence 7, a report numbered 5 matches no row and changes
        // nothing, and that is not an error. The comparison holds for large numbers because both
        // sides went through toColumn().
        auto st = prepare(
            "UPDATE projects SET status = ?1, phase = ?2, message = ?3, phase_sequence = ?4, updated_at = ?5 "
            "WHERE id = ?6 AND node_id = ?7 AND (phase_sequence IS NULL OR phase_sequence < ?4)");
        if (!st.ok()) return st.error();
        st->text(1, m.phase->status).text(2, m.phase->phase).text(3, m.phase->message);
        st->integer(4, toColumn(*m.sequence)).text(5, now()).text(6, m.project_id).text(7, m.node_id);
        if (auto s = st->run(); !s.ok()) return s.error().wrap("follow project phase");
        return {};
    }

    // Gives leases that ended back to the queue, remembering their tokens so a late completion
    // can be told apart from a wrong one.
    Status requeueExpired() {
        // The time is read once so that both cutoffs below refer to the same moment.
        const std::int64_t nowMs = this->nowMs();
        {
            // The two workers expire differently. An inference lease ends a fixed time after it
            // was given, whatever the node does; a compute lease lasts as long as its node is
            // heard from. As an illustration, with a clock at 100,000 ms and a limit of 30,000 ms
            // the cutoff is 70,000, and a lease stamped exactly 70,000 has already ended. Leases
            // of both workers are checked, whichever one is asking.
            auto st = prepare(
                "INSERT INTO expired_leases (lease_token, task_seq, node_id, expired_at) "
                "SELECT t.lease_token, t.seq, t.node_id, ?1 FROM tasks t JOIN nodes n ON n.node_id = t.node_id "
                "WHERE t.status = 'LEASED' AND ((t.worker = 'INFERENCE' AND t.leased_at_ms <= ?2) "
                "OR (t.worker = 'COMPUTE' AND n.last_heard_ms <= ?3))");
            if (!st.ok()) return st.error();
            st->text(1, now());
            st->integer(2, nowMs - std::chrono::milliseconds(inferenceLeaseLifetime).count());
            st->integer(3, nowMs - std::chrono::milliseconds(computeLeaseSilence).count());
            if (auto s = st->run(); !s.ok()) return s.error().wrap("expire leases");
            // With nothing newly expired there is nothing to requeue, and tasksFreed stays put so
            // that nobody is told of free work.
            if (sqlite3_changes(db) == 0) return {};
        }
        // Runs second because it clears the tokens that the insert above copies. Tokens from
        // earlier expiries do no harm in the subquery: their tasks have since been given a
        // different token or none. The requeues count goes up here but not in giveBack().
        auto st = prepare(
            "UPDATE tasks SET status = 'QUEUED', node_id = NULL, lease_token = NULL, leased_at = NULL, "
            "leased_at_ms = NULL, requeues = requeues + 1 "
            "WHERE status = 'LEASED' AND lease_token IN (SELECT lease_token FROM expired_leases)");
        if (!st.ok()) return st.error();
        if (auto s = st->run(); !s.ok()) return s.error().wrap("requeue tasks");
        // One step is enough however many tasks were requeued, since queueVersion() only has to
        // change.
        ++tasksFreed;
        return {};
    }

    // Leases the worker's oldest queued task to the node, after giving expired leases back.
    Result<std::optional<Lease>> leaseTask(Worker worker, const std::string& nodeId) {
        // Expired tasks keep their old seq, so they go ahead of tasks queued later and may be the
        // very one leased below.
        if (auto s = requeueExpired(); !s.ok()) return s.error();
        const std::string token = freshToken();
        std::optional<Lease> lease;
        {
            // Choosing and marking the task in a single statement hands back exactly the row that
            // was changed. The smallest seq wins, so the queue is first in, first out for each
            // worker.
            auto st = prepare(
                "UPDATE tasks SET status = 'LEASED', node_id = ?1, lease_token = ?2, leased_at = ?3, leased_at_ms = ?4 "
                "WHERE seq = (SELECT seq FROM tasks WHERE worker = ?5 AND status = 'QUEUED' ORDER BY seq LIMIT 1) "
                "RETURNING record, compute_group_id, assigned_shard_ids");
            if (!st.ok()) return st.error();
            st->text(1, nodeId).text(2, token).text(3, now()).integer(4, nowMs()).text(5, workerName(worker));
            auto step = st->step();
            if (!step.ok()) return step.error().wrap("lease task");
            // An empty queue is not an error. The caller still commits, which keeps the expiries
            // recorded above.
            if (*step != Step::row) return lease;
            // The column values are copied out before run() steps past the row, after which they
            // could no longer be read.
            lease = Lease{st->textAt(0), token, st->textAt(1), decodeList(st->textAt(2))};
            if (auto s = st->run(); !s.ok()) return s.error().wrap("lease task");
        }
        // Counts the lease in the node's poll record. poll() has just written that row; when
        // lease() is called for a node without one, the update matches nothing and no lease is
        // counted.
        auto st = prepare("UPDATE worker_polls SET leases = leases + 1 WHERE node_id = ?1 AND worker = ?2");
        if (!st.ok()) return st.error();
        st->text(1, nodeId).text(2, workerName(worker));
        if (auto s = st->run(); !s.ok()) return s.error().wrap("count lease");
        return lease;
    }
};

// Holds a write transaction; rolls it back unless committed.
class Transaction {
public:
    // Must be declared after the lock guard and before any statement: destruction runs in reverse,
    // so statements are reset first, then the rollback runs, and only then is the mutex released.
    explicit Transaction(Store::Impl& impl) : impl_(impl) {}
    ~Transaction() {
        if (open_) (void)run("ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Status begin() {
        // IMMEDIATE takes the write lock at the start, so what the transaction reads cannot be
        // changed by another process before it writes. A plain BEGIN would take the lock at the
        // first write, where it can fail if someone else has written since the read.
        if (auto s = run("BEGIN IMMEDIATE"); !s.ok()) return s.error().wrap("begin transaction");
        open_ = true;
        return {};
    }
    Status commit() {
        // open_ is cleared only after COMMIT has succeeded, so a failed commit is still rolled
        // back by the destructor.
        if (auto s = run("COMMIT"); !s.ok()) return s.error().wrap("commit");
        open_ = false;
        return {};
    }

private:
    Status run(std::string_view sql) {
        auto st = impl_.prepare(sql);
        if (!st.ok()) return st.error();
        return st->run();
    }

    Store::Impl& impl_;
    bool open_ = false;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const std::string& path, Clock clock) {
    const std::string what = "open database " + path;
    std::error_code ec;
    // Asked before SQLite opens the path, because opening creates the file and the answer would
    // then be yes every time.
    const bool existed = std::filesystem::exists(path, ec);
    auto impl = std::make_unique<Impl>();
    impl->clock = std::move(clock);
    int rc = sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // SQLite may hand back a handle even when opening fails; its message is more precise, and the
    // Impl destructor closes it.
    if (rc != SQLITE_OK) {
        std::string message = impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc);
        return Error(what + ": " + message);
    }
    // Only a file made by this call is narrowed to its owner; the permissions of an existing one
    // are left as they were set. A failure goes into ec and does not stop the opening.
    if (!existed) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ec);
    }
    sqlite3_extended_result_codes(impl->db, 1);
    sqlite3_busy_timeout(impl->db, 10000);
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
        if (auto s = impl->exec(pragma); !s.ok()) return s.error().wrap(what);
    }
    {
        Transaction tx(*impl);
        // The write lock is held from the version check to the version write, so two processes
        // opening a new file cannot both find it empty and set it up at once.
        if (auto s = tx.begin(); !s.ok()) return s.error().wrap(what);
        auto found = impl->integer("PRAGMA user_version");
        if (!found.ok()) return found.error().wrap(what);
        // A fresh file reports 0 and is set up below, 2 matches and goes on, 3 is refused here and
        // 1 by the next check. Refusing happens before any table is touched.
        if (*found > schemaVersion)
            return Error(what + ": made by a newer version (schema " + std::to_string(*found) + ")");
        if (*found != 0 && *found < schemaVersion)
            return Error(what + ": made by an older version (schema " + std::to_string(*found) +
                         "); move it aside to start a new database");
        if (auto s = impl->exec(schemaSQL); !s.ok()) return s.error().wrap(what + ": create tables");
        const std::string setVersion = "PRAGMA user_version = " + std::to_string(schemaVersion);
        if (auto s = impl->exec(setVersion.c_str()); !s.ok()) return s.error().wrap(what);
        if (auto s = tx.commit(); !s.ok()) return s.error().wrap(what);
    }
    return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Status Store::enroll(const Enrollment& e) {
    std::lock_guard lock(impl_->mu);
    // Enrolling a known node replaces its key, token and names but keeps its heartbeat and contact
    // time, as the update does not mention them. The conflict clause covers node_id only: a token
    // that already belongs to another node breaks the UNIQUE column and comes back as an error.
    auto st = impl_->prepare(
        "INSERT INTO nodes (node_id, public_key, token_sha256, display_name, region, enrolled_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (node_id) DO UPDATE SET public_key = excluded.public_key, "
        "token_sha256 = excluded.token_sha256, display_name = excluded.display_name, region = excluded.region, "
        "enrolled_at = excluded.enrolled_at");
    if (!st.ok()) return st.error();
    std::string_view key(reinterpret_cast<const char*>(e.public_key.data()), e.public_key.size());
    // Only the token's hash is stored, so nodeForToken() has to hash what it is given in the same
    // way to find the row.
    st->text(1, e.node_id).blob(2, key).text(3, shaHex(e.token)).text(4, e.display_name).text(5, e.region);
    st->text(6, now());
    if (auto s = st->run(); !s.ok()) return s.error().wrap("enroll node " + e.node_id);
    return {};
}

Result<std::optional<NodeIdentity>> Store::nodeForToken(const std::string& token) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->prepare("SELECT node_id, public_key FROM nodes WHERE token_sha256 = ?1");
    if (!st.ok()) return st.error();
    st->text(1, shaHex(token));
    auto step = st->step();
    if (!step.ok()) return step.error().wrap("look up token");
    if (*step != Step::row) return std::optional<NodeIdentity>();
    NodeIdentity node;
    node.node_id = st->textAt(0);
    std::string key = st->textAt(1);
    // The copy below writes over the key's existing elements, so a stored key of another length
    // would run past the end or leave part of it unset.
    if (key.size() != node.public_key.size()) return Error("node " + node.node_id + ": stored public key is damaged");
    std::copy(key.begin(), key.end(), node.public_key.begin());
    return std::optional<NodeIdentity>(std::move(node));
}

Result<Outcome> Store::addMessage(const Message& message) {
    std::lock_guard lock(impl_->mu);
    Transaction tx(*impl_);
    if (auto s = tx.begin(); !s.ok()) return s.error();
    std::int64_t id = 0;
    auto outcome = impl_->insertMessage(message, id);
    // Returning without a commit makes the transaction's destructor undo whatever was recorded
    // before the refusal.
    if (!outcome.ok() || *outcome != Outcome::stored) return outcome;
    // Keeps a direct link to the latest heartbeat, so nodes() can join a single row and need not
    // search the messages for it. The heartbeat stored last wins, whatever its sequence number.
    if (message.report && message.kind == "HEARTBEAT") {
        auto st = impl_->prepare("UPDATE nodes SET last_heartbeat_id = ?1 WHERE node_id = ?2");
        if (!st.ok()) return st.error();
        st->integer(1, id).text(2, message.node_id);
        if (auto s = st->run(); !s.ok()) return s.error().wrap("record heartbeat");
    }
    // Without a sequence number a phase could not be ordered against the one already shown, so
    // such a message is stored but does not move the project.
    if (message.phase && message.sequence) {
        if (auto s = impl_->followPhase(message); !s.ok()) return s.error();
    }
    if (auto s = tx.commit(); !s.ok()) return s.error();
    return Outcome::stored;
}

Result<std::optional<std::string>> Store::assignProject(const std::string& nodeId) {
    std::lock_guard lock(impl_->mu);
    // The oldest queued project is picked and marked in one statement, so no explicit transaction
    // is needed. followPhase() later accepts phases only from the node recorded here.
    auto st = impl_->prepare(
        "UPDATE projects SET status = 'ASSIGNED', node_id = ?1, assigned_at = ?2 "
        "WHERE seq = (SELECT seq FROM projects WHERE status = 'QUEUED' ORDER BY seq LIMIT 1) RETURNING record");
    if (!st.ok()) return st.error();
    st->text(1, nodeId).text(2, now());
    auto step = st->step();
    if (!step.ok()) return step.error().wrap("assign project");
    if (*step != Step::row) return std::optional<std::string>();
    std::string record = st->textAt(0);
    // Outside a transaction the assignment commits when the statement finishes. Stepping to the
    // end before returning the record means a failed commit is reported, not answered with a
    // project that was never assigned.
    if (auto s = st->run(); !s.ok()) return s.error().wrap("assign project");
    return std::optional<std::string>(std::move(record));
}

Result<PollOutcome> Store::poll(Worker worker, const Message& message, bool wantTask) {
    std::lock_guard lock(impl_->mu);
    Transaction tx(*impl_);
    if (auto s = tx.begin(); !s.ok()) return s.error();
    PollOutcome result;
    // Contact is recorded before leaseTask() looks for expired leases, so a compute node's own
    // poll renews the leases it holds and cannot cause them to expire. The poll is accepted but
    // not added to messages; only its latest body is kept, below.
    auto outcome = impl_->accept(message);
    if (!outcome.ok()) return outcome.error();
    result.outcome = *outcome;
    // A repeated sequence number ends here without a commit, so a replayed poll is neither counted
    // nor given a task.
    if (*outcome != Outcome::stored) return result;
    {
        // The first poll creates the row with one poll and no leases; later ones add to polls and
        // replace the time and body, leaving the lease count alone.
        auto st = impl_->prepare(
            "INSERT INTO worker_polls (node_id, worker, polls, leases, last_poll_at, last_body) "
            "VALUES (?1, ?2, 1, 0, ?3, ?4) ON CONFLICT (node_id, worker) DO UPDATE SET polls = polls + 1, "
            "last_poll_at = excluded.last_poll_at, last_body = excluded.last_body");
        if (!st.ok()) return st.error();
        st->text(1, message.node_id).text(2, workerName(worker)).text(3, now()).blob(4, message.body);
        if (auto s = st->run(); !s.ok()) return s.error().wrap("record poll");
    }
    if (wantTask) {
        auto lease = impl_->leaseTask(worker, message.node_id);
        if (!lease.ok()) return lease.error();
        result.lease = std::move(*lease);
    }
    if (auto s = tx.commit(); !s.ok()) return s.error();
    return result;
}

Result<std::optional<Lease>> Store::lease(Worker worker, const std::string& nodeId) {
    std::lock_guard lock(impl_->mu);
    Transaction tx(*impl_);
    if (auto s = tx.begin(); !s.ok()) return s.error();
    auto lease = impl_->leaseTask(worker, nodeId);
    // A failure returns before the commit, so neither a half-made lease nor the expiries found on
    // the way are kept.
    if (!lease.ok()) return lease.error();
    if (auto s = tx.commit(); !s.ok()) return s.error();
    return lease;
}

Status Store::giveBack(const std::string& leaseToken) {
    std::lock_guard lock(impl_->mu);
    Transaction tx(*impl_);
    if (auto s = tx.begin(); !s.ok()) return s;
    {
        // Takes back the count made by leaseTask(). It must run before the task is changed,
        // because the subquery finds the node through the lease token that the next statement
        // clears. For an unknown token the subquery is NULL and no row matches.
        auto st = impl_->prepare(
            "UPDATE worker_polls SET leases = leases - 1 WHERE (node_id, worker) = "
            "(SELECT node_id, worker FROM tasks WHERE status = 'LEASED' AND lease_token = ?1)");
        if (!st.ok()) return st.error();
        st->text(1, leaseToken);
        if (auto s = st->run(); !s.ok()) return s.error().wrap("uncount lease");
    }
    // The task returns to its old place, as seq does not change. The token is not remembered in
    // expired_leases, so a later completion with it is answered as unknownLease, not leaseExpired.
    auto st = impl_->prepare(
        "UPDATE tasks SET status = 'QUEUED', node_id = NULL, lease_token = NULL, leased_at = NULL, leased_at_ms = NULL "
        "WHERE status = 'LEASED' AND lease_token = ?1");
    if (!st.ok()) return st.error();
    st->text(1, leaseToken);
    if (auto s = st->run(); !s.ok()) return s.error().wrap("give back task");
    if (auto s = tx.commit(); !s.ok()) return s;
    // Raised after the commit, so a waiter who sees the new version can also find the task.
    ++impl_->tasksFreed;
    return {};
}

Result<std::uint64_t> Store::queueVersion() {
    std::lock_guard lock(impl_->mu);
    auto version = impl_->integer("PRAGMA data_version");
    if (!version.ok()) return version.error().wrap("read data version");
    // data_version moves when another connection commits but not for commits made here, so
    // tasksFreed supplies those. From 3 + 5 = 8, a task added here gives 9 and a commit by another
    // process then gives 10. Only a difference between two answers of the same Store means
    // anything, and it is a hint: the other process may have written something unrelated.
    return static_cast<std::uint64_t>(*version) + impl_->tasksFreed;
}

Result<Outcome> Store::complete(Worker worker, const Message& message, const std::string& taskId,
                                const std::string& leaseToken) {
    std::lock_guard lock(impl_->mu);
    Transaction tx(*impl_);
    if (auto s = tx.begin(); !s.ok()) return s.error();
    std::int64_t seq = 0;
    {
        // All four values must match, so a node cannot complete a task with another node's token,
        // nor with its own token for a different task.
        auto find = impl_->prepare(
            "SELECT seq, status FROM tasks WHERE worker = ?1 AND id = ?2 AND lease_token = ?3 AND node_id = ?4");
        if (!find.ok()) return find.error();
        find->text(1, workerName(worker)).text(2, taskId).text(3, leaseToken).text(4, message.node_id);
        auto found = find->step();
        if (!found.ok()) return found.error().wrap("find lease");
        // The lease stays on the row after completion, so a node that missed the first answer and
        // sends again is told so, and its second message is not stored.
        if (*found == Step::row && find->textAt(1) == "COMPLETED") return Outcome::alreadyCompleted;
        if (*found == Step::row) seq = find->integerAt(0);
    }
    // Reached when no current lease matches. The node that let this very lease run out gets
    // leaseExpired, even if the task has since gone to another node; anything else is
    // unknownLease.
    if (seq == 0) {
        auto expired = impl_->prepare(
            "SELECT 1 FROM expired_leases e JOIN tasks t ON t.seq = e.task_seq "
            "WHERE e.lease_token = ?1 AND e.node_id = ?2 AND t.worker = ?3 AND t.id = ?4");
        if (!expired.ok()) return expired.error();
        expired->text(1, leaseToken).text(2, message.node_id).text(3, workerName(worker)).text(4, taskId);
        auto found = expired->step();
        if (!found.ok()) return found.error().wrap("find lease");
        return *found == Step::row ? Outcome::leaseExpired : Outcome::unknownLease;
    }

    std::int64_t id = 0;
    // The message is inserted before the task is updated because result_id refers to it. If the
    // message is a duplicate, the task stays leased.
    auto outcome = impl_->insertMessage(message, id);
    if (!outcome.ok() || *outcome != Outcome::stored) return outcome;
    auto st = impl_->prepare("UPDATE tasks SET status = 'COMPLETED', completed_at = ?1, result_id = ?2 WHERE seq = ?3");
    if (!st.ok()) return st.error();
    st->text(1, now()).integer(2, id).integer(3, seq);
    if (auto s = st->run(); !s.ok()) return s.error().wrap("complete task");
    if (auto s = tx.commit(); !s.ok()) return s.error();
    return Outcome::stored;
}

Result<Outcome> Store::submitTensorIndex(const Message& message, const std::string& computeGroupId,
                                         const std::string& groupStatus) {
    std::lock_guard lock(impl_->mu);
    Transaction tx(*impl_);
    if (auto s = tx.begin(); !s.ok()) return s.error();
    std::int64_t id = 0;
    auto outcome = impl_->insertMessage(message, id);
    if (!outcome.ok() || *outcome != Outcome::stored) return outcome;
    // A compute group identifier already in use makes run() fail, and the rollback takes the
    // message with it, so a tensor index is never kept without its group.
    auto st = impl_->prepare(
        "INSERT INTO compute_groups (id, node_id, tensor_index_id, message_id, status, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st.ok()) return st.error();
    st->text(1, computeGroupId).text(2, message.node_id).text(3, message.object_id).integer(4, id);
    st->text(5, groupStatus).text(6, now());
    if (auto s = st->run(); !s.ok()) return s.error().wrap("create compute group");
    if (auto s = tx.commit(); !s.ok()) return s.error();
    return Outcome::stored;
}

Result<std::int64_t> Store::apply(const std::string& nodeId, const std::vector<std::string>& roles,
                                  const std::string& reason) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->prepare(
        "INSERT INTO role_applications (node_id, roles, reason, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'PENDING', ?4, ?4)");
    if (!st.ok()) return st.error();
    st->text(1, nodeId).blob(2, encodeList(roles)).text(3, reason).text(4, now());
    if (auto s = st->run(); !s.ok()) return s.error().wrap("file role application");
    // The value belongs to the connection's last insert, so it is right only because the mutex is
    // still held.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(impl_->db));
}

Result<std::vector<RoleApplication>> Store::applications(const std::optional<std::string>& nodeId) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->prepare(
        "SELECT id, node_id, roles, reason, status, created_at, updated_at FROM role_applications "
        "WHERE ?1 IS NULL OR node_id = ?1 ORDER BY id");
    if (!st.ok()) return st.error();
    // With no node given the parameter is NULL and the first half of the WHERE clause lets every
    // row through.
    st->optionalText(1, nodeId);
    return st->collect<RoleApplication>("list role applications", [&] {
        return RoleApplication{st->integerAt(0), st->textAt(1), decodeList(st->textAt(2)), st->textAt(3),
                               st->textAt(4), st->textAt(5), st->textAt(6)};
    });
}

Result<int> Store::approve(const std::string& nodeId, const std::string& role) {
    std::lock_guard lock(impl_->mu);
    Transaction tx(*impl_);
    if (auto s = tx.begin(); !s.ok()) return s.error();
    // Returned as a count of the applications that name the role, including those approved
    // earlier: with two matching applications, one of them already approved, the answer is 2
    // although one row changes.
    std::vector<std::int64_t> matching;
    {  // read to the end before anything changes
        auto st = impl_->prepare("SELECT id, roles FROM role_applications WHERE node_id = ?1 ORDER BY id");
        if (!st.ok()) return st.error();
        st->text(1, nodeId);
        auto listed = st->eachRow("find role applications", [&] {
            // Roles sit in an encoded list that SQL does not look into, so they are compared here,
            // ignoring ASCII case. Stopping at the first match keeps an application that names the
            // role twice from being counted twice.
            for (const auto& r : decodeList(st->textAt(1))) {
                if (equalFoldASCII(r, role)) {
                    matching.push_back(st->integerAt(0));
                    break;
                }
            }
        });
        if (!listed.ok()) return listed.error();
    }
    const std::string at = now();
    for (std::int64_t id : matching) {
        // An application has one status for all its roles, so approving one role approves the
        // whole application. The status test keeps the original approval time when the call is
        // repeated.
        auto st = impl_->prepare(
            "UPDATE role_applications SET status = 'APPROVED', updated_at = ?1 WHERE id = ?2 AND status <> 'APPROVED'");
        if (!st.ok()) return st.error();
        st->text(1, at).integer(2, id);
        if (auto s = st->run(); !s.ok()) return s.error().wrap("approve role application");
    }
    if (auto s = tx.commit(); !s.ok()) return s.error();
    return static_cast<int>(matching.size());
}

Result<bool> Store::addProject(const std::string& id, const std::string& record) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->prepare("INSERT INTO projects (id, record, queued_at) VALUES (?1, ?2, ?3)");
    if (!st.ok()) return st.error();
    st->text(1, id).blob(2, record).text(3, now());
    // Calls step() and not run() because a known identifier is an expected answer: it becomes
    // false here and leaves the queued project unchanged.
    auto step = st->step();
    if (!step.ok()) return step.error().wrap("queue project");
    return *step != Step::conflict;
}

Result<bool> Store::addTask(Worker worker, const std::string& id, const std::string& record,
                            const std::string& computeGroupId, const std::vector<std::string>& assignedShardIds) {
    std::lock_guard lock(impl_->mu);
    // Uniqueness covers worker and id together, so the same id may be queued once for each worker.
    auto st = impl_->prepare(
        "INSERT INTO tasks (worker, id, record, compute_group_id, assigned_shard_ids, queued_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st.ok()) return st.error();
    st->text(1, workerName(worker)).text(2, id).blob(3, record).text(4, computeGroupId);
    st->blob(5, encodeList(assignedShardIds)).text(6, now());
    auto step = st->step();
    if (!step.ok()) return step.error().wrap("queue task");
    if (*step == Step::conflict) return false;
    // Skipped for a duplicate, since no new work became available.
    ++impl_->tasksFreed;
    return true;
}

Result<std::vector<NodeSummary>> Store::nodes() {
    std::lock_guard lock(impl_->mu);
    // The left joins keep nodes that never sent a heartbeat or polled; their missing columns read
    // as empty strings and zeros. The two joins on worker_polls match at most one row each, as
    // (node_id, worker) is its key, so a node appears once. Polls are not rows of messages and so
    // are missing from the message count.
    auto st = impl_->prepare(
        "SELECT n.node_id, n.display_name, n.region, n.enrolled_at, h.received_at, h.body, "
        "(SELECT count(*) FROM messages m WHERE m.node_id = n.node_id), "
        "i.polls, i.leases, i.last_poll_at, i.last_body, c.polls, c.leases, c.last_poll_at, c.last_body "
        "FROM nodes n LEFT JOIN messages h ON h.id = n.last_heartbeat_id "
        "LEFT JOIN worker_polls i ON i.node_id = n.node_id AND i.worker = 'INFERENCE' "
        "LEFT JOIN worker_polls c ON c.node_id = n.node_id AND c.worker = 'COMPUTE' ORDER BY n.node_id");
    if (!st.ok()) return st.error();
    // Reads four columns in a row, so the inference group must start at column 7 and the compute
    // group at 11 in the query above.
    auto polls = [&](int col) {
        return WorkerPolls{st->integerAt(col), st->integerAt(col + 1), st->textAt(col + 2), st->textAt(col + 3)};
    };
    return st->collect<NodeSummary>("list nodes", [&] {
        return NodeSummary{st->textAt(0), st->textAt(1), st->textAt(2), st->textAt(3), st->textAt(4),
                           st->textAt(5), st->integerAt(6), polls(7),      polls(11)};
    });
}

Result<std::vector<ProjectActivity>> Store::projectActivity() {
    std::lock_guard lock(impl_->mu);
    // Bodies are fetched only for phase reports, the one kind whose content is used. Sorting by
    // the stored column gives true sequence order because the shift in toColumn() preserves it.
    auto st = impl_->prepare(
        "SELECT project_id, node_id, sequence, kind, timestamp, CASE WHEN kind = 'PROJECT_PHASE' THEN body END "
        "FROM messages WHERE report = 1 AND project_id <> '' AND sequence IS NOT NULL "
        "ORDER BY project_id, node_id, sequence");
    if (!st.ok()) return st.error();
    return st->collect<ProjectActivity>("list project activity", [&] {
        ProjectActivity a{st->textAt(0), st->textAt(1), fromColumn(st->integerAt(2)), st->textAt(3), st->textAt(4), {}};
        if (!st->isNull(5)) a.phase = phaseOf(st->textAt(5));
        return a;
    });
}

Result<std::vector<ComputeGroup>> Store::computeGroups() {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->prepare(
        "SELECT id, node_id, tensor_index_id, status, created_at FROM compute_groups ORDER BY created_at, id");
    if (!st.ok()) return st.error();
    return st->collect<ComputeGroup>("list compute groups", [&] {
        return ComputeGroup{st->textAt(0), st->textAt(1), st->textAt(2), st->textAt(3), st->textAt(4)};
    });
}

Result<bool> Store::assignCompute(const ComputeAssignment& assignment) {
    std::lock_guard lock(impl_->mu);
    // Selecting from nodes makes an unknown node insert nothing, so no row comes back and the
    // answer is false where a foreign key error would otherwise arise. RETURNING yields a row for
    // a first assignment and for a replaced one alike.
    auto st = impl_->prepare(
        "INSERT INTO compute_assignments (node_id, compute_group_id, assigned_shard_ids, assigned_at) "
        "SELECT node_id, ?2, ?3, ?4 FROM nodes WHERE node_id = ?1 "
        "ON CONFLICT (node_id) DO UPDATE SET compute_group_id = excluded.compute_group_id, "
        "assigned_shard_ids = excluded.assigned_shard_ids, assigned_at = excluded.assigned_at "
        "RETURNING node_id");
    if (!st.ok()) return st.error();
    st->text(1, assignment.node_id).text(2, assignment.compute_group_id);
    st->blob(3, encodeList(assignment.assigned_shard_ids)).text(4, now());
    auto step = st->step();
    if (!step.ok()) return step.error().wrap("assign compute shards");
    if (*step != Step::row) return false;
    // Finishing the statement commits it, so a failure at that point is reported and true is
    // returned only for a saved assignment.
    if (auto s = st->run(); !s.ok()) return s.error().wrap("assign compute shards");
    return true;
}

Result<std::vector<ComputeAssignment>> Store::computeAssignments(const std::optional<std::string>& nodeId) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->prepare(
        "SELECT node_id, compute_group_id, assigned_shard_ids, assigned_at FROM compute_assignments "
        "WHERE ?1 IS NULL OR node_id = ?1 ORDER BY node_id");
    if (!st.ok()) return st.error();
    // Left unbound, the parameter is NULL and the query lists every node's assignment.
    if (nodeId) st->text(1, *nodeId);
    return st->collect<ComputeAssignment>("list compute assignments", [&] {
        return ComputeAssignment{st->textAt(0), st->textAt(1), decodeList(st->textAt(2)), st->textAt(3)};
    });
}


// ---- listings for the admin views, and the design pictures they show ----
// Bodies over a listing's limit are not read: length() of a blob is answered from the row's
// header, so the overflow pages that hold a large body stay on disk.

namespace {

// Reads by position, so the queries in messages() and message() must keep the same eleven columns
// in the same order. A body withheld for its size arrives as NULL and reads as empty, while
// body_bytes still gives its full length.
StoredMessage storedMessageAt(const Statement& st) {
    StoredMessage m;
    m.id = st.integerAt(0);
    m.node_id = st.textAt(1);
    if (!st.isNull(2)) m.sequence = fromColumn(st.integerAt(2));
    m.kind = st.textAt(3);
    m.report = st.integerAt(4) != 0;
    m.project_id = st.textAt(5);
    m.object_id = st.textAt(6);
    m.timestamp = st.textAt(7);
    m.received_at = st.textAt(8);
    m.body = st.textAt(9);
    m.body_bytes = st.integerAt(10);
    return m;
}

// The one member of a queued project's record the admin views show beside its identifier.
struct ProjectName {
    std::string name;
    template <class V> void fields(V& v) { v("name", name); }
};

// Binds a page to the parameters before and limit of a listing that answers newest first.
void bindPage(Statement& st, const std::optional<NewestPage>& page) {
    // Without a starting point the parameter stays NULL and the listing begins at the newest row.
    // The bound itself is excluded, so the last identifier of one page can be passed to get the
    // next.
    if (page && page->before) st.integer(1, *page->before);
    st.integer(2, page ? page->limit : INT64_MAX);
}

// Rows read newest first, in the order asked for: as read for a page, else oldest first.
template <class T>
Result<std::vector<T>> inPageOrder(Result<std::vector<T>> rows, const std::optional<NewestPage>& page) {
    // Rows read as 3, 2, 1 become 1, 2, 3 when no page was asked for; a page keeps its
    // newest-first order. A failed read is passed through untouched.
    if (rows.ok() && !page) std::reverse(rows->begin(), rows->end());
    return rows;
}

}  // namespace

Result<std::vector<StoredMessage>> Store::messages(const MessageFilter& filter) {
    std::lock_guard lock(impl_->mu);
    // Two fixed statements; the filters are bound, never written into the text.
    auto st = filter.newestFirst
                  ? impl_->prepare(
                        "SELECT id, node_id, sequence, kind, report, project_id, object_id, timestamp, received_at, "
                        "CASE WHEN ?7 IS NULL OR length(body) <= ?7 THEN body END, length(body) "
                        "FROM messages WHERE (?1 IS NULL OR node_id = ?1) AND (?2 IS NULL OR kind = ?2) "
                        "AND (?3 IS NULL OR project_id = ?3) AND (?4 = 0 OR report = 1) AND (?6 IS NULL OR id < ?6) "
                        "AND (?8 = 1 OR kind <> 'HEARTBEAT') ORDER BY id DESC LIMIT ?5")
                  : impl_->prepare(
                        "SELECT id, node_id, sequence, kind, report, project_id, object_id, timestamp, received_at, "
                        "CASE WHEN ?7 IS NULL OR length(body) <= ?7 THEN body END, length(body) "
                        "FROM messages WHERE (?1 IS NULL OR node_id = ?1) AND (?2 IS NULL OR kind = ?2) "
                        "AND (?3 IS NULL OR project_id = ?3) AND (?4 = 0 OR report = 1) AND (?6 IS NULL OR id < ?6) "
                        "AND (?8 = 1 OR kind <> 'HEARTBEAT') ORDER BY node_id, sequence, id LIMIT ?5");
    if (!st.ok()) return st.error();
    st->optionalText(1, filter.node_id).optionalText(2, filter.kind).optionalText(3, filter.project_id);
    // Heartbeats are left out unless asked for, and that test is joined to the kind filter: asking
    // for kind HEARTBEAT with heartbeats off returns nothing.
    st->integer(4, filter.reportsOnly ? 1 : 0).integer(5, filter.limit).integer(8, filter.heartbeats ? 1 : 0);
    // The two optional limits stay NULL when absent, which the query reads as no starting point
    // and no cap on body size.
    if (filter.beforeId) st->integer(6, *filter.beforeId);
    if (filter.bodyLimit) st->integer(7, *filter.bodyLimit);
    return st->collect<StoredMessage>("list messages", [&] { return storedMessageAt(*st); });
}

Result<std::optional<StoredMessage>> Store::message(std::int64_t id) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->prepare(
        "SELECT id, node_id, sequence, kind, report, project_id, object_id, timestamp, received_at, body, length(body) "
        "FROM messages WHERE id = ?1");
    if (!st.ok()) return st.error();
    st->integer(1, id);
    auto step = st->step();
    if (!step.ok()) return step.error().wrap("read message");
    if (*step != Step::row) return std::optional<StoredMessage>();
    return std::optional<StoredMessage>(storedMessageAt(*st));
}

Result<std::vector<QueuedProject>> Store::projects(const std::optional<NewestPage>& page) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->prepare(
        "SELECT id, record, status, phase, message, node_id, queued_at, assigned_at, updated_at, seq FROM projects "
        "WHERE ?1 IS NULL OR seq < ?1 ORDER BY seq DESC LIMIT ?2");
    if (!st.ok()) return st.error();
    bindPage(*st, page);
    return inPageOrder(st->collect<QueuedProject>("list projects", [&] {
        // Made anew for each row, so a record without a name shows an empty one and not the name
        // from the row before.
        ProjectName record;
        (void)json::decode(st->textAt(1), record);  // queued records are objects; the name may be missing
        return QueuedProject{st->textAt(0), record.name,   st->textAt(2), st->textAt(3), st->textAt(4),
                             st->textAt(5), st->textAt(6), st->textAt(7), st->textAt(8), st->integerAt(9)};
    }), page);
}

Result<std::vector<QueuedTask>> Store::tasks(const std::optional<NewestPage>& page) {
    std::lock_guard lock(impl_->mu);
    // The left join keeps tasks that have no result yet; their result reads as empty and its size
    // and identifier as 0. A result over the limit also reads as empty but keeps its size, so a
    // viewer can tell the two apart and fetch it by result_id.
    auto st = impl_->prepare(
        "SELECT t.id, t.worker, t.status, t.node_id, t.compute_group_id, t.assigned_shard_ids, t.queued_at, "
        "t.leased_at, t.completed_at, CASE WHEN length(m.body) <= ?3 THEN m.body END, t.leased_at_ms, t.requeues, "
        "length(m.body), t.result_id, t.seq "
        "FROM tasks t LEFT JOIN messages m ON m.id = t.result_id WHERE ?1 IS NULL OR t.seq < ?1 "
        "ORDER BY t.seq DESC LIMIT ?2");
    if (!st.ok()) return st.error();
    bindPage(*st, page);
    st->integer(3, listedBodyBytes);
    // Taken once before the rows are read, so all lease ages in one listing are measured from the
    // same moment.
    const std::int64_t nowMs = impl_->nowMs();
    return inPageOrder(st->collect<QueuedTask>("list tasks", [&] {
        QueuedTask t;
        t.id = st->textAt(0);
        t.worker = st->textAt(1) == "COMPUTE" ? Worker::compute : Worker::inference;
        t.status = st->textAt(2);
        t.node_id = st->textAt(3);
        t.compute_group_id = st->textAt(4);
        t.assigned_shard_ids = decodeList(st->textAt(5));
        t.queued_at = st->textAt(6);
        t.leased_at = st->textAt(7);
        t.completed_at = st->textAt(8);
        t.result = st->textAt(9);
        // The status is checked as well because a completed task keeps its leased_at_ms, and its
        // age would otherwise go on growing.
        if (t.status == "LEASED" && !st->isNull(10)) t.lease_age = std::chrono::milliseconds(nowMs - st->integerAt(10));
        t.requeues = st->integerAt(11);
        t.result_bytes = st->integerAt(12);
        t.result_id = st->integerAt(13);
        t.seq = st->integerAt(14);
        return t;
    }), page);
}

Result<std::vector<std::string>> Store::reportedProjectsNotQueued() {
    std::lock_guard lock(impl_->mu);
    // NOT IN matches nothing at all if the inner list holds a NULL; projects.id is declared NOT
    // NULL, so that cannot happen here.
    auto st = impl_->prepare(
        "SELECT DISTINCT project_id FROM messages WHERE report = 1 AND project_id <> '' "
        "AND project_id NOT IN (SELECT id FROM projects) ORDER BY project_id");
    if (!st.ok()) return st.error();
    return st->collect<std::string>("list projects not queued", [&] { return st->textAt(0); });
}

Result<Outcome> Store::addDesignArtifact(const Message& message, const std::string& picture) {
    std::lock_guard lock(impl_->mu);
    Transaction tx(*impl_);
    if (auto s = tx.begin(); !s.ok()) return s.error();
    std::int64_t id = 0;
    auto outcome = impl_->insertMessage(message, id);
    if (!outcome.ok() || *outcome != Outcome::stored) return outcome;
    // Stored in the same transaction as its message, so a failure to keep the picture also drops
    // the message and frees its sequence number for another try.
    auto st = impl_->prepare("INSERT INTO design_pictures (message_id, svg) VALUES (?1, ?2)");
    if (!st.ok()) return st.error();
    st->integer(1, id).blob(2, picture);
    if (auto s = st->run(); !s.ok()) return s.error().wrap("keep design picture");
    if (auto s = tx.commit(); !s.ok()) return s.error();
    return Outcome::stored;
}

Result<std::optional<std::string>> Store::designPicture(std::int64_t messageId) {
    std::lock_guard lock(impl_->mu);
    auto st = impl_->prepare("SELECT svg FROM design_pictures WHERE message_id = ?1");
    if (!st.ok()) return st.error();
    st->integer(1, messageId);
    auto step = st->step();
    if (!step.ok()) return step.error().wrap("read design picture");
    // No row means that no picture was saved for this message, which differs from a saved picture
    // that is empty.
    if (*step != Step::row) return std::optional<std::string>();
    return std::optional<std::string>(st->textAt(0));
}

Status Store::saveDesignPicture(std::int64_t messageId, const std::string& picture) {
    std::lock_guard lock(impl_->mu);
    // The first picture saved for a message stays; a second save succeeds without changing it, so
    // repeated or competing calls do no harm. A messageId that is not in messages breaks the
    // foreign key and is returned as an error.
    auto st = impl_->prepare(
        "INSERT INTO design_pictures (message_id, svg) VALUES (?1, ?2) ON CONFLICT (message_id) DO NOTHING");
    if (!st.ok()) return st.error();
    st->integer(1, messageId).blob(2, picture);
    if (auto s = st->run(); !s.ok()) return s.error().wrap("keep design picture");
    return {};
}

}  // namespace tessary::devplane
