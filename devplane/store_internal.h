// What the store's files share: the database, the clock and settings, the column encodings,
// and the steps several kinds of message take.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "devplane/database.h"
#include "devplane/store.h"

namespace tessary::devplane {

struct Store::Impl {
    std::unique_ptr<Database> db;
    Clock clock;
    StoreSettings settings;

    std::int64_t nowMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch()).count();
    }

    // Runs work in one write transaction; a failure is returned as "what: <error>".
    Status write(const char* what, const std::function<Status(Connection&)>& work) {
        auto s = db->write(work);
        if (!s.ok()) return s.error().wrap(what);
        return {};
    }

    // Every row sql answers, read from a snapshot.
    template <class T, class Read>
    Result<std::vector<T>> read(const char* what, std::string_view sql, Params params, Read readRow) {
        std::vector<T> out;
        auto s = db->read([&](Connection& c) -> Status {
            auto rows = c.collect<T>(sql, params, readRow);
            if (!rows.ok()) return rows.error();
            out = std::move(*rows);
            return {};
        });
        if (!s.ok()) return s.error().wrap(what);
        return out;
    }
};

namespace store {

// Sequence numbers span the unsigned 64-bit range; database integers are signed. Shifting by
// 2^63 maps one onto the other in order, so ranges and comparisons hold in SQL.
inline std::int64_t toColumn(std::uint64_t sequence) {
    return static_cast<std::int64_t>(sequence ^ (std::uint64_t{1} << 63));
}
inline std::uint64_t fromColumn(std::int64_t value) {
    return static_cast<std::uint64_t>(value) ^ (std::uint64_t{1} << 63);
}

inline std::int64_t milliseconds(std::chrono::seconds s) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
}

std::vector<std::string> decodeList(const std::string& text);
std::string encodeList(const std::vector<std::string>& list);

// The before ($1) and limit ($2) parameters of a listing that reads newest first.
inline Param pageBefore(const std::optional<NewestPage>& page) {
    return page && page->before ? Param::integer(*page->before) : Param::null(Param::Kind::integer);
}
inline Param pageLimit(const std::optional<NewestPage>& page) {
    return Param::integer(page ? page->limit : std::numeric_limits<std::int64_t>::max());
}
// Rows read newest first, in the order asked for: as read for a page, else oldest first.
template <class T>
Result<std::vector<T>> inPageOrder(Result<std::vector<T>> rows, const std::optional<NewestPage>& page) {
    if (rows.ok() && !page) std::reverse(rows->begin(), rows->end());
    return rows;
}

// The schema for the engine; its version is schemaVersion.
inline constexpr int schemaVersion = 3;
std::string schemaFor(Database::Engine engine);

// What every signed message does before it is kept: its sender is held (formerCredentials when
// the node was enrolled again), and its sequence number, if it has one, is claimed
// (duplicateSequence when it was used before).
Result<Outcome> accept(Connection& c, const Store::Impl& impl, const Message& m);

// Accepts and inserts a message with its answer; id is the new row's. A message that came
// before with the same bytes is repeated, with the answer it got then.
Result<Accepted> insertMessage(Connection& c, const Store::Impl& impl, const Message& m, std::int64_t& id);
// Inserts a message its transaction accepted before, as insertMessage does after accepting.
Result<Accepted> insertAccepted(Connection& c, const Message& m, std::int64_t& id);

// Keeps a report (or any message) as insertMessage does, then what it tells: a heartbeat
// becomes its node's latest, a report about a project shows its node is at work on it, a phase
// report moves the project.
Result<Accepted> keepReport(Connection& c, const Store::Impl& impl, const Message& m, std::int64_t& id);

// A message without a sequence number whose signature came before: repeated when the bytes
// are the same, else refused.
Result<Accepted> signatureSeenBefore(Connection& c, const Message& m, Outcome refusal);

// Repeated with the answer kept beside the first of two identical bodies, else refused.
Accepted repeatedOr(Outcome refusal, const std::string& firstBody, const std::string& firstAnswer, const Message& m);

// Gives leases that ended back to the queue, remembering their tokens so a late completion can
// be told apart from a wrong one.
Status requeueExpiredTasks(Connection& c, const Store::Impl& impl);

// Moves the reported project along (the report is already stored).
Status followPhase(Connection& c, const Message& m);
// The node that runs the project was heard from about it (it is not silent).
Status noteProjectActivity(Connection& c, const Store::Impl& impl, const Message& m);

}  // namespace store
}  // namespace tessary::devplane
