// The database interface on each engine: values of every kind, RETURNING and ON CONFLICT,
// transactions and snapshots, schema versions, freed-task announcements between processes and
// a queue drained by concurrent writers, SQLite's log copied into its file as writes go on.
// SQLite runs on a file in a temporary directory,
// PostgreSQL on the cluster the test fixture starts ($TESSARY_TEST_POSTGRES); each test gets a
// database of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devplane/database.h"
#include "devplane/database_engines.h"
#include "devplane/scratch_postgres.h"
#include "devplane/store.h"
#include "support/temp_dir.h"

namespace tessary::devplane {

inline const char* nameOf(Database::Engine engine) {
    return engine == Database::Engine::postgresql ? "PostgreSQL" : "SQLite";
}
// How GoogleTest prints an engine (found beside Database by argument-dependent lookup).
inline void PrintTo(Database::Engine engine, std::ostream* out) { *out << nameOf(engine); }

namespace test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Engine = Database::Engine;

constexpr const char* clusterVariable = "TESSARY_TEST_POSTGRES";

std::string engineName(const ::testing::TestParamInfo<Engine>& info) { return nameOf(info.param); }

// One engine's empty database, with db open on it; open() opens it again, as another process.
class DatabaseTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (postgres()) {
            const char* cluster = std::getenv(clusterVariable);
            if (!cluster) GTEST_SKIP() << clusterVariable << " names no PostgreSQL cluster (ctest starts one)";
            scratch_ = std::make_unique<ScratchPostgresDatabase>(cluster);
        }
        db = open();
    }

    std::unique_ptr<Database> open() {
        auto opened = postgres() ? openPostgresDatabase(scratch_->uri()) : openSqliteDatabase(dir_.str("test.db"));
        EXPECT_TRUE(opened.ok()) << opened.error().message();
        return opened.ok() ? std::move(*opened) : nullptr;
    }

    bool postgres() const { return GetParam() == Engine::postgresql; }
    std::string idColumn() const {
        return postgres() ? "id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "id INTEGER PRIMARY KEY";
    }
    std::string blobType() const { return postgres() ? "bytea" : "BLOB"; }

    void write(const std::string& sql, Params params = {}) {
        auto s = db->write([&](Connection& c) -> Status {
            if (auto ran = c.run(sql, params); !ran.ok()) return ran.error();
            return {};
        });
        ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message();
    }

    // The rows of from (a table, perhaps with a WHERE clause) that on reads.
    std::int64_t count(Database& on, const std::string& from) {
        std::int64_t n = -1;
        auto s = on.read([&](Connection& c) -> Status {
            auto found = c.first<std::int64_t>("SELECT count(*) FROM " + from, {}, [](const Row& r) { return r.integerAt(0); });
            if (!found.ok()) return found.error();
            n = found->value_or(-1);
            return {};
        });
        EXPECT_TRUE(s.ok()) << s.error().message();
        return n;
    }

    tessary::test::TempDir dir_;
    std::unique_ptr<ScratchPostgresDatabase> scratch_;
    std::unique_ptr<Database> db;
};

