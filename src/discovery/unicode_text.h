// Unicode text helpers for term matching in discovery. No locale is consulted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Returned by decodeUTF8 for a byte that starts no valid UTF-8 sequence.
inline constexpr char32_t invalidCodePoint = 0xFFFFFFFF;

// The code point starting at text[i] (i < text.size()), moving i past it; invalidCodePoint for
// a byte that starts no valid sequence, and i then moves by one.
char32_t decodeUTF8(std::string_view text, std::size_t& i);

// Lower-cases or upper-cases UTF-8 text by the simple one-to-one case mappings of the Unicode
// Character Database (a generated table): "ＣＰＵ" becomes "ｃｐｕ", "ß" stays "ß" in upper case.
// Every byte that is not part of valid UTF-8 becomes U+FFFD.
std::string lowerUnicode(std::string_view text);
std::string upperUnicode(std::string_view text);

// The number of code points in text; each byte that is not part of valid UTF-8 counts as one.
std::size_t codePointCount(std::string_view text);

// The words of text separated by runs of white space (ASCII white space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::vector<std::string> splitOnSpace(std::string_view text);

// The words of text (as splitOnSpace finds them) lower-cased (lowerUnicode) and joined by single
// blanks.
std::string lowerWords(std::string_view text);

}  // namespace tessary
