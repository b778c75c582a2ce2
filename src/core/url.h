// URLs: one lenient parser for the generic URL syntax, shared by everything that reads a URL
// from configuration, a project or a search answer.
//
// Reading: a scheme is optional (lower-cased when present); a reference whose scheme is not
// followed by "/" is opaque; the host (port included) is kept decoded, the path decoded and as
// written, the query and the fragment also as written. Control characters, broken %-escapes, a
// port that is not all digits and characters that cannot stand in a host make the text
// unparsable.
// Writing: the path is written as it was read whenever that text is a valid encoding of the
// decoded path, so "/a%2Fb", "/a/b" and "/%7Euser/" each stay what they are; otherwise it is
// escaped again. A path is never written so that it reads back as an authority.
// All functions are pure and thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary {

struct URL {
    std::string scheme;      // lower case; empty in a relative reference
    std::string opaque;      // what follows "scheme:" when no "/" does
    bool omitHost = false;   // "scheme:/path": no authority at all
    bool hasUserinfo = false;
    std::string userinfo;    // as written, without the "@"
    std::string host;        // decoded, port included
    std::string path;        // decoded
    std::string rawPath;     // as written; used for writing while it is a valid encoding of path
    bool hasQuery = false;   // a "?" was present, even with nothing after it
    std::string rawQuery;    // as written, without the "?"
    std::string rawFragment; // as written, without the "#"
    std::string fragment;    // decoded

    // The host without its port (and without the brackets of an IPv6 literal).
    std::string hostname() const;
    // The path for writing: rawPath when it is a valid encoding of path, else path escaped.
    std::string escapedPath() const;
    // The whole URL written back: scheme, authority, escaped path, query (when hasQuery and not
    // empty) and fragment (when not empty). When no authority is written, a path that begins
    // with "//" has its first "/" written "%2F", so the text never reads back with a host.
    std::string text() const;
};

// Whether a path as written may be written back unchanged: every byte may stand in a path as it
// is, and every "%" begins an escape of two hexadecimal digits.
bool isValidPathEncoding(std::string_view rawPath);

// None when text is not a URL by the rules above.
std::optional<URL> parseURL(std::string_view text);

// The one form in which every spelling of a host compares equal, for decisions about hosts:
// letters lower-cased; an IPv4 address in dotted decimal whatever its spelling (decimal, octal
// after "0", hexadecimal after "0x", fewer than four parts: "127.1", "0x7f000001" and
// "2130706433" all give "127.0.0.1", the way browsers read them); an IPv6 literal, with or
// without brackets, in its shortest form ("0:0::01" gives "::1"), and an IPv4-mapped one as its
// IPv4 address; trailing dots of a name or an IPv4 address removed. hostname is a host without
// its port. Applying it twice gives what applying it once did.
std::string canonicalHost(std::string_view hostname);

// One name/value pair of a query string, decoded.
using QueryPair = std::pair<std::string, std::string>;

// Calls visit with each non-empty piece of a raw query between "&"s, in order, until visit
// returns false; returns whether every piece was visited.
template <class Visit>
bool forEachQueryPiece(std::string_view rawQuery, Visit visit) {
    while (!rawQuery.empty()) {
        auto amp = rawQuery.find('&');
        std::string_view piece = rawQuery.substr(0, amp);
        rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
        if (!piece.empty() && !visit(piece)) return false;
    }
    return true;
}

// Decodes a form component: "+" is a blank, %XX a byte. None on a broken escape.
std::optional<std::string> queryUnescape(std::string_view s);

// Splits a raw query on "&", each pair on its first "=", and decodes both halves as form
// components. Pairs that do not decode, and pairs whose name holds ";", are dropped; empty
// pieces between two "&" are skipped. Order is kept.
std::vector<QueryPair> parseQuery(std::string_view rawQuery);

// The pairs as "name=value" joined with "&", both halves escaped as form components
// (queryEscape of core/text.h), in the order given.
std::string encodeQuery(const std::vector<QueryPair>& pairs);

}  // namespace tessary
