#include "devplane/database.h"

#include "devplane/database_engines.h"

namespace tessary::devplane {

bool Database::isPostgresTarget(std::string_view target) {
    return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

Result<std::unique_ptr<Database>> Database::open(const std::string& target) {
    return isPostgresTarget(target) ? openPostgresDatabase(target) : openSqliteDatabase(target);
}

Status checkSchemaVersion(std::int64_t found, int expected) {
    const std::string versions = "schema " + std::to_string(found) + ", this one reads " + std::to_string(expected);
    if (found > expected) return Error("made by a newer version (" + versions + ")");
    if (found != 0 && found < expected)
        return Error("made by an older version (" + versions + "); move it aside to start a new database");
    return {};
}

}  // namespace tessary::devplane
