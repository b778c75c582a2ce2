// Decoding of HTML character references in text, as the HTML standard defines them for text
// content: the named references of HTML5 (the legacy ones also without their ";"), decimal and
// hexadecimal numeric references with the standard's replacements.
#pragma once

#include <string>
#include <string_view>

namespace tessary {

// "&amp;" → "&", "&eacute" → "é", "&#x41;" → "A", "&#150;" → "–" (windows-1252), "&#0;" and
// surrogates or values above U+10FFFF → U+FFFD. Anything that is not a reference stays as it is.
std::string unescapeHTML(std::string_view text);

}  // namespace tessary
