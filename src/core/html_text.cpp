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
    RE2 whitespace{R"(\s+)", latin1()};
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

}  // namespace

HTMLText textFromHTML(std::string_view page) {
    const auto& p = patterns();
    HTMLText result;
    re2::StringPiece title;
    if (RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), p.title, &title))
        result.title = trimSpace(unescapeHTML(std::string_view(title.data(), title.size())));
    std::string text = unescapeHTML(replaceWithBlank(p.tag, replaceWithBlank(p.block, page)));
    result.text = trimSpace(replaceWithBlank(p.whitespace, text));
    return result;
}

std::string stripTags(std::string_view text) { return trimSpace(replaceWithBlank(patterns().tag, text)); }

}  // namespace tessary
