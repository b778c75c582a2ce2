#include "core/html_entities.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(UnescapeHTML, NamedAndNumericReferences) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"fish &amp; chips", "fish & chips"},
        {"&lt;b&gt;", "<b>"},
        {"caf&eacute;", "caf\xC3\xA9"},
        {"caf&eacute", "caf\xC3\xA9"},                     // legacy name without ";"
        {"&notit;", "\xC2\xACit;"},                        // "not" is legacy, "notit;" is not a name
        {"&notin;", "\xE2\x88\x89"},
        {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},       // two code points
        {"&unknown; &", "&unknown; &"},
        {"&hellip", "&hellip"},                            // not a legacy name
        {"&#65;&#x42;&#X43", "ABC"},
        {"&#150;", "\xE2\x80\x93"},                        // windows-1252 en dash
        {"&#128;", "\xE2\x82\xAC"},
        {"&#0;", "\xEF\xBF\xBD"},
        {"&#xD800;", "\xEF\xBF\xBD"},
        {"&#x110000;", "\xEF\xBF\xBD"},
        {"&#99999999999999999999;", "\xEF\xBF\xBD"},
        {"&#;&#x;", "&#;&#x;"},
        {"a&", "a&"},
        {"&AMP;&amp", "&&"},
        // The first and the last name of the table, and names that begin with no name's letter.
        {"&AElig;&AElig&zwnj;", "\xC3\x86\xC3\x86\xE2\x80\x8C"},
        {"&_amp; &\xC3\xA9;", "&_amp; &\xC3\xA9;"},
    };
    for (const auto& c : cases) EXPECT_EQ(unescapeHTML(c.in), c.out) << c.in;
}

// Names are read no further than the longest one; a legacy name still ends a run of letters
// of any length.
TEST(UnescapeHTML, LongRunsOfLetters) {
    const std::string letters(40, 'x');
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},  // the longest name
        {"&CounterClockwiseContourIntegral", "&CounterClockwiseContourIntegral"},
        {"&CounterClockwiseContourIntegralx;", "&CounterClockwiseContourIntegralx;"},
        {"&" + letters + ";", "&" + letters + ";"},
        {"&not" + letters + ";", "\xC2\xAC" + letters + ";"},
        {"&ampx&notit&frac34;&frac345", "&x\xC2\xACit\xC2\xBE\xC2\xBE" "5"},  // legacy names of 3 to 6 letters
    };
    for (const auto& c : cases) EXPECT_EQ(unescapeHTML(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessary
