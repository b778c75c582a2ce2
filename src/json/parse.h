// Reading JSON text into the generic value.
#pragma once

#include <cstddef>
#include <initializer_list>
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

// Whether s is exactly one number literal by the JSON grammar ("-0", "1.50", "1E3"; not "01",
// "+1", ".5" or " 1").
bool isNumberLiteral(std::string_view s);

// A parse whose chosen lists were cut while reading.
struct KeptFirst {
    Value value;
    std::size_t dropped = 0;  // entries left out, over every list cut
};

// As parse, but every list that path leads to keeps only its first keep entries. Path names
// object members from the top value down, each matched as record reading matches keys (exactly
// or ignoring ASCII letter case, every matching member); an empty path names the top value.
// Later entries are still checked for syntax and nesting but never built, so an answer of
// millions of entries costs no more memory than the kept ones. Same result and errors as parse
// followed by cutting those lists.
Result<KeptFirst> parseKeepingFirst(std::string_view text, std::initializer_list<std::string_view> path,
                                    std::size_t keep);

}  // namespace tessary::json
