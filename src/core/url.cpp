#include "core/url.h"

#include <algorithm>

#include "core/text.h"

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

}  // namespace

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
