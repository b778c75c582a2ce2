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
// The longest start of s of at most maxBytes bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes);

// Error texts built from a peer's answer keep at most this much of it, so a hostile or broken
// peer cannot fill the saved state, the heartbeat or the log.
inline constexpr std::size_t peerTextLimit = 1024;
// The first peerTextLimit bytes of a peer's text, cut at a character boundary; a cut text ends
// with " [cut]".
std::string boundedPeerText(std::string_view text);

}  // namespace tessary

namespace tessary {

// Letters, digits and "-_.~": the bytes that URL escaping leaves as they are.
constexpr bool isUnreservedURLByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
inline constexpr char upperHexDigits[] = "0123456789ABCDEF";

// Escapes s for a URL query component: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX" with upper-case hexadecimal digits.
std::string queryEscape(std::string_view s);

}  // namespace tessary
