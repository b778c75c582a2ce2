// Plain text from HTML: the page title, the visible text and tag stripping. Every function here
// takes time linear in its input, whatever the input, and is thread safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/context.h"

namespace tessary {

struct HTMLText {
    std::string title;  // the first title element's content, references decoded, trimmed; may be empty
    std::string text;   // scripts, styles, noscript and svg blocks and every tag removed, references
                        // decoded, white-space runs collapsed to one blank, trimmed
};

// The results are those of these patterns (case-insensitive, "." matching any byte, "*?" as
// short as possible, alternatives tried from left to right, the leftmost match first):
//   title: <title[^>]*>(.*?)</title>, the first match's group
//   block: <script[^>]*>.*?</script>|<style[^>]*>.*?</style>|<noscript[^>]*>.*?</noscript>|<svg[^>]*>.*?</svg>
//   tag:   <[^>]+>
// the text being the page with every block, then every tag of what remains, replaced by one
// blank. Reads any bytes: invalid UTF-8 and unclosed tags are taken as they stand. Character
// references are decoded after the tags are removed, so an escaped tag stays in the text.
// Fails with ctx's error when ctx ends during the extraction of a long page.
Result<HTMLText> textFromHTML(const Context& ctx, std::string_view page);

// text with every tag (the tag pattern above) replaced by one blank, then trimmed. Character
// references are not decoded; inner white space stays.
std::string stripTags(std::string_view text);

}  // namespace tessary
