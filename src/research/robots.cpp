#include "research/robots.h"

#include <string>
#include <vector>

#include "core/text.h"

namespace tessary {
namespace {

// The product token of a User-Agent header or a user-agent value: its leading letters, "_" and "-".
std::string_view productToken(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z') || s[n] == '_' || s[n] == '-'))
        ++n;
    return s.substr(0, n);
}

void appendEscape(std::string& out, unsigned char byte) {
    out += '%';
    out += upperHexDigits[byte >> 4];
    out += upperHexDigits[byte & 0xF];
}

// The byte of the escape "%" hi lo, or -1 when hi and lo are not two hexadecimal digits.
int escapedByte(char hi, char lo) {
    const int h = hexDigit(hi), l = hexDigit(lo);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// The one spelling in which a rule and a target are compared (RFC 9309 section 2.2.2): an
// escape of an unreserved byte becomes that byte, any other escape takes upper-case digits, and
// bytes outside printable ASCII, a "%" that begins no escape, and "*" and "$" (which a rule
// reads as wildcard and end) are escaped.
std::string matchingForm(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const int escaped = c == '%' && i + 2 < s.size() ? escapedByte(s[i + 1], s[i + 2]) : -1;
        if (escaped >= 0) {
            i += 2;
            if (isUnreservedURLByte(static_cast<char>(escaped)))
                out += static_cast<char>(escaped);
            else
                appendEscape(out, static_cast<unsigned char>(escaped));
        } else if (c > 0x20 && c < 0x7F && c != '%' && c != '*' && c != '$') {
            out += static_cast<char>(c);
        } else {
            appendEscape(out, c);
        }
    }
    return out;
}

// A rule's value in matching form: the pieces between its "*"s, and whether a final "$" ties it
// to the end of the target.
struct Pattern {
    std::vector<std::string> pieces;
    bool anchored = false;
    std::size_t length = 0;  // octets of the whole pattern, which rank the rules that match
};

Pattern parsePattern(std::string_view value) {
    Pattern p;
    p.anchored = value.ends_with('$');
    if (p.anchored) value.remove_suffix(1);
    p.length = p.anchored ? 1 : 0;
    for (std::size_t star = value.find('*');; star = value.find('*')) {
        p.pieces.push_back(matchingForm(value.substr(0, star)));
        p.length += p.pieces.back().size();
        if (star == std::string_view::npos) break;
        ++p.length;
        value.remove_prefix(star + 1);
    }
    return p;
}

// The first piece begins the target, and each later piece is taken at its leftmost place after
// the one before, which leaves the most room for the rest; an anchored last piece ends the target.
bool matches(const Pattern& p, std::string_view target) {
    const std::string& first = p.pieces.front();
    if (!target.starts_with(first)) return false;
    if (p.pieces.size() == 1) return !p.anchored || target.size() == first.size();
    std::size_t at = first.size();
    for (std::size_t i = 1; i + 1 < p.pieces.size(); ++i) {
        const std::size_t found = target.find(p.pieces[i], at);
        if (found == std::string_view::npos) return false;
        at = found + p.pieces[i].size();
    }
    const std::string& last = p.pieces.back();
    if (p.anchored) return target.size() - at >= last.size() && target.ends_with(last);
    return target.find(last, at) != std::string_view::npos;
}

// The longest matching rule of one set of groups; allow wins a tie.
struct LongestMatch {
    bool found = false;
    bool allow = true;
    std::size_t length = 0;

    void offer(bool allowRule, std::size_t ruleLength) {
        if (found && ruleLength < length) return;
        allow = (found && ruleLength == length && allow) || allowRule;
        found = true;
        length = ruleLength;
    }
};

// Calls visit with each line of text; a line ends at "\n", "\r" or both.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        visit(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

}  // namespace

bool rfc9309Allows(std::string_view robotsText, std::string_view userAgent, std::string_view target) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (robotsText.starts_with(byteOrderMark)) robotsText.remove_prefix(byteOrderMark.size());
    const std::string_view ours = productToken(userAgent);
    const std::string subject = matchingForm(target);
    bool inAgentLines = false, groupIsOurs = false, groupIsGlobal = false, oursNamed = false;
    LongestMatch forUs, forAll;
    forEachLine(robotsText, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string key = toLowerASCII(trimSpaceView(line.substr(0, colon)));
        const std::string_view value = trimSpaceView(line.substr(colon + 1));
        if (key == "user-agent") {
            if (!inAgentLines) groupIsOurs = groupIsGlobal = false;
            inAgentLines = true;
            const std::string_view token = productToken(value);
            if (value.starts_with('*')) groupIsGlobal = true;
            if (!token.empty() && equalFoldASCII(token, ours)) groupIsOurs = oursNamed = true;
            return;
        }
        if (key != "allow" && key != "disallow") return;
        inAgentLines = false;
        if (value.empty() || !(groupIsOurs || groupIsGlobal)) return;
        const Pattern pattern = parsePattern(value);
        if (!matches(pattern, subject)) return;
        if (groupIsOurs) forUs.offer(key == "allow", pattern.length);
        if (groupIsGlobal) forAll.offer(key == "allow", pattern.length);
    });
    const LongestMatch& decisive = oursNamed ? forUs : forAll;
    return !decisive.found || decisive.allow;
}

}  // namespace tessary
