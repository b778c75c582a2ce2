/*
 * Chooses the database engine from the form of the target string, masks passwords in targets meant
 * for display, and judges whether a stored schema version can be used. Whatever lacks a PostgreSQL
 * URI prefix is treated as a SQLite path.
 */
#include "devplane/database.h"

#include <algorithm>

#include "devplane/database_engines.h"

namespace tessary::devplane {

bool Database::isPostgresTarget(std::string_view target) {
    return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

std::string Database::displayTarget(std::string_view target) {
    if (!isPostgresTarget(target)) return std::string(target);
    std::string shown(target);
    const auto authority = shown.find("://") + 3;
    const auto authorityEnd = std::min(shown.find_first_of("/?", authority), shown.size());
    const auto at = shown.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authority) {
        const auto colon = shown.find(':', authority);
        if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
    }
    for (auto p = shown.find("password=", authorityEnd); p != std::string::npos; p = shown.find("password=", p + 1)) {
        if (shown[p - 1] != '?' && shown[p - 1] != '&') continue;
        const auto valueEnd = std::min(shown.find('&', p), shown.size());
        shown.replace(p + 9, valueEnd - p - 9, "***");
    }
    return shown;
}

Result<std::unique_ptr<Database>> Database::open(const std::string& target) {
    return isPostgresTarget(target) ? openPostgresDatabase(target) : openSqliteDatabase(target);
}

Status checkSchemaVersion(std::int64_t found, int expected) {
    const std::string versions = "schema " + std::to_string(found) + ", this one reads " + std::to_string(expected);
    if (found > expected) return Error("made by a newer version (" + versions + ")");
    // Zero passes both checks, so it is accepted rather than reported as an older version.
    if (found != 0 && found < expected)
        return Error("made by an older version (" + versions + "); move it aside to start a new database");
    return {};
}

}  // namespace tessary::devplane
