// The PostgreSQL engine: a bounded pool of libpq connections that run the transactions, and one
// more connection that listens for freed-task announcements from every process on the database.
#include <libpq-fe.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devplane/database_engines.h"

namespace tessary::devplane {

namespace {

// Pooled connections per process at most; a transaction beyond them waits for one to come back.
constexpr std::size_t maxPooledConnections = 16;
// Runs of a transaction's work when it collides with others, the first included.
constexpr int maxTries = 5;
// The longest pause (milliseconds) before the second run; it doubles for each run after that.
constexpr int firstPauseMaxMs = 4;
// How long a listener that failed to connect waits before it tries again.
constexpr std::chrono::seconds listenerReconnectPause{1};

constexpr const char* listenForFreedTasks = "LISTEN tessary_freed_tasks";
constexpr const char* announceFreedTaskSQL = "NOTIFY tessary_freed_tasks";
constexpr const char* beginWrite = "BEGIN";
constexpr const char* beginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// Serialises the first starts of several processes on one empty database (any fixed number).
constexpr std::int64_t schemaLockKey = 0x74657373617279;  // "tessary"

// Type identifiers from PostgreSQL's catalogue (pg_type.h); they never change.
constexpr Oid boolOid = 16, byteaOid = 17, int8Oid = 20, int2Oid = 21, int4Oid = 23, textOid = 25;

struct FinishConnection {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnectionHandle = std::unique_ptr<PGconn, FinishConnection>;
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultHandle = std::unique_ptr<PGresult, ClearResult>;

// libpq's messages on one line: line breaks and the indentation after them become one blank.
std::string oneLine(std::string_view text) {
    std::string out;
    bool pendingBlank = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank && c != ' ') out += ' ';
        pendingBlank = false;
        out += c;
    }
    return out;
}

// The password a connection URI holds as libpq reads it (empty when it holds none); none when
// libpq cannot read the URI.
std::optional<std::string> passwordOf(const std::string& uri) {
    char* message = nullptr;  // may quote the password: never shown
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
    PQfreemem(message);
    if (!options) return std::nullopt;
    std::string password;
    for (auto* option = options; option->keyword; ++option) {
        if (option->val && std::string_view(option->keyword) == "password") password = option->val;
    }
    PQconninfoFree(options);
    return password;
}

// Opens connections to one target; its password is taken out of libpq's messages. (The store
// names the target, as Database::displayTarget shows it.)
class Connector {
public:
    explicit Connector(std::string uri)
        : uri_(std::move(uri)), password_(passwordOf(uri_)) {}

    // A connection with text exchanged as UTF-8 unchanged and the server's notices dropped (they
    // would go to stderr); the URI's own settings win over the connect timeout.
    Result<ConnectionHandle> connect() const {
        if (!password_) return Error("not a valid connection URI");
        const char* keywords[] = {"connect_timeout", "dbname", "fallback_application_name", "client_encoding", nullptr};
        const char* values[] = {"10", uri_.c_str(), "tessary-devplane", "UTF8", nullptr};
        ConnectionHandle conn(PQconnectdbParams(keywords, values, 1));
        if (PQstatus(conn.get()) != CONNECTION_OK) {
            return Error("connect: " + withoutPassword(oneLine(PQerrorMessage(conn.get()))));
        }
        PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
        return conn;
    }

private:
    std::string withoutPassword(std::string message) const {
        if (password_->empty()) return message;
        for (auto at = message.find(*password_); at != std::string::npos; at = message.find(*password_, at + 3)) {
            message.replace(at, password_->size(), "***");
        }
        return message;
    }

    std::string uri_;
    std::optional<std::string> password_;  // none: libpq cannot read the URI
};

template <class T>
T fromBigEndian(const char* bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
    return static_cast<T>(v);
}

// One row of a result in binary format.
class PostgresRow final : public Row {
public:
    PostgresRow(const PGresult* result, int row) : result_(result), row_(row) {}

    bool isNull(int column) const override { return PQgetisnull(result_, row_, column) != 0; }

