// Reading the process environment. Lookups go through Environment so tests can supply their
// own variables without touching the process's.
#pragma once

#include <functional>
#include <string>

namespace tessary {

// The value of a variable, or empty when it is unset.
using Environment = std::function<std::string(const std::string& name)>;

Environment processEnvironment();

}  // namespace tessary
