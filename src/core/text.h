// Small text helpers used throughout the agent.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

// Removes leading and trailing white space (ASCII and the Unicode space characters).
std::string trimSpace(std::string_view s);
// The same, as a view into s.
std::string_view trimSpaceView(std::string_view s);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
// Appends the UTF-8 encoding of a code point below 0x110000.
void appendUTF8(std::string& out, char32_t codePoint);

}  // namespace tessary

namespace tessary {

// Escapes s for a URL query component: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX" with upper-case hexadecimal digits.
std::string queryEscape(std::string_view s);

}  // namespace tessary