// Reads on's version until it differs from before; false when it does not within 10 seconds.
bool versionChanges(Database& on, std::uint64_t before) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        auto now = on.freedTaskVersion();
        if (now.ok() && *now != before) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_P(DatabaseTest, ValuesOfEveryKindRoundTrip) {
    write("CREATE TABLE kinds (k bigint, i bigint, s text, b " + blobType() + ")");
    struct Case {
        const char* name;
        Param integer, text, blob;
    };
    const std::string binary("\0\xff\xfe\x80 \x00z", 7);
    const Case cases[] = {
        {"smallest", Param::integer(INT64_MIN), Param::text("h\xc3\xa9llo"), Param::blob(binary)},
        {"largest", Param::integer(INT64_MAX), Param::text(""), Param::blob("")},
        {"around zero", Param::integer(-1), Param::text("line\nbreak"), Param::blob(std::string_view("\0", 1))},
        {"nulls", Param::null(Param::Kind::integer), Param::null(Param::Kind::text), Param::null(Param::Kind::blob)},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        write("INSERT INTO kinds (k, i, s, b) VALUES ($1, $2, $3, $4)",
              {Param::integer(static_cast<std::int64_t>(k)), c.integer, c.text, c.blob});
    }
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        auto s = db->read([&](Connection& conn) -> Status {
            auto answered = conn.run("SELECT i, s, b FROM kinds WHERE k = $1", {Param::integer(static_cast<std::int64_t>(k))},
                                     [&](const Row& row) {
                                         const Param* expected[] = {&c.integer, &c.text, &c.blob};
                                         for (int column = 0; column < 3; ++column) {
                                             const Param& want = *expected[column];
                                             EXPECT_EQ(row.isNull(column), want.isNull()) << c.name << " column " << column;
                                             if (want.isNull()) continue;
                                             if (column == 0) {
                                                 EXPECT_EQ(row.integerAt(column), want.integerValue()) << c.name;
                                             } else {
                                                 EXPECT_EQ(row.textAt(column), want.bytes()) << c.name << " column " << column;
                                             }
                                         }
                                     });
            if (!answered.ok()) return answered.error();
            EXPECT_EQ(*answered, 1) << c.name;
            return {};
        });
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    }
}

TEST_P(DatabaseTest, IntegerColumnsOfEveryWidthAndTruthValuesReadAsIntegers) {
    write("CREATE TABLE widths (a smallint, b integer, c boolean, d boolean)");
    write("INSERT INTO widths VALUES ($1, $2, TRUE, FALSE)", {Param::integer(-32768), Param::integer(INT32_MIN)});
    auto s = db->read([&](Connection& c) -> Status {
        auto row = c.first<std::vector<std::int64_t>>("SELECT a, b, c, d FROM widths", {}, [](const Row& r) {
            return std::vector<std::int64_t>{r.integerAt(0), r.integerAt(1), r.integerAt(2), r.integerAt(3)};
        });
        if (!row.ok()) return row.error();
        EXPECT_THAT(row->value_or(std::vector<std::int64_t>{}), ::testing::ElementsAre(-32768, INT32_MIN, 1, 0));
        return {};
    });
    ASSERT_TRUE(s.ok()) << s.error().message();
}

TEST_P(DatabaseTest, ReturningGivesNewIdsAndARefusedDuplicateAnswersNoRow) {
    write("CREATE TABLE items (" + idColumn() + ", name text NOT NULL UNIQUE, copy text NOT NULL, seen bigint NOT NULL DEFAULT 0)");
    auto insert = [&](const char* name) {
        std::vector<std::int64_t> ids;
        std::int64_t ran = -1;
        auto s = db->write([&](Connection& c) -> Status {
            // A parameter may appear more than once.
            auto r = c.run("INSERT INTO items (name, copy) VALUES ($1, $1) ON CONFLICT (name) DO NOTHING RETURNING id",
                           {Param::text(name)}, [&](const Row& row) { ids.push_back(row.integerAt(0)); });
            if (!r.ok()) return r.error();
            ran = *r;
            return {};
        });
        EXPECT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(ran, static_cast<std::int64_t>(ids.size())) << name;
        return ids;
    };
    auto first = insert("a");
    auto second = insert("b");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0], second[0]);
    EXPECT_TRUE(insert("a").empty()) << "a duplicate answers no row";

    auto s = db->write([&](Connection& c) -> Status {
        auto changed = c.run("UPDATE items SET seen = seen + 1 WHERE name <> $1", {Param::text("nobody")});
        EXPECT_TRUE(changed.ok() && *changed == 2) << "rows changed";
        auto unchanged = c.run("UPDATE items SET seen = 0 WHERE name = $1", {Param::text("nobody")});
        EXPECT_TRUE(unchanged.ok() && *unchanged == 0) << "no row changed";
        auto answered = c.run("SELECT name, copy FROM items ORDER BY id", {}, [](const Row& row) {
            EXPECT_EQ(row.textAt(0), row.textAt(1));
        });
        EXPECT_TRUE(answered.ok() && *answered == 2) << "rows answered";
        return {};
    });
    ASSERT_TRUE(s.ok()) << s.error().message();
}

