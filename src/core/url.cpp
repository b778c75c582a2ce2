#include "core/url.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/text.h"
#include "platform/idna.h"

namespace tessary {
namespace {

// The generic URL syntax with the usual lenient reading: a scheme is optional, a reference
// without "//" after its scheme is opaque, the path is kept decoded and as written, and written
// back as written whenever that is a valid encoding of it.

enum class Part { host, path, fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool mustEscape(unsigned char c, Part part) {
    if (isAlnum(c)) return false;
    if (part == Part::host && std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos)
        return false;
    switch (c) {
        case '-': case '_': case '.': case '~':
            return false;
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
            if (part == Part::path) return c == '?';
            if (part == Part::fragment) return false;
            break;
        default:
            break;
    }
    if (part == Part::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
    return true;
}

std::string escape(std::string_view s, Part part) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (!mustEscape(c, part)) {
            out += ch;
            continue;
        }
        out += '%';
        out += upperHexDigits[c >> 4];
        out += upperHexDigits[c & 15];
    }
    return out;
}

// Decodes %XX escapes. Fails on a broken escape and, in a host, on a character that cannot
// stand there or an escaped ASCII byte other than "%25".
std::optional<std::string> unescape(std::string_view s, Part part) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            if (part == Part::host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        if (part == Part::host && c < 0x80 && mustEscape(c, part)) return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

// Whether s may stand in a path or a fragment as it is: escapes, sub-delimiters, ":", "@" and
// brackets included.
bool validlyEscaped(std::string_view s, Part part) {
    for (char ch : s) {
        if (std::string_view("!$&'()*+,;=:@[]%").find(ch) != std::string_view::npos) continue;
        if (mustEscape(static_cast<unsigned char>(ch), part)) return false;
    }
    return true;
}

bool validOptionalPort(std::string_view colonPort) {
    if (colonPort.empty()) return true;
    if (colonPort[0] != ':') return false;
    return std::all_of(colonPort.begin() + 1, colonPort.end(), [](char c) { return isDigit(static_cast<unsigned char>(c)); });
}

bool validUserinfo(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isAlnum(static_cast<unsigned char>(c)) ||
               std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
    });
}

// Host canonicalisation: addresses are read the way browsers read them.

// A part of an IPv4 address is this large or larger once it no longer fits 32 bits.
constexpr std::uint64_t ipv4PartOverflow = std::uint64_t(1) << 32;
constexpr std::size_t ipv6Pieces = 8;
using IPv6Address = std::array<std::uint16_t, ipv6Pieces>;

// One part of an IPv4 address: hexadecimal after "0x", octal after a leading "0", otherwise
// decimal; "0x" alone is 0. None when it is not a number in its base.
std::optional<std::uint64_t> ipv4Part(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t base = 10;
    if (s.starts_with("0x")) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int digit = hexDigit(c);
        if (digit < 0 || static_cast<std::uint64_t>(digit) >= base) return std::nullopt;
        value = std::min(value * base + static_cast<std::uint64_t>(digit), ipv4PartOverflow);
    }
    return value;
}

// An IPv4 address of one to four parts, each but the last one byte, the last filling the
// bytes that remain ("127.1" is 127.0.0.1). s is lower case without a trailing dot.
std::optional<std::uint32_t> parseIPv4(std::string_view s) {
    std::vector<std::uint64_t> parts;
    for (std::size_t start = 0;;) {
        auto dot = s.find('.', start);
        auto part = ipv4Part(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!part || parts.size() == 4) return std::nullopt;
        parts.push_back(*part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] > 255) return std::nullopt;
        address |= parts[i] << (8 * (3 - i));
    }
    if (parts.back() >= (std::uint64_t(1) << (8 * (5 - parts.size())))) return std::nullopt;
    return static_cast<std::uint32_t>(address + parts.back());
}