    // 0 for NULL and for columns of other types.
    std::int64_t integerAt(int column) const override {
        if (isNull(column)) return 0;
        const char* bytes = PQgetvalue(result_, row_, column);
        switch (PQftype(result_, column)) {
            case boolOid: return bytes[0] != 0;
            case int2Oid: return fromBigEndian<std::int16_t>(bytes);
            case int4Oid: return fromBigEndian<std::int32_t>(bytes);
            case int8Oid: return fromBigEndian<std::int64_t>(bytes);
            default: return 0;
        }
    }

    // The binary forms of text, varchar and bytea are their bytes.
    std::string textAt(int column) const override {
        return std::string(PQgetvalue(result_, row_, column), PQgetlength(result_, row_, column));
    }

private:
    const PGresult* result_;
    int row_;
};

Oid typeOf(Param::Kind kind) {
    switch (kind) {
        case Param::Kind::integer: return int8Oid;
        case Param::Kind::text: return textOid;
        case Param::Kind::blob: return byteaOid;
    }
    return textOid;
}

// Parameters in binary format: integers as 8 big-endian bytes, text and blobs as they are.
class BinaryParams {
public:
    explicit BinaryParams(Params params) {
        integers_.reserve(params.size());  // values_ points into it
        for (const Param& param : params) {
            formats_.push_back(1);
            if (param.isNull()) {
                values_.push_back(nullptr);
                lengths_.push_back(0);
            } else if (param.kind() == Param::Kind::integer) {
                auto& bytes = integers_.emplace_back();
                const auto v = static_cast<std::uint64_t>(param.integerValue());
                for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(v >> (56 - 8 * i));
                values_.push_back(bytes.data());
                lengths_.push_back(static_cast<int>(bytes.size()));
            } else {
                // An empty view may have no data; libpq reads a null value as SQL NULL.
                values_.push_back(param.bytes().empty() ? "" : param.bytes().data());
                lengths_.push_back(static_cast<int>(param.bytes().size()));
            }
        }
    }

    int count() const { return static_cast<int>(values_.size()); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    std::vector<std::array<char, 8>> integers_;
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

// Rows changed by a command, else rows answered.
std::int64_t changedOrAnswered(const PGresult* result) {
    const char* changed = PQcmdTuples(const_cast<PGresult*>(result));
    return *changed ? std::strtoll(changed, nullptr, 10) : PQntuples(result);
}

struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One server connection with its prepared statements. It remembers the first failure of the
// current transaction: after a failed statement PostgreSQL refuses everything but a rollback,
// whatever the work did with the error.
class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(ConnectionHandle conn) : conn_(std::move(conn)) {}

    Result<std::int64_t> run(std::string_view sql, Params params = {}, const OnRow& onRow = {}) override {
        auto name = statementFor(sql, params);
        if (!name.ok()) return name.error();
        const BinaryParams binary(params);
        ResultHandle result(PQexecPrepared(conn_.get(), (*name)->c_str(), binary.count(), binary.values(),
                                           binary.lengths(), binary.formats(), 1));
        if (auto s = check(result.get()); !s.ok()) return s.error();
        if (onRow) {
            for (int row = 0; row < PQntuples(result.get()); ++row) onRow(PostgresRow(result.get(), row));
        }
        return changedOrAnswered(result.get());
    }

    Status announceFreedTask() override { return execute(announceFreedTaskSQL); }

    // Runs sql, one or more statements without parameters, by the simple protocol.
    Status execute(const std::string& sql) {
        ResultHandle result(PQexec(conn_.get(), sql.c_str()));
        return check(result.get());
    }

    // Starts a transaction with the given BEGIN statement.
    Status begin(const char* sql) {
        failure_.reset();
        return execute(sql);
    }

    const std::optional<Error>& failure() const { return failure_; }
    // Whether the transaction failed because it collided with another (serialization failure or
    // deadlock), so that running it again may succeed.
    bool collided() const { return failedState_ == "40001" || failedState_ == "40P01"; }
    bool lost() const { return PQstatus(conn_.get()) == CONNECTION_BAD; }
    // Whether the connection may serve another transaction.
    bool reusable() const { return !lost() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE; }

private:
    // The name of sql's prepared statement, preparing it at its first use on this connection.
    Result<const std::string*> statementFor(std::string_view sql, Params params) {
        if (auto found = statements_.find(sql); found != statements_.end()) return &found->second;
        std::vector<Oid> types;
        for (const Param& param : params) types.push_back(typeOf(param.kind()));
        std::string name = "s" + std::to_string(statements_.size() + 1);
        ResultHandle result(PQprepare(conn_.get(), name.c_str(), std::string(sql).c_str(),
                                      static_cast<int>(types.size()), types.data()));
        if (auto s = check(result.get()); !s.ok()) return s.error();
        return &statements_.emplace(std::string(sql), std::move(name)).first->second;
    }

    Status check(const PGresult* result) {
        const auto status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
        return fail(result);
    }

    // The server's message (its primary text), else libpq's own; remembered as the
    // transaction's failure when it is the first.
    Error fail(const PGresult* result) {
        const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        Error error(primary ? primary : oneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_.get())));
        if (!failure_) {
            failure_ = error;
            failedState_ = state ? state : "";
        }
        return error;
    }

