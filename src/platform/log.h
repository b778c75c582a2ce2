// The process log: standard error, one line per message, each prefixed with the local date
// and time ("2026/12/14 17:46:54 "). Thread safe; lines never interleave.
#pragma once

#include <string_view>

namespace tessary {

void logLine(std::string_view message);

}  // namespace tessary
