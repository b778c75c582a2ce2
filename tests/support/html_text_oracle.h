// The text extraction written directly with the regular expressions it is defined by, for the
// tests to compare the linear extraction with. Each block search may rescan the rest of the page,
// so only small pages belong here. Link with RE2.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "core/html_entities.h"
#include "core/html_text.h"
#include "core/text.h"

namespace tessary::oracle {

inline RE2::Options latin1() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

struct Patterns {
    RE2 title{R"((?is)<title[^>]*>(.*?)</title>)", latin1()};
    RE2 block{R"((?is)<script[^>]*>.*?</script>|<style[^>]*>.*?</style>|<noscript[^>]*>.*?</noscript>|<svg[^>]*>.*?</svg>)",
              latin1()};
    RE2 tag{R"((?is)<[^>]+>)", latin1()};
    RE2 space{R"(\s+)", latin1()};
};

inline const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// text with every match of pattern, leftmost first, replaced by one blank.
inline std::string replaceWithBlank(const RE2& pattern, std::string_view text) {
    std::string out(text);
    RE2::GlobalReplace(&out, pattern, " ");
    return out;
}

inline HTMLText textFromHTML(std::string_view page) {
    const Patterns& p = patterns();
    HTMLText result;
    re2::StringPiece title;
    if (RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), p.title, &title))
        result.title = trimSpace(unescapeHTML(std::string_view(title.data(), title.size())));
    std::string text = unescapeHTML(replaceWithBlank(p.tag, replaceWithBlank(p.block, page)));
    result.text = trimSpace(replaceWithBlank(p.space, text));
    return result;
}

inline std::string stripTags(std::string_view text) { return trimSpace(replaceWithBlank(patterns().tag, text)); }

}  // namespace tessary::oracle
