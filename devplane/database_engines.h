// The engines behind Database::open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "devplane/database.h"

namespace tessary::devplane {

Result<std::unique_ptr<Database>> openSqliteDatabase(const std::string& path);
Result<std::unique_ptr<Database>> openPostgresDatabase(const std::string& uri);

// Whether a database whose schema is at version found (0: none yet) can be used by this build,
// which reads version expected; the refusal names both.
Status checkSchemaVersion(std::int64_t found, int expected);

}  // namespace tessary::devplane
