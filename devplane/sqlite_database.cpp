// The SQLite engine: one file in WAL mode, one connection that writes and a few that read, so a
// long listing never holds up a node's report.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "devplane/database_engines.h"

namespace tessary::devplane {
namespace {

// The statement text SQLite takes for text written for both engines: $N parameters become ?N,
// and the row-locking clauses go, since a write transaction here already holds the database.
std::string sqliteText(std::string_view sql) {
    std::string out(sql);
    for (std::string_view clause : {" FOR UPDATE SKIP LOCKED", " FOR UPDATE"}) {
        for (auto at = out.find(clause); at != std::string::npos; at = out.find(clause, at)) out.erase(at, clause.size());
    }
    for (char& c : out)
        if (c == '$') c = '?';
    return out;
}

class SqliteRow final : public Row {
public:
    explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
    bool isNull(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::int64_t integerAt(int column) const override { return sqlite3_column_int64(stmt_, column); }
    std::string textAt(int column) const override {
        const void* p = sqlite3_column_blob(stmt_, column);
        const int n = sqlite3_column_bytes(stmt_, column);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }

private:
    sqlite3_stmt* stmt_;
};

class SqliteConnection final : public Connection {
public:
    ~SqliteConnection() override {
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        if (db_) sqlite3_close(db_);
    }

    Status open(const std::string& path, int flags) {
        const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) return Error(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, 10000);
        return {};
    }

    Status exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return Error(text);
    }

    Result<std::int64_t> run(std::string_view sql, Params params, const OnRow& onRow) override {
        auto stmt = prepare(sql);
        if (!stmt.ok()) return stmt.error();
        Borrowed borrowed{*stmt};
        int index = 1;
        for (const Param& p : params) {
            if (int rc = bind(*stmt, index++, p); rc != SQLITE_OK) return Error(std::string("bind: ") + sqlite3_errstr(rc));
        }
        std::int64_t rows = 0;
        for (;;) {
            const int rc = sqlite3_step(*stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return Error(sqlite3_errmsg(db_));
            ++rows;
            if (onRow) onRow(SqliteRow(*stmt));
        }
        return sqlite3_stmt_readonly(*stmt) ? rows : static_cast<std::int64_t>(sqlite3_changes(db_));
    }

    Status announceFreedTask() override {
        ++pendingFreed_;
        return {};
    }

    // Announcements made in a transaction count once it commits.
    std::uint64_t takeAnnounced() { return std::exchange(pendingFreed_, 0); }
    sqlite3* handle() const { return db_; }
    void dropAnnounced() { pendingFreed_ = 0; }

    // A statement without parameters or rows (BEGIN, COMMIT, SAVEPOINT...), prepared once.
    Status step(std::string_view sql) {
        auto ran = run(sql, {}, {});
        if (!ran.ok()) return ran.error();
        return {};
    }

    Result<std::int64_t> integer(std::string_view sql) {
        std::int64_t value = 0;
        auto ran = run(sql, {}, [&](const Row& row) { value = row.integerAt(0); });
        if (!ran.ok()) return ran.error();
        return value;
    }

private:
    // Clears a cached statement's bindings and state when its use ends.
    struct Borrowed {
        sqlite3_stmt* stmt;
        ~Borrowed() {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    };

    static int bind(sqlite3_stmt* stmt, int index, const Param& p) {
        if (p.isNull()) return sqlite3_bind_null(stmt, index);
        const auto bytes = p.bytes();
        switch (p.kind()) {
            case Param::Kind::integer: return sqlite3_bind_int64(stmt, index, p.integerValue());
            case Param::Kind::text:
                return sqlite3_bind_text(stmt, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                                         SQLITE_TRANSIENT);
            case Param::Kind::blob:
                if (bytes.empty()) return sqlite3_bind_zeroblob(stmt, index, 0);
                return sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        }
        return SQLITE_MISUSE;
    }

    Result<sqlite3_stmt*> prepare(std::string_view sql) {
        auto it = statements_.find(sql);
        if (it != statements_.end()) return it->second;
        const std::string text = sqliteText(sql);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                               nullptr) != SQLITE_OK)
            return Error(std::string("prepare: ") + sqlite3_errmsg(db_));
        return statements_.emplace(std::string(sql), stmt).first->second;
    }

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
    std::uint64_t pendingFreed_ = 0;
};

// A commit appends pages to the log (the -wal file); a checkpoint copies them into the
// database file and syncs both files, which takes the disk's time. Checkpoints run on a thread
// of their own, so commits go on meanwhile: a commit wakes it once the log holds wakePages
// pages not copied yet. The log starts over only when every page has been copied, which a
// thread racing the commits seldom reaches under load; at holdPages (about 32 MB) the
// committing connection copies the few pages left itself, as SQLite does by default at every
// 1,000 pages, so the log stays bounded and the writer waits for the disk once per holdPages.
class Checkpoints {
public:
    static constexpr int wakePages = 1000;
    static constexpr int holdPages = 8000;