TEST_P(DatabaseTest, AFailedWriteLeavesNothing) {
    write("CREATE TABLE names (name text PRIMARY KEY)");
    write("INSERT INTO names VALUES ($1)", {Param::text("kept")});
    struct Case {
        const char* name;
        std::function<Status(Connection&)> fail;
        bool onlyPostgres = false;
    };
    const Case cases[] = {
        {"the work fails", [](Connection&) { return Status(Error("work failed")); }},
        {"a statement has a syntax error", [](Connection& c) -> Status {
             if (auto r = c.run("INSERT INTO names VALUES ($1", {Param::text("x")}); !r.ok()) return r.error();
             return {};
         }},
        // After a failed statement PostgreSQL refuses everything but a rollback, whatever the
        // work makes of the failure (SQLite commits the rest of such work).
        {"a statement fails and the work goes on", [](Connection& c) -> Status {
             EXPECT_FALSE(c.run("INSERT INTO names VALUES ($1)", {Param::text("kept")}).ok());
             return {};
         }, true},
    };
    for (const Case& c : cases) {
        if (c.onlyPostgres && !postgres()) continue;
        auto s = db->write([&](Connection& conn) -> Status {
            if (auto r = conn.run("INSERT INTO names VALUES ($1)", {Param::text("lost")}); !r.ok()) return r.error();
            return c.fail(conn);
        });
        EXPECT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(count(*db, "names"), 1) << c.name;
    }
    write("INSERT INTO names VALUES ($1)", {Param::text("after")});
    EXPECT_EQ(count(*db, "names"), 2) << "the connections serve on after failures";
}

TEST_P(DatabaseTest, SchemaIsCreatedOnceAndOtherVersionsAreRefused) {
    constexpr const char* schema = "CREATE TABLE first_table (a bigint); CREATE TABLE second_table (b text)";
    // Two processes starting at once on an empty database.
    auto other = open();
    ASSERT_TRUE(other);
    Status prepared[2];
    std::thread racing([&] { prepared[1] = other->prepareSchema(2, schema); });
    prepared[0] = db->prepareSchema(2, schema);
    racing.join();
    for (const Status& s : prepared) ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(db->prepareSchema(2, schema).ok()) << "the same version again";
    EXPECT_EQ(count(*db, "second_table"), 0);

    auto newer = db->prepareSchema(1, schema);
    ASSERT_FALSE(newer.ok());
    EXPECT_THAT(newer.error().message(), HasSubstr("made by a newer version (schema 2, this one reads 1)"));
    auto older = db->prepareSchema(3, schema);
    ASSERT_FALSE(older.ok());
    EXPECT_THAT(older.error().message(), HasSubstr("made by an older version (schema 2, this one reads 3)"));
}

TEST_P(DatabaseTest, AReadIsOneSnapshotOfCommittedData) {
    write("CREATE TABLE rows_seen (n bigint)");
    write("INSERT INTO rows_seen VALUES (1)");
    auto s = db->read([&](Connection& c) -> Status {
        auto before = c.collect<std::int64_t>("SELECT n FROM rows_seen", {}, [](const Row& r) { return r.integerAt(0); });
        if (!before.ok()) return before.error();
        EXPECT_EQ(before->size(), 1u) << "committed data is seen";
        std::thread([&] { write("INSERT INTO rows_seen VALUES (2)"); }).join();
        auto after = c.collect<std::int64_t>("SELECT n FROM rows_seen", {}, [](const Row& r) { return r.integerAt(0); });
        if (!after.ok()) return after.error();
        EXPECT_EQ(after->size(), 1u) << "a write committed during the read is not";
        return {};
    });
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(count(*db, "rows_seen"), 2);
}

