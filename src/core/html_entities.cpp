#include "core/html_entities.h"

#include <algorithm>
#include <array>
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

// For each first byte, where the names that begin with it stand in the sorted table, so a lookup
// searches a few dozen names instead of all of them.
struct NameRange {
    std::size_t begin = 0, end = 0;
};
constexpr std::array<NameRange, 256> namesByFirstByte = [] {
    std::array<NameRange, 256> ranges{};
    for (std::size_t i = std::size(namedReferences); i-- > 0;) {
        NameRange& r = ranges[static_cast<unsigned char>(namedReferences[i].name[0])];
        if (r.end == 0) r.end = i + 1;
        r.begin = i;
    }
    return ranges;
}();

const std::string_view* lookup(std::string_view name) {
    if (name.empty()) return nullptr;
    const NameRange range = namesByFirstByte[static_cast<unsigned char>(name[0])];
    const NamedReference* end = namedReferences + range.end;
    auto it = std::lower_bound(namedReferences + range.begin, end, name,
                               [](const NamedReference& r, std::string_view n) { return r.name < n; });
    if (it == end || it->name != name) return nullptr;
    return &it->text;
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
    std::size_t end = 1;
    while (end < s.size() && isAlnum(s[end])) ++end;
    if (end < s.size() && s[end] == ';') ++end;
    if (auto text = lookup(s.substr(1, end - 1))) {
        out += *text;
        return end;
    }
    // A legacy name may stand without its ";" and run straight into the following letters.
    std::size_t longest = std::min(end - 1, longestNameWithoutSemicolon);
    for (std::size_t n = longest; n > 1; --n) {
        if (auto text = lookup(s.substr(1, n))) {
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