    ConnectionHandle conn_;
    std::unordered_map<std::string, std::string, TransparentHash, std::equal_to<>> statements_;
    std::optional<Error> failure_;
    std::string failedState_;
};

// Connections to one target, opened on demand up to maxPooledConnections and kept for reuse
// while they are healthy.
class Pool {
public:
    explicit Pool(const Connector& connector) : connector_(connector) {}

    struct GiveBack {
        Pool* pool;
        void operator()(PostgresConnection* conn) const { pool->giveBack(conn); }
    };
    // A connection that goes back to the pool when the lease ends.
    using Lease = std::unique_ptr<PostgresConnection, GiveBack>;

    // An idle connection, else a new one; waits while every connection is in use.
    Result<Lease> take() {
        std::unique_lock lock(mu_);
        returned_.wait(lock, [&] { return !idle_.empty() || open_ < maxPooledConnections; });
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(conn.release(), GiveBack{this});
        }
        ++open_;
        lock.unlock();
        auto conn = connector_.connect();
        if (!conn.ok()) {
            forget();
            return conn.error();
        }
        return Lease(new PostgresConnection(std::move(*conn)), GiveBack{this});
    }

private:
    // Keeps a healthy connection for reuse; closes one that was lost or is left in a transaction.
    void giveBack(PostgresConnection* returned) {
        std::unique_ptr<PostgresConnection> conn(returned);
        if (!conn->reusable()) return forget();
        {
            std::lock_guard lock(mu_);
            idle_.push_back(std::move(conn));
        }
        returned_.notify_one();
    }

    void forget() {
        {
            std::lock_guard lock(mu_);
            --open_;
        }
        returned_.notify_one();
    }

    const Connector& connector_;
    std::mutex mu_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<PostgresConnection>> idle_;
    std::size_t open_ = 0;  // idle and leased
};

// Counts freed-task announcements on a connection of its own that listens for them. A lost
// connection is opened again (after a failed attempt, not before listenerReconnectPause) and
// counts as one more announcement, since announcements made meanwhile were missed.
class FreedTaskListener {
public:
    explicit FreedTaskListener(const Connector& connector) : connector_(connector) {}

    // Reads what arrived without waiting for more.
    Result<std::uint64_t> version() {
        std::lock_guard lock(mu_);
        if (conn_ && (!PQconsumeInput(conn_.get()) || PQstatus(conn_.get()) == CONNECTION_BAD)) conn_.reset();
        if (!conn_) {
            const auto now = std::chrono::steady_clock::now();
            if (now < nextConnect_) return announcements_;
            if (auto s = listen(); !s.ok()) {
                nextConnect_ = now + listenerReconnectPause;
                return s.error();
            }
            ++announcements_;
        }
        while (PGnotify* notification = PQnotifies(conn_.get())) {
            ++announcements_;
            PQfreemem(notification);
        }
        return announcements_;
    }

private:
    Status listen() {
        auto conn = connector_.connect();
        if (!conn.ok()) return conn.error().wrap("listen for freed tasks");
        ResultHandle result(PQexec(conn->get(), listenForFreedTasks));
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
            return Error("listen for freed tasks: " + oneLine(PQresultErrorMessage(result.get())));
        }
        conn_ = std::move(*conn);
        return {};
    }

    const Connector& connector_;
    std::mutex mu_;
    ConnectionHandle conn_;
    std::uint64_t announcements_ = 0;
    std::chrono::steady_clock::time_point nextConnect_{};
};

