// Plain text from HTML: the page title, the visible text and tag stripping. The patterns are
// compiled once, on first use, and only read afterwards, so every function here is thread safe.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

struct HTMLText {
    std::string title;  // the first title element's content, references decoded, trimmed; may be empty
    std::string text;   // scripts, styles, noscript and svg blocks and every tag removed, references
                        // decoded, white-space runs collapsed to one blank, trimmed
};

// Reads any bytes: invalid UTF-8 and unclosed tags are taken as they stand. Character
// references are decoded after the tags are removed, so an escaped tag stays in the text.
HTMLText textFromHTML(std::string_view page);

// text with every tag ("<", one or more characters other than ">", ">", across lines) replaced
// by one blank, then trimmed. Character references are not decoded; inner white space stays.
std::string stripTags(std::string_view text);

}  // namespace tessary