TEST_P(DatabaseTest, AFreedTaskWakesEveryProcess) {
    write("CREATE TABLE leases (status text)");
    write("INSERT INTO leases VALUES ('LEASED')");
    auto other = open();
    ASSERT_TRUE(other);
    auto otherBefore = other->freedTaskVersion();
    auto ownBefore = db->freedTaskVersion();
    ASSERT_TRUE(otherBefore.ok() && ownBefore.ok());
    auto s = db->write([&](Connection& c) -> Status {
        if (auto r = c.run("UPDATE leases SET status = 'QUEUED'"); !r.ok()) return r.error();
        return c.announceFreedTask();
    });
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(versionChanges(*other, *otherBefore)) << "another process";
    EXPECT_TRUE(versionChanges(*db, *ownBefore)) << "the announcing process";
}

TEST_P(DatabaseTest, ConcurrentWritersTakeEveryQueuedRowOnce) {
    constexpr int rows = 200;
    constexpr int threads = 8;
    write("CREATE TABLE queue (" + idColumn() + ", takes bigint NOT NULL DEFAULT 0, taker bigint)");
    for (int i = 0; i < rows; ++i) write("INSERT INTO queue (takes) VALUES (0)");
    auto other = open();
    ASSERT_TRUE(other);
    std::mutex mu;
    std::map<std::int64_t, int> takenBy;
    auto drain = [&](Database& on, int taker) {
        for (bool empty = false; !empty;) {
            std::optional<std::int64_t> taken;
            auto s = on.write([&](Connection& c) -> Status {
                taken.reset();
                auto head = c.first<std::int64_t>(
                    "SELECT id FROM queue WHERE taker IS NULL ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED", {},
                    [](const Row& r) { return r.integerAt(0); });
                if (!head.ok()) return head.error();
                if (!*head) return {};
                auto r = c.run("UPDATE queue SET taker = $1, takes = takes + 1 WHERE id = $2",
                               {Param::integer(taker), Param::integer(**head)});
                if (!r.ok()) return r.error();
                taken = *head;
                return {};
            });
            ASSERT_TRUE(s.ok()) << s.error().message();
            empty = !taken;
            if (taken) {
                std::lock_guard lock(mu);
                ++takenBy[*taken];
            }
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(drain, std::ref(t % 2 ? *other : *db), t);
    for (auto& w : workers) w.join();
    EXPECT_EQ(takenBy.size(), static_cast<std::size_t>(rows));
    for (const auto& [id, times] : takenBy) EXPECT_EQ(times, 1) << "row " << id;
    EXPECT_EQ(count(*db, "queue WHERE takes <> 1"), 0);
}

// SQLite's log (the -wal file) is copied into the database file beside the writes, not only once
// it is full, and stays bounded however much is written.
TEST_P(DatabaseTest, TheLogIsCopiedIntoTheDatabaseFileAsWritesGoOn) {
    if (postgres()) GTEST_SKIP() << "SQLite's log";
    write("CREATE TABLE rows (" + idColumn() + ", bytes " + blobType() + " NOT NULL)");
    const std::string bytes(100 << 10, 'b');  // 25 pages
    const std::string file = dir_.str("test.db");
    auto size = [](const std::string& path) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(path, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    auto writeRows = [&](int n) {
        for (int i = 0; i < n; ++i) write("INSERT INTO rows (bytes) VALUES ($1)", {Param::blob(bytes)});
    };

    writeRows(80);  // 8 MB: 2,000 pages in the log, copied in batches of 1,000
    const auto copied = 40 * bytes.size();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (size(file) < copied && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(size(file), copied) << "rows reach the database file";

    writeRows(800);  // 80 MB more
    EXPECT_LT(size(file + "-wal"), std::uintmax_t{40} << 20) << "the log starts over";
    EXPECT_EQ(count(*db, "rows"), 880);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTest, ::testing::Values(Engine::sqlite, Engine::postgresql), engineName);

// What only PostgreSQL has: collisions run again, lost connections, URIs with passwords.
class PostgresTest : public DatabaseTest {};

TEST_P(PostgresTest, CollidingWorkRunsAgainAndOtherFailuresDoNot) {
    write("CREATE TABLE runs (n bigint)");
    auto failingTries = [&](const char* sqlstate, int failures) {
        const std::string raise = std::string("DO $$ BEGIN RAISE EXCEPTION 'collided' USING ERRCODE = '") + sqlstate + "'; END $$";
        int tries = 0;
        auto s = db->write([&](Connection& c) -> Status {
            if (auto r = c.run("INSERT INTO runs VALUES ($1)", {Param::integer(++tries)}); !r.ok()) return r.error();
            if (tries > failures) return {};
            if (auto r = c.run(raise); !r.ok()) return r.error().wrap("try " + std::to_string(tries));
            return {};
        });
        return std::make_pair(s, tries);
    };
    auto [serialization, serializationTries] = failingTries("40001", 1);
    EXPECT_TRUE(serialization.ok()) << serialization.error().message();
    EXPECT_EQ(serializationTries, 2);
    auto [deadlock, deadlockTries] = failingTries("40P01", 2);
    EXPECT_TRUE(deadlock.ok()) << deadlock.error().message();
    EXPECT_EQ(deadlockTries, 3);
    EXPECT_EQ(count(*db, "runs"), 2) << "only the runs that succeeded left rows";

    auto [endless, endlessTries] = failingTries("40001", 1000);
    EXPECT_FALSE(endless.ok());
    EXPECT_GT(endlessTries, 1);
    EXPECT_LT(endlessTries, 10) << "a few tries at most";
    auto [other, otherTries] = failingTries("23505", 1);
    EXPECT_FALSE(other.ok());
    EXPECT_THAT(other.error().message(), HasSubstr("try 1: collided"));
    EXPECT_EQ(otherTries, 1);
}

TEST_P(PostgresTest, LostConnectionsAreReplacedAndTheListenerWakesAfterIt) {
    write("CREATE TABLE survivors (n bigint)");
    auto before = db->freedTaskVersion();
    ASSERT_TRUE(before.ok());
    scratch_->endSessions();
    EXPECT_TRUE(versionChanges(*db, *before)) << "announcements may have been missed meanwhile";
    write("INSERT INTO survivors VALUES (1)");
    EXPECT_EQ(count(*db, "survivors"), 1);

    auto other = open();
    ASSERT_TRUE(other);
    auto reconnected = db->freedTaskVersion();
    ASSERT_TRUE(reconnected.ok());
    ASSERT_TRUE(other->write([](Connection& c) { return c.announceFreedTask(); }).ok());
    EXPECT_TRUE(versionChanges(*db, *reconnected)) << "the new listener hears other processes";
}

TEST(PostgresDatabaseTest, ErrorsNameTheTargetWithoutItsPassword) {
    struct Case {
        const char* uri;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://tessary:s3cret@/nowhere?host=/nonexistent-dir", "postgresql://tessary:***@/nowhere?host=/nonexistent-dir"},
        {"postgresql:///nowhere?host=/nonexistent-dir&password=s3cret", "postgresql:///nowhere?host=/nonexistent-dir&password=***"},
        {"postgresql://tessary:%zzs3cret@/nowhere", "postgresql://tessary:***@/nowhere"},
    };
    for (const Case& c : cases) {
        auto opened = Store::open(c.uri);
        ASSERT_FALSE(opened.ok()) << c.uri;
        EXPECT_THAT(opened.error().message(), HasSubstr("open database " + std::string(c.shown) + ": ")) << c.uri;
        EXPECT_THAT(opened.error().message(), Not(HasSubstr("s3cret"))) << c.uri;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, PostgresTest, ::testing::Values(Engine::postgresql), engineName);

}  // namespace
}  // namespace test
}  // namespace tessary::devplane