std::string ipv4Text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The dotted IPv4 address that may end an IPv6 literal: four decimal parts of at most 255,
// without leading zeros.
std::optional<std::uint32_t> strictDottedIPv4(std::string_view s) {
    std::uint32_t address = 0;
    int parts = 0;
    for (std::size_t i = 0; i < s.size(); ++parts) {
        if (parts > 0 && s[i++] != '.') return std::nullopt;
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && isDigit(static_cast<unsigned char>(s[i])) && i - start < 3)
            value = value * 10 + static_cast<unsigned>(s[i++] - '0');
        if (i == start || (s[start] == '0' && i - start > 1) || value > 255 || parts == 4) return std::nullopt;
        address = address << 8 | value;
    }
    if (parts != 4) return std::nullopt;
    return address;
}

// An IPv6 literal without brackets: up to eight groups of one to four hexadecimal digits, one
// "::" standing for one or more zero groups, the last two groups possibly a dotted IPv4 address.
std::optional<IPv6Address> parseIPv6(std::string_view s) {
    IPv6Address pieces{};
    std::size_t index = 0, i = 0;
    std::optional<std::size_t> compress;
    if (s.starts_with(':')) {
        if (!s.starts_with("::")) return std::nullopt;
        i = 2;
        compress = ++index;
    }
    while (i < s.size()) {
        if (index == ipv6Pieces) return std::nullopt;
        if (s[i] == ':') {
            if (compress) return std::nullopt;
            ++i;
            compress = ++index;
            continue;
        }
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && i - start < 4 && hexDigit(s[i]) >= 0) value = value * 16 + static_cast<unsigned>(hexDigit(s[i++]));
        if (i < s.size() && s[i] == '.') {
            auto v4 = strictDottedIPv4(s.substr(start));
            if (i == start || index > ipv6Pieces - 2 || !v4) return std::nullopt;
            pieces[index++] = static_cast<std::uint16_t>(*v4 >> 16);
            pieces[index++] = static_cast<std::uint16_t>(*v4 & 0xffff);
            break;
        }
        if (i == start) return std::nullopt;
        if (i < s.size() && (s[i++] != ':' || i == s.size())) return std::nullopt;
        pieces[index++] = static_cast<std::uint16_t>(value);
    }
    if (!compress) {
        if (index != ipv6Pieces) return std::nullopt;
        return pieces;
    }
    // Move the groups after "::" to the end.
    std::rotate(pieces.begin() + static_cast<std::ptrdiff_t>(*compress), pieces.begin() + static_cast<std::ptrdiff_t>(index),
                pieces.end());
    return pieces;
}

// The shortest text of an IPv6 address: groups in lower-case hexadecimal without leading
// zeros, the first longest run of two or more zero groups written "::"; an IPv4-mapped
// address as its IPv4 address.
std::string ipv6Text(const IPv6Address& a) {
    if (std::all_of(a.begin(), a.begin() + 5, [](std::uint16_t p) { return p == 0; }) && a[5] == 0xffff)
        return ipv4Text(static_cast<std::uint32_t>(a[6]) << 16 | a[7]);
    std::size_t runStart = ipv6Pieces, runLength = 1;
    for (std::size_t i = 0; i < ipv6Pieces;) {
        std::size_t j = i;
        while (j < ipv6Pieces && a[j] == 0) ++j;
        if (j - i > runLength) {
            runStart = i;
            runLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (std::size_t i = 0; i < ipv6Pieces; ++i) {
        if (i == runStart) {
            out += "::";
            i += runLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        static constexpr char lowerHex[] = "0123456789abcdef";
        bool digits = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (a[i] >> shift) & 15;
            if (digit == 0 && !digits && shift > 0) continue;
            digits = true;
            out += lowerHex[digit];
        }
    }
    return out;
}

}  // namespace

std::string canonicalHost(std::string_view hostname) {
    std::string host = toLowerASCII(hostname);
    // A name with non-ASCII letters is compared in the form the HTTP client connects to, where
    // "127。0。0。1" is 127.0.0.1 and a circled letter a plain one.
    if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        if (auto ascii = asciiHostName(host)) host = toLowerASCII(*ascii);
    std::string_view literal = host;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    if (auto v6 = parseIPv6(literal)) return ipv6Text(*v6);
    if (literal.size() != host.size()) return host;  // brackets around something that is no address
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (auto v4 = parseIPv4(host)) return ipv4Text(*v4);
    return host;
}

std::optional<URL> parseURL(std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    URL u;
    std::string_view rest = text;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        u.rawFragment = rest.substr(hash + 1);
        auto decoded = unescape(u.rawFragment, Part::fragment);
        if (!decoded) return std::nullopt;
        u.fragment = *decoded;
        rest = rest.substr(0, hash);
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        auto c = static_cast<unsigned char>(rest[i]);
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return std::nullopt;  // no scheme before the colon
            u.scheme = toLowerASCII(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        u.hasQuery = true;
        u.rawQuery = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }

    if (!rest.empty() && rest[0] != '/' && !u.scheme.empty()) {
        u.opaque = rest;
        return u;
    }
    if (u.scheme.empty()) {
        auto segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos) return std::nullopt;
    }
    if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        std::string_view host = authority;
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            if (!validUserinfo(userinfo) || !unescape(userinfo, Part::path)) return std::nullopt;
            u.hasUserinfo = true;
            u.userinfo = userinfo;
            host = authority.substr(at + 1);
        }
        if (!host.empty() && host[0] == '[') {
            auto close = host.rfind(']');
            if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return std::nullopt;
        } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
            if (!validOptionalPort(host.substr(colon))) return std::nullopt;
        }
        auto decodedHost = unescape(host, Part::host);
        if (!decodedHost) return std::nullopt;
        u.host = *decodedHost;
    } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
        u.omitHost = true;
    }
    auto path = unescape(rest, Part::path);
    if (!path) return std::nullopt;
    u.path = *path;
    u.rawPath = rest;
    return u;
}