    Status start(const std::string& path) {
        if (auto s = connection_.open(path, SQLITE_OPEN_READWRITE); !s.ok()) return s;
        // A connection finds the log when it first reads; until then it has none to checkpoint.
        if (auto s = connection_.exec("PRAGMA user_version"); !s.ok()) return s;
        thread_ = std::thread([this] { run(); });
        return {};
    }

    ~Checkpoints() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // After each commit of writer (one connection, one thread at a time), with the log's size.
    void committed(sqlite3* writer, int logPages) {
        if (logPages >= holdPages) {
            checkpoint(writer);
            return;
        }
        const int copied = copiedPages_;
        const int uncopied = copied > logPages ? logPages : logPages - copied;  // else the log started over
        if (uncopied < wakePages) return;
        std::lock_guard lock(mu_);
        if (!due_) {
            due_ = true;
            wake_.notify_one();
        }
    }

private:
    void run() {
        for (;;) {
            {
                std::unique_lock lock(mu_);
                wake_.wait(lock, [&] { return due_ || stopping_; });
                if (stopping_) return;
                due_ = false;
            }
            checkpoint(connection_.handle());
        }
    }

    // A passive checkpoint never waits: while another runs it copies nothing and is tried again.
    void checkpoint(sqlite3* db) {
        int logPages = 0;
        int copied = 0;
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied) == SQLITE_OK)
            copiedPages_ = copied;
    }

    SqliteConnection connection_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool due_ = false;
    bool stopping_ = false;
    std::atomic<int> copiedPages_ = 0;  // of the log as it was at the last checkpoint
    std::thread thread_;
};

class SqliteDatabase final : public Database {
public:
    Status open(const std::string& path) {
        std::error_code ec;
        const bool existed = std::filesystem::exists(path, ec);
        if (auto s = writer_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); !s.ok()) return s;
        if (!existed) {
            std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace, ec);
        }
        for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
            if (auto s = writer_.exec(pragma); !s.ok()) return s;
        }
        if (auto s = checkpoints_.start(path); !s.ok()) return s;
        // In place of SQLite's own checkpoint at every 1,000 pages.
        sqlite3_wal_hook(writer_.handle(), &SqliteDatabase::committed, this);
        for (int i = 0; i < readerCount; ++i) {
            auto reader = std::make_unique<SqliteConnection>();
            if (auto s = reader->open(path, SQLITE_OPEN_READONLY); !s.ok()) return s;
            idleReaders_.push_back(std::move(reader));
        }
        return {};
    }

    Engine engine() const override { return Engine::sqlite; }

    Status prepareSchema(int version, std::string_view sql) override {
        return write([&](Connection&) -> Status {
            auto found = writer_.integer("PRAGMA user_version");
            if (!found.ok()) return found.error();
            if (auto s = checkSchemaVersion(*found, version); !s.ok()) return s;
            if (*found == version) return {};
            if (auto s = writer_.exec(std::string(sql)); !s.ok()) return s.error().wrap("create tables");
            return writer_.exec("PRAGMA user_version = " + std::to_string(version));
        });
    }

    // Writes that arrive while a transaction commits are committed together in the next one:
    // the first of them leads, running every waiting write, each in a savepoint of its own (a
    // failing one is undone alone), and commits once. Each caller returns after the commit that
    // holds its write; it is woken once, either then or to lead, never by another group's commit.
    Status write(const std::function<Status(Connection&)>& work) override {
        // Shared with the leader, who may still be waking it when it returns.
        auto mine = std::make_shared<PendingWrite>(&work);
        {
            std::lock_guard lock(queueMu_);
            pending_.push_back(mine);
            if (!committing_) {
                committing_ = true;
                mine->hand(Turn::lead);
            }
        }
        if (mine->awaitTurn() == Turn::lead) lead();
        return mine->result;
    }

    Status read(const std::function<Status(Connection&)>& work) override {
        std::unique_ptr<SqliteConnection> reader;
        {
            std::unique_lock lock(readerMu_);
            readerFreed_.wait(lock, [&] { return !idleReaders_.empty(); });
            reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
        }
        Status done = reader->step("BEGIN");
        if (done.ok()) {
            done = work(*reader);
            (void)reader->step("COMMIT");
        }
        {
            std::lock_guard lock(readerMu_);
            idleReaders_.push_back(std::move(reader));
        }
        readerFreed_.notify_one();
        return done;
    }

    Result<std::uint64_t> freedTaskVersion() override {
        std::lock_guard lock(writerMu_);
        // data_version moves with every commit by another connection: another process may have
        // queued a task.
        auto version = writer_.integer("PRAGMA data_version");
        if (!version.ok()) return version.error().wrap("read data version");
        return static_cast<std::uint64_t>(*version) + freed_;
    }

