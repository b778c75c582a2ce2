#include "core/html_text.h"

#include <re2/re2.h>

#include "core/html_entities.h"
#include "core/text.h"

namespace tessary {
namespace {

// The patterns delimit on ASCII only; reading the page as Latin-1 lets a byte of broken UTF-8
// inside a tag match like any other character.
RE2::Options latin1() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

struct HTMLPatterns {
    RE2 title{R"((?is)<title[^>]*>(.*?)</title>)", latin1()};
    RE2 block{R"((?is)<script[^>]*>.*?</script>|<style[^>]*>.*?</style>|<noscript[^>]*>.*?</noscript>|<svg[^>]*>.*?</svg>)",
              latin1()};
    RE2 tag{R"((?is)<[^>]+>)", latin1()};
};

const HTMLPatterns& patterns() {
    static const HTMLPatterns compiled;
    return compiled;
}

// text with every match of pattern replaced by one blank.
std::string replaceWithBlank(const RE2& pattern, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    re2::StringPiece match;
    while (pos < text.size() &&
           pattern.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &match, 1)) {
        auto start = static_cast<std::size_t>(match.data() - text.data());
        out.append(text, pos, start - pos);
        out += ' ';
        pos = start + match.size();
    }
    out.append(text, pos);
    return out;
}

// The white space of the "\\s" class of RE2: ASCII blank, tab, line feed, form feed and
// carriage return (no vertical tab, nothing beyond ASCII).
bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// text with every run of regex white space replaced by one blank. A byte loop rather than a
// pattern, because text has a run between every two words and a regex search costs a lock and
// a reverse scan per match.
std::string collapseSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!isRegexSpace(text[i])) {
            out += text[i++];
            continue;
        }
        out += ' ';
        while (i < text.size() && isRegexSpace(text[i])) ++i;
    }
    return out;
}

// text with every tag replaced by one blank. A tag begins at a "<", so the pattern is only tried
// anchored there, which spares the search for its start; and when it fails at a "<" not
// followed by ">", no ">" comes later, so no tag can follow either.
std::string replaceTags(const RE2& tag, std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const re2::StringPiece whole(text.data(), text.size());
    std::size_t pos = 0;
    for (std::size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
        re2::StringPiece match;
        if (!tag.Match(whole, open, text.size(), RE2::ANCHOR_START, &match, 1)) {
            if (open + 1 < text.size() && text[open + 1] == '>') continue;
            break;
        }
        out.append(text, pos, open - pos);
        out += ' ';
        pos = open + match.size();
        open = pos - 1;
    }
    out.append(text, pos);
    return out;
}

}  // namespace

HTMLText textFromHTML(std::string_view page) {
    const auto& p = patterns();
    HTMLText result;
    re2::StringPiece title;
    if (RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), p.title, &title))
        result.title = trimSpace(unescapeHTML(std::string_view(title.data(), title.size())));
    std::string text = unescapeHTML(replaceTags(p.tag, replaceWithBlank(p.block, page)));
    result.text = trimSpace(collapseSpace(text));
    return result;
}

std::string stripTags(std::string_view text) { return trimSpace(replaceTags(patterns().tag, text)); }

}  // namespace tessary