bool isValidPathEncoding(std::string_view rawPath) {
    return validlyEscaped(rawPath, Part::path) && unescape(rawPath, Part::path).has_value();
}


std::string URL::hostname() const {
    std::string_view h = host;
    if (!h.empty() && h[0] == '[') {
        auto close = h.rfind(']');
        if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    }
    if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
    return std::string(h);
}

std::string URL::escapedPath() const {
    if (!rawPath.empty() && validlyEscaped(rawPath, Part::path) && unescape(rawPath, Part::path) == path) return rawPath;
    return escape(path, Part::path);
}

std::string URL::text() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!opaque.empty()) {
        out += opaque;
    } else {
        const bool authority =
            (!scheme.empty() || !host.empty() || hasUserinfo) && !(omitHost && host.empty() && !hasUserinfo);
        if (authority) {
            if (!host.empty() || !path.empty() || hasUserinfo) out += "//";
            if (hasUserinfo) out += userinfo + "@";
            out += escape(host, Part::host);
        }
        std::string escaped = escapedPath();
        if (!authority && escaped.starts_with("//")) {
            // Read back, "//" would begin an authority and make the path's first segment a host.
            out += "%2F";
            escaped.erase(0, 1);
        }
        if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += '/';
        if (out.empty()) {
            // A first segment holding ":" would read as a scheme.
            auto slash = escaped.find('/');
            if (escaped.substr(0, slash).find(':') != std::string::npos) out += "./";
        }
        out += escaped;
    }
    if (hasQuery && !rawQuery.empty()) out += "?" + rawQuery;
    if (!fragment.empty()) {
        out += '#';
        out += validlyEscaped(rawFragment, Part::fragment) && unescape(rawFragment, Part::fragment) == fragment
                   ? rawFragment
                   : escape(fragment, Part::fragment);
    }
    return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<QueryPair> parseQuery(std::string_view rawQuery) {
    std::vector<QueryPair> pairs;
    forEachQueryPiece(rawQuery, [&](std::string_view piece) {
        auto eq = piece.find('=');
        if (piece.substr(0, eq).find(';') != std::string_view::npos) return true;
        auto name = queryUnescape(piece.substr(0, eq));
        auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        if (name && value) pairs.emplace_back(std::move(*name), std::move(*value));
        return true;
    });
    return pairs;
}

std::string encodeQuery(const std::vector<QueryPair>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += queryEscape(name);
        out += '=';
        out += queryEscape(value);
    }
    return out;
}

}  // namespace tessary
