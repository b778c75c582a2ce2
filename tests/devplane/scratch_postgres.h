// A database of its own on the test PostgreSQL cluster, for one test.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <string>

namespace tessary::devplane::test {

// A database of its own on the test cluster, dropped at the end; its maintenance connections
// go to the cluster's database.
class ScratchPostgresDatabase {
public:
    explicit ScratchPostgresDatabase(std::string clusterUri)
        : cluster_(std::move(clusterUri)), name_("test_" + std::to_string(getpid()) + "_" + std::to_string(created_++)) {
        maintain("CREATE DATABASE " + name_);
    }
    ~ScratchPostgresDatabase() { maintain("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

    std::string uri() const { return cluster_ + (cluster_.find('?') == std::string::npos ? "?" : "&") + "dbname=" + name_; }

    // Ends every session on this database, as a restart of the server would.
    void endSessions() {
        maintain("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name_ + "'");
    }

private:
    void maintain(const std::string& sql) {
        PGconn* conn = PQconnectdb(cluster_.c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        const auto status = PQresultStatus(result);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn);
        PQclear(result);
        PQfinish(conn);
    }

    static inline int created_ = 0;  // per process; the process id tells processes apart
    std::string cluster_;
    std::string name_;
};

}  // namespace tessary::devplane::test
