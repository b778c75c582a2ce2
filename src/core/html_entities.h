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

// Decodes the one reference at the start of text (which begins with "&") and appends it to out;
// returns the bytes it used, or 0 (and appends nothing) when no reference begins there. A
// reference is read from letters, digits, "#" and ";" only, so a text may be decoded piece by
// piece where each piece ends just before some other byte.
std::size_t decodeCharacterReference(std::string_view text, std::string& out);

}  // namespace tessary
