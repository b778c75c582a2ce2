// Low-level JSON writing shared by the record encoder and the canonical form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessary::json {

// Appends s as a JSON string: quote and backslash escaped, \b \f \n \r \t, other bytes below
// 0x20 as \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and every
// byte that is not part of valid UTF-8 as \ufffd; everything else as raw UTF-8.
void appendString(std::string& out, std::string_view s);

void appendInteger(std::string& out, std::int64_t v);
void appendInteger(std::string& out, std::uint64_t v);
// The shortest text that reads back to the same value, plain between 1e-6 and 1e21 and in
// exponent form ("1e+21", "1.5e-7") outside; "-0" for negative zero. NaN and infinities fail.
Status appendDouble(std::string& out, double v);
Status appendFloat(std::string& out, float v);

// Layout of written JSON: compact, or indented by two blanks per level.
struct Layout {
    bool indented = false;
    int depth = 0;
    void newline(std::string& out) const {
        if (!indented) return;
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
    const char* colon() const { return indented ? ": " : ":"; }
};

// Writes a generic value with members in their stored order.
void appendValue(std::string& out, const Value& v, Layout layout = {});
std::string write(const Value& v);
std::string writeIndented(const Value& v);

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);
// Whether every byte of s is part of a valid UTF-8 sequence (toValidUtf8 would change nothing).
bool isValidUtf8(std::string_view s);

}  // namespace tessary::json