// A random pause before run number tries + 1 of colliding work, so that the colliders part.
void pauseBeforeRetry(int tries) {
    thread_local std::minstd_rand random{std::random_device{}()};
    std::uniform_int_distribution<int> milliseconds(1, firstPauseMaxMs << (tries - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds(random)));
}

class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(std::string uri) : connector_(std::move(uri)), pool_(connector_), listener_(connector_) {}

    Engine engine() const override { return Engine::postgresql; }

    Status prepareSchema(int version, std::string_view sql) override {
        return transaction(beginWrite, [&](PostgresConnection& conn) { return bringSchema(conn, version, sql); });
    }

    Status write(const std::function<Status(Connection&)>& work) override {
        return transaction(beginWrite, [&](PostgresConnection& conn) { return work(conn); });
    }

    Status read(const std::function<Status(Connection&)>& work) override {
        return transaction(beginRead, [&](PostgresConnection& conn) { return work(conn); });
    }

    Result<std::uint64_t> freedTaskVersion() override { return listener_.version(); }

private:
    using Work = std::function<Status(PostgresConnection&)>;
    struct Try {
        Status status;
        bool collided = false;
    };

    // Runs work in a transaction, again after a collision (maxTries runs at most).
    Status transaction(const char* begin, const Work& work) {
        for (int tries = 1;; ++tries) {
            auto tried = tryOnce(begin, work);
            if (!tried.collided || tries == maxTries) return tried.status;
            pauseBeforeRetry(tries);
        }
    }

    Try tryOnce(const char* begin, const Work& work) {
        auto conn = startTransaction(begin);
        if (!conn.ok()) return {conn.error()};
        Status outcome = work(**conn);
        if (outcome.ok() && (*conn)->failure()) outcome = *(*conn)->failure();
        if (outcome.ok()) {
            outcome = (*conn)->execute("COMMIT");
            if (outcome.ok()) return {};
            outcome = outcome.error().wrap("commit");
        }
        (void)(*conn)->execute("ROLLBACK");
        return {outcome, (*conn)->collided()};
    }

    // A pooled connection in a new transaction. A connection the server closed while it was
    // idle (a restart) fails its BEGIN and is replaced.
    Result<Pool::Lease> startTransaction(const char* begin) {
        for (std::size_t replaced = 0;; ++replaced) {
            auto conn = pool_.take();
            if (!conn.ok()) return conn.error();
            auto began = (*conn)->begin(begin);
            if (began.ok()) return conn;
            if (!(*conn)->lost() || replaced == maxPooledConnections) return began.error().wrap("begin transaction");
        }
    }

    // Under a lock held to the end of the transaction, so that of two processes starting at once
    // on an empty database one creates the schema and the other finds it.
    static Status bringSchema(PostgresConnection& conn, int version, std::string_view sql) {
        if (auto s = conn.run("SELECT pg_advisory_xact_lock($1)", {Param::integer(schemaLockKey)}); !s.ok()) {
            return s.error().wrap("lock schema");
        }
        if (auto s = conn.execute("CREATE TABLE IF NOT EXISTS schema_version (version bigint NOT NULL)"); !s.ok()) {
            return s.error().wrap("create schema_version");
        }
        auto found = conn.first<std::int64_t>("SELECT version FROM schema_version", {},
                                              [](const Row& row) { return row.integerAt(0); });
        if (!found.ok()) return found.error().wrap("read schema version");
        if (auto s = checkSchemaVersion(found->value_or(0), version); !s.ok()) return s;
        if (*found) return {};
        if (auto s = conn.execute(std::string(sql)); !s.ok()) return s.error().wrap("create tables");
        if (auto s = conn.run("INSERT INTO schema_version (version) VALUES ($1)", {Param::integer(version)}); !s.ok()) {
            return s.error().wrap("record schema version");
        }
        return {};
    }

    Connector connector_;
    Pool pool_;
    FreedTaskListener listener_;
};

}  // namespace

Result<std::unique_ptr<Database>> openPostgresDatabase(const std::string& uri) {
    auto db = std::make_unique<PostgresDatabase>(uri);
    // The listener connects now: an unreachable target fails here, and no announcement made
    // after the open is missed.
    if (auto v = db->freedTaskVersion(); !v.ok()) return v.error();
    return std::unique_ptr<Database>(std::move(db));
}

}  // namespace tessary::devplane
