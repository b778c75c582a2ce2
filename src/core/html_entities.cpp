#include "core/html_entities.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>

#include "core/text.h"

namespace tessary {
namespace {

struct NamedReference {
    std::string_view name;  // with its ";" where it has one
    std::string_view text;
};

constexpr NamedReference namedReferences[] = {
#include "core/html_entity_table.inc"
};

// The longest legacy name that may stand without ";" ("AElig", "frac34", …).
constexpr std::size_t longestNameWithoutSemicolon = 6;

// What the numeric references 0x80 to 0x9F stand for (windows-1252).
constexpr char32_t windows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The longest name, with its ";".
constexpr std::size_t longestName =
    std::ranges::max(namedReferences, {}, [](const NamedReference& r) { return r.name.size(); }).name.size();

// A name's hash is built one byte at a time, so a reference is hashed while it is read, each of
// its starts on the way.
constexpr std::uint32_t hashStep(std::uint32_t hash, char c) {
    return std::rotl(hash, 5) ^ static_cast<unsigned char>(c);
}

constexpr std::uint32_t nameHash(std::string_view name) {
    std::uint32_t hash = 0;
    for (char c : name) hash = hashStep(hash, c);
    return hash;
}

// The names by hash, open addressing with linear probing: each slot holds a name's index in the
// table plus one, or 0 when empty. Three times as many slots as names keep the probes few.
constexpr int nameSlotBits = 13;
constexpr std::size_t nameSlotCount = std::size_t{1} << nameSlotBits;
static_assert(nameSlotCount >= 3 * std::size(namedReferences));

constexpr std::size_t firstSlot(std::uint32_t hash) { return (hash * 0x9E3779B1u) >> (32 - nameSlotBits); }
constexpr std::size_t nextSlot(std::size_t slot) { return (slot + 1) & (nameSlotCount - 1); }

constexpr std::array<std::uint16_t, nameSlotCount> nameSlots = [] {
    std::array<std::uint16_t, nameSlotCount> slots{};
    for (std::size_t i = 0; i < std::size(namedReferences); ++i) {
        std::size_t slot = firstSlot(nameHash(namedReferences[i].name));
        while (slots[slot] != 0) slot = nextSlot(slot);
        slots[slot] = static_cast<std::uint16_t>(i + 1);
    }
    return slots;
}();

// The replacement text of name, whose hash is given, or null.
const std::string_view* lookup(std::string_view name, std::uint32_t hash) {
    for (std::size_t slot = firstSlot(hash); nameSlots[slot] != 0; slot = nextSlot(slot)) {
        const NamedReference& r = namedReferences[nameSlots[slot] - 1];
        // Names are short: comparing them here is quicker than a call to memcmp.
        if (r.name.size() == name.size() && std::equal(name.begin(), name.end(), r.name.begin(), r.name.end(),
                                                       [](char a, char b) { return a == b; }))
            return &r.text;
    }
    return nullptr;
}

int digitValue(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decodes the numeric reference at s (which starts with "&#"); returns the characters used, or
// 0 when no digit follows.
std::size_t numericReference(std::string_view s, std::string& out) {
    std::size_t i = 2;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    std::size_t digitsFrom = i;
    std::uint32_t value = 0;
    for (int d; i < s.size() && (d = digitValue(s[i], hex)) >= 0; ++i)
        value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
    if (i == digitsFrom) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t c = value;
    if (c >= 0x80 && c <= 0x9F) c = windows1252[c - 0x80];
    else if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    appendUTF8(out, c);
    return i;
}

// Decodes the named reference at s (which starts with "&"); returns the characters used, or 0.
std::size_t namedReference(std::string_view s, std::string& out) {
    // Letters and digits beyond the longest name cannot belong to one.
    const std::size_t nameEnd = std::min(s.size(), longestName + 1);
    std::array<std::uint32_t, longestNameWithoutSemicolon + 1> startHashes{};  // [n]: of the first n bytes
    std::uint32_t hash = 0;
    std::size_t end = 1;
    for (; end < nameEnd && isAlnum(s[end]); ++end) {
        hash = hashStep(hash, s[end]);
        if (end < startHashes.size()) startHashes[end] = hash;
    }
    if (end == 1) return 0;
    if (end < s.size() && s[end] == ';') hash = hashStep(hash, s[end++]);
    if (auto text = lookup(s.substr(1, end - 1), hash)) {
        out += *text;
        return end;
    }
    // A legacy name may stand without its ";" and run straight into the following letters. The
    // whole name has been tried, with its ";" if it has one.
    for (std::size_t n = std::min(end - 2, longestNameWithoutSemicolon); n > 1; --n) {
        if (auto text = lookup(s.substr(1, n), startHashes[n])) {
            out += *text;
            return n + 1;
        }
    }
    return 0;
}

}  // namespace

std::size_t decodeCharacterReference(std::string_view text, std::string& out) {
    return text.size() > 1 && text[1] == '#' ? numericReference(text, out) : namedReference(text, out);
}

std::string unescapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) amp = text.size();
        out.append(text.substr(i, amp - i));
        if (amp == text.size()) break;
        std::size_t used = decodeCharacterReference(text.substr(amp), out);
        if (used == 0) {
            out += '&';
            used = 1;
        }
        i = amp + used;
    }
    return out;
}

}  // namespace tessary
