// The engines behind Database::open.
#pragma once

#include <memory>
#include <string>

#include "devplane/database.h"

namespace tessary::devplane {

Result<std::unique_ptr<Database>> openSqliteDatabase(const std::string& path);
Result<std::unique_ptr<Database>> openPostgresDatabase(const std::string& uri);

}  // namespace tessary::devplane
