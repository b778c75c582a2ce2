#include "discovery/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.h"

namespace tessary {
namespace {

constexpr char32_t invalid = invalidCodePoint;

// Decodes the multi-byte sequence starting at text[i], advancing i; invalid on a byte that
// starts no valid sequence (i then moves by one).
char32_t decodeSequence(std::string_view text, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    int len = 0;
    char32_t cp = 0, min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1Fu; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0Fu; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07u; min = 0x10000; }
    else { ++i; return invalid; }
    if (i + static_cast<std::size_t>(len) > text.size()) { ++i; return invalid; }
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) { ++i; return invalid; }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return invalid; }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Decodes the code point at text[i], advancing i; invalid as for decodeSequence. ASCII is
// decoded here, so the common case costs no call.
inline char32_t decode(std::string_view text, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 >= 0x80) return decodeSequence(text, i);
    ++i;
    return b0;
}

// A range of code points [first, last] mapped by adding delta. With alternate set, only every
// second code point from first is mapped.
struct CaseRange {
    char32_t first, last;
    std::int32_t delta;
    bool alternate;
};

#include "discovery/unicode_case_table.inc"

template <std::size_t N>
char32_t mapCase(const CaseRange (&table)[N], char32_t cp) {
    auto after = std::upper_bound(std::begin(table), std::end(table), cp,
                                  [](char32_t c, const CaseRange& r) { return c < r.first; });
    if (after == std::begin(table)) return cp;
    const CaseRange& r = *(after - 1);
    if (cp > r.last || (r.alternate && (cp - r.first) % 2 != 0)) return cp;
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
}

// Appends the lower-case form of a decoded code point; U+FFFD for invalid.
void appendLower(std::string& out, char32_t cp) {
    if (cp < 0x80) {  // the common case, without the table
        out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return;
    }
    appendUTF8(out, cp == invalid ? 0xFFFD : mapCase(lowerCaseRanges, cp));
}

bool isSpace(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

char32_t decodeUTF8(std::string_view text, std::size_t& i) { return decode(text, i); }

std::string lowerUnicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) appendLower(out, decode(text, i));
    return out;
}

std::string upperUnicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = decode(text, i);
        if (cp < 0x80) out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
        else appendUTF8(out, cp == invalid ? 0xFFFD : mapCase(upperCaseRanges, cp));
    }
    return out;
}

std::size_t codePointCount(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) decode(text, i);
    return n;
}

std::vector<std::string> splitOnSpace(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t cp = decode(text, i);
        bool space = cp != invalid && isSpace(cp);
        if (space && inWord) {
            words.emplace_back(text.substr(start, at - start));
            inWord = false;
        } else if (!space && !inWord) {
            start = at;
            inWord = true;
        }
    }
    if (inWord) words.emplace_back(text.substr(start));
    return words;
}

std::string lowerWords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blankDue = false;  // white space follows the words written so far
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = decode(text, i);
        if (cp != invalid && isSpace(cp)) {
            blankDue = !out.empty();
            continue;
        }
        if (blankDue) out += ' ';
        blankDue = false;
        appendLower(out, cp);
    }
    return out;
}

}  // namespace tessary
