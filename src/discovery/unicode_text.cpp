#include "discovery/unicode_text.h"

#include <cstdint>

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

// A range of capitals [first, last] mapped by adding delta. With alternate set, only the
// capitals of the range's parity (every second code point from first) are mapped.
struct CaseRange {
    char32_t first, last;
    std::int32_t delta;
    bool alternate;
};

constexpr CaseRange caseTable[] = {
    {0x0041, 0x005A, 32, false},   {0x00C0, 0x00D6, 32, false},  {0x00D8, 0x00DE, 32, false},
    {0x0100, 0x012E, 1, true},     {0x0130, 0x0130, -199, false},  // İ → i
    {0x0132, 0x0136, 1, true},     {0x0139, 0x0147, 1, true},    {0x014A, 0x0176, 1, true},
    {0x0178, 0x0178, -121, false}, {0x0179, 0x017D, 1, true},
    {0x0181, 0x0181, 210, false},  {0x0182, 0x0184, 1, true},    {0x0186, 0x0186, 206, false},
    {0x0187, 0x0187, 1, false},    {0x018B, 0x018B, 1, false},   {0x0191, 0x0191, 1, false},
    {0x0198, 0x0198, 1, false},    {0x01A0, 0x01A4, 1, true},    {0x01A7, 0x01A7, 1, false},
    {0x01AC, 0x01AC, 1, false},    {0x01AF, 0x01AF, 1, false},   {0x01B3, 0x01B5, 1, true},
    {0x01B8, 0x01B8, 1, false},    {0x01BC, 0x01BC, 1, false},
    {0x01C4, 0x01C4, 2, false},    {0x01C5, 0x01C5, 1, false},   {0x01C7, 0x01C7, 2, false},
    {0x01C8, 0x01C8, 1, false},    {0x01CA, 0x01CA, 2, false},   {0x01CB, 0x01DB, 1, true},
    {0x01DE, 0x01EE, 1, true},     {0x01F1, 0x01F1, 2, false},   {0x01F2, 0x01F4, 1, true},
    {0x01F8, 0x021E, 1, true},     {0x0222, 0x0232, 1, true},    {0x0246, 0x024E, 1, true},
    {0x0370, 0x0372, 1, true},     {0x0376, 0x0376, 1, false},   {0x037F, 0x037F, 116, false},
    {0x0386, 0x0386, 38, false},   {0x0388, 0x038A, 37, false},  {0x038C, 0x038C, 64, false},
    {0x038E, 0x038F, 63, false},   {0x0391, 0x03A1, 32, false},  {0x03A3, 0x03AB, 32, false},
    {0x03D8, 0x03EE, 1, true},     {0x03F7, 0x03F7, 1, false},   {0x03FA, 0x03FA, 1, false},
    {0x0400, 0x040F, 80, false},   {0x0410, 0x042F, 32, false},  {0x0460, 0x0480, 1, true},
    {0x048A, 0x04BE, 1, true},     {0x04C0, 0x04C0, 15, false},  {0x04C1, 0x04CD, 1, true},
    {0x04D0, 0x052E, 1, true},     {0x1E00, 0x1E94, 1, true},    {0x1EA0, 0x1EFE, 1, true},
};

char32_t toLower(char32_t cp) {
    for (const auto& r : caseTable) {
        if (cp < r.first || cp > r.last) continue;
        if (r.alternate && (cp - r.first) % 2 != 0) return cp;
        return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
    }
    return cp;
}

// Appends the lower-case form of a decoded code point; U+FFFD for invalid.
void appendLower(std::string& out, char32_t cp) {
    if (cp < 0x80) {  // the common case, without the table
        out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return;
    }
    appendUTF8(out, cp == invalid ? 0xFFFD : toLower(cp));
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
