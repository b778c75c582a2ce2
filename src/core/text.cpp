/*
 * Trims, folds, cuts and escapes text byte by byte, independently of the locale. Trimming
 * recognises UTF-8 space characters by their encoded bytes, while case folding touches ASCII
 * letters only. Text from peers is shortened through utf8Prefix, so that a cut does not split a
 * well-formed character.
 */
#include "core/text.h"

#include <algorithm>

#include "json/record.h"

namespace tessary {
namespace {

// Length of the white-space character that ends s, or 0.
std::size_t trailingSpace(std::string_view s) {
    if (s.empty()) return 0;
    char c = s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::string_view multiByte[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (auto space : multiByte)
        if (s.ends_with(space)) return space.size();
    // U+2000 to U+200A share their first two bytes, so a range test on the third replaces eleven
    // table entries.
    if (s.size() >= 3 && s.substr(s.size() - 3, 2) == "\xE2\x80" && static_cast<unsigned char>(s.back()) >= 0x80 && static_cast<unsigned char>(s.back()) <= 0x8A)
        return 3;  // U+2000 to U+200A
    return 0;
}

std::size_t leadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    char c = s.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Reuses trailingSpace on the first two, then three bytes. The result must equal n: for "a b"
    // the two-byte start "a " ends in a space of length 1, which is not a leading one.
    for (std::size_t n : {2u, 3u})
        if (s.size() >= n && trailingSpace(s.substr(0, n)) == n) return n;
    return 0;
}

}  // namespace

std::string_view trimSpaceView(std::string_view s) {
    while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
    while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
    return s;
}

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

// Bytes outside A to Z, those of multi-byte characters included, stay as they are, so the length
// never changes.
std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

std::string toUpperASCII(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) { return json::equalsIgnoringCase(a, b); }

// The lead byte gives the length and each further byte carries six bits: U+20AC becomes E2 82 AC.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    std::size_t cut = maxBytes;
    // s[cut] is the first byte dropped; while it is a continuation byte, the cut lies inside a
    // character and moves back. "aé" cut at 2 bytes gives "a". Three steps suffice for a four-byte
    // sequence and bound the loss on invalid input.
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
    return s.substr(0, cut);
}

// The mark comes on top of the limit, so the result can reach 1030 bytes.
std::string boundedPeerText(std::string_view text) {
    if (text.size() <= peerTextLimit) return std::string(text);
    return std::string(utf8Prefix(text, peerTextLimit)) + " [cut]";
}

}  // namespace tessary

namespace tessary {

std::string queryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (isUnreservedURLByte(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            // Unsigned, because a negative char would give a negative index into the digits below.
            // The two bytes of "é" become "%C3%A9".
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += upperHexDigits[b >> 4];
            out += upperHexDigits[b & 15];
        }
    }
    return out;
}

}  // namespace tessary
