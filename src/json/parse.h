// Reading JSON text into the generic value.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessary::json {

inline constexpr std::size_t maxDepth = 10000;

// Parses the first JSON value of text; anything after it is ignored. Numbers keep their
// literal text; invalid UTF-8 in strings and lone surrogate escapes become U+FFFD. Nesting
// deeper than maxDepth is an error, never a crash.
Result<Value> parse(std::string_view text);

// As parse, but the whole text must be that one value: only JSON white space (blank, tab, line
// feed, carriage return) may stand around it, so "0123", "1.2.3" and "7-8" are errors.
Result<Value> parseWhole(std::string_view text);

}  // namespace tessary::json