private:
    enum class Turn { wait, lead, done };

    // A write waits on a condition variable of its own: an atomic wait would spin on
    // sched_yield first, taking from the verifications the cores a commit leaves them.
    class PendingWrite {
    public:
        explicit PendingWrite(const std::function<Status(Connection&)>* w) : work(w) {}
        const std::function<Status(Connection&)>* work;
        Status result;

        Turn awaitTurn() {
            std::unique_lock lock(mu);
            woken.wait(lock, [&] { return turn != Turn::wait; });
            return turn;
        }
        void hand(Turn next) {
            {
                std::lock_guard lock(mu);
                turn = next;
            }
            woken.notify_one();
        }

    private:
        std::mutex mu;
        std::condition_variable woken;
        Turn turn = Turn::wait;
    };
    using Group = std::vector<std::shared_ptr<PendingWrite>>;

    static int committed(void* self, sqlite3* writer, const char*, int logPages) {
        static_cast<SqliteDatabase*>(self)->checkpoints_.committed(writer, logPages);
        return SQLITE_OK;
    }

    // Commits the waiting writes, the leader's among them, and hands the lead to the first write
    // that came meanwhile. The lead passes on before the group is woken, so the next commit
    // begins while the writes of this one return.
    void lead() {
        Group group;
        {
            std::lock_guard lock(queueMu_);
            group = std::exchange(pending_, {});
        }
        commitGroup(group);
        {
            std::lock_guard lock(queueMu_);
            if (pending_.empty()) {
                committing_ = false;
            } else {
                pending_.front()->hand(Turn::lead);
            }
        }
        for (auto& w : group) w->hand(Turn::done);
    }

    void commitGroup(const Group& group) {
        std::lock_guard lock(writerMu_);
        Status begun = writer_.step("BEGIN IMMEDIATE");
        std::uint64_t announced = 0;
        for (auto& w : group) {
            // A write alone needs no savepoint: its failure rolls the transaction back.
            w->result = !begun.ok()        ? begun.error().wrap("begin transaction")
                        : group.size() > 1 ? writeInSavepoint(*w->work)
                                           : (*w->work)(writer_);
            if (w->result.ok()) announced += writer_.takeAnnounced();
        }
        if (!begun.ok()) return;
        const bool failedAlone = group.size() == 1 && !group.front()->result.ok();
        if (failedAlone) {
            (void)writer_.step("ROLLBACK");
            writer_.dropAnnounced();
            return;
        }
        if (auto committed = writer_.step("COMMIT"); !committed.ok()) {
            (void)writer_.step("ROLLBACK");
            for (auto& w : group)
                if (w->result.ok()) w->result = committed.error().wrap("commit");
            return;
        }
        freed_ += announced;
    }

    Status writeInSavepoint(const std::function<Status(Connection&)>& work) {
        if (auto s = writer_.step("SAVEPOINT one_write"); !s.ok()) return s;
        Status done = work(writer_);
        if (!done.ok()) {
            (void)writer_.step("ROLLBACK TO one_write");
            writer_.dropAnnounced();
        }
        if (auto released = writer_.step("RELEASE one_write"); done.ok() && !released.ok()) return released;
        return done;
    }

    std::mutex queueMu_;
    Group pending_;
    bool committing_ = false;  // a leader is committing or about to
    std::mutex writerMu_;
    SqliteConnection writer_;
    Checkpoints checkpoints_;  // after writer_: stopped before it closes
    std::uint64_t freed_ = 0;  // tasks announced by committed writes of this process
    // Readers never wait for the writer (WAL), nor, up to their number, for each other: a node's
    // token is looked up while an admin listing reads.
    static constexpr int readerCount = 4;
    std::mutex readerMu_;
    std::condition_variable readerFreed_;
    std::vector<std::unique_ptr<SqliteConnection>> idleReaders_;
};

}  // namespace

Result<std::unique_ptr<Database>> openSqliteDatabase(const std::string& path) {
    auto db = std::make_unique<SqliteDatabase>();
    if (auto s = db->open(path); !s.ok()) return s.error();
    return std::unique_ptr<Database>(std::move(db));
}

}  // namespace tessary::devplane
