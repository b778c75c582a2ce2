// The control plane's database connection, one interface over two engines: SQLite (one file,
// the embedded default) and PostgreSQL (for fleets, where several serve processes share one
// database). The store writes each statement once, in the SQL both engines speak:
//   - parameters are $1, $2, ... (each may appear more than once);
//   - a new row's identifier comes back through RETURNING, a refused duplicate through
//     ON CONFLICT ... DO NOTHING (no row answered);
//   - rows a write transaction must hold against other processes are read with FOR UPDATE, and
//     a queue's head with FOR UPDATE SKIP LOCKED. SQLite's write transactions hold the whole
//     database already, so its connection drops these two clauses before preparing.
// Integers are 64-bit signed on both engines; text and blobs are byte strings.
//
// Thread safety: a Database may be used from any thread; each call hands its function a
// connection of its own for the call's duration.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessary::devplane {

// A value bound to a statement parameter. Text and blob parameters borrow their bytes: they
// must outlive the statement's run.
class Param {
public:
    enum class Kind { integer, text, blob };

    static Param integer(std::int64_t v) { return Param(Kind::integer, v, {}, false); }
    static Param text(std::string_view v) { return Param(Kind::text, 0, v, false); }
    static Param blob(std::string_view v) { return Param(Kind::blob, 0, v, false); }
    // A NULL of the given type (PostgreSQL infers a parameter's type from its first use).
    static Param null(Kind kind) { return Param(kind, 0, {}, true); }
    static Param optionalText(const std::optional<std::string>& v) { return v ? text(*v) : null(Kind::text); }

    Kind kind() const { return kind_; }
    bool isNull() const { return null_; }
    std::int64_t integerValue() const { return integer_; }
    std::string_view bytes() const { return bytes_; }

private:
    Param(Kind kind, std::int64_t integer, std::string_view bytes, bool null)
        : kind_(kind), integer_(integer), bytes_(bytes), null_(null) {}
    Kind kind_;
    std::int64_t integer_;
    std::string_view bytes_;
    bool null_;
};

using Params = std::initializer_list<Param>;

// One row of an answer, valid only during the callback that receives it.
class Row {
public:
    virtual ~Row() = default;
    virtual bool isNull(int column) const = 0;
    // An integer column (SQLite INTEGER; PostgreSQL smallint, integer, bigint or boolean).
    virtual std::int64_t integerAt(int column) const = 0;
    // A text or blob column's bytes; empty for NULL.
    virtual std::string textAt(int column) const = 0;
};

using OnRow = std::function<void(const Row&)>;

class Connection {
public:
    virtual ~Connection() = default;
    // Runs one statement (sql must be a string literal or otherwise live as long as the
    // connection: statements are prepared once and kept by their text). Calls onRow for every
    // row it answers; returns how many rows it changed, or answered when it changes none.
    virtual Result<std::int64_t> run(std::string_view sql, Params params = {}, const OnRow& onRow = {}) = 0;

    // Runs sql and reads its first row; none when it answers no row.
    template <class T, class Read>
    Result<std::optional<T>> first(std::string_view sql, Params params, Read read) {
        std::optional<T> out;
        auto ran = run(sql, params, [&](const Row& row) {
            if (!out) out = read(row);
        });
        if (!ran.ok()) return ran.error();
        return out;
    }

    // Runs sql and reads every row.
    template <class T, class Read>
    Result<std::vector<T>> collect(std::string_view sql, Params params, Read read) {
        std::vector<T> out;
        auto ran = run(sql, params, [&](const Row& row) { out.push_back(read(row)); });
        if (!ran.ok()) return ran.error();
        return out;
    }

    // Tells every process that waits for work that a task may have become free to lease; takes
    // effect when the current transaction commits.
    virtual Status announceFreedTask() = 0;
};

class Database {
public:
    // target is a libpq connection URI ("postgresql://..." or "postgres://...") or a SQLite file
    // path (a new file gets permissions 0600).
    static Result<std::unique_ptr<Database>> open(const std::string& target);
    static bool isPostgresTarget(std::string_view target);
    // The target as it may be shown and logged: a password in a connection URI (in its user
    // information or a "password" parameter) is replaced by "***".
    static std::string displayTarget(std::string_view target);

    virtual ~Database() = default;

    enum class Engine { sqlite, postgresql };
    virtual Engine engine() const = 0;

    // Brings the schema to version: creates it (sql, statements separated by ';', run once
    // in one transaction) in an empty database, accepts a database at that version, and refuses
    // one made by an older or newer version (the message names both).
    virtual Status prepareSchema(int version, std::string_view sql) = 0;

    // Runs work in one write transaction, committed when work succeeds and rolled back
    // otherwise. When concurrent transactions collide (PostgreSQL: a serialization failure or
    // deadlock), the transaction is rolled back and work runs again, a few times at most, so
    // work must not keep effects outside the database across tries.
    virtual Status write(const std::function<Status(Connection&)>& work) = 0;

    // Runs work outside any write: a reader that never waits for writers (SQLite: its own
    // connection in WAL mode; PostgreSQL: one read-only transaction, so a listing is a
    // consistent snapshot).
    virtual Status read(const std::function<Status(Connection&)>& work) = 0;

    // A number that changes whenever a task may have become free to lease: announced by this
    // process or by any other one using the same database. Cheap enough to read every few
    // milliseconds.
    virtual Result<std::uint64_t> freedTaskVersion() = 0;
};

}  // namespace tessary::devplane
