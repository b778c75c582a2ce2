#include "core/html_text.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(StripTags, ReplacesTagsByBlanks) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"<p>a</p>", "a"},
        {"x<br/>y", "x y"},
        {"a <b\nclass='c'>b</b>  c", "a  b   c"},
        {"1 < 2 and 3 > 2", "1   2"},
        {"a <> b", "a <> b"},
        {"a <<b> c", "a   c"},
        {"<><b>x<>", "<> x<>"},
        {"no close <tag", "no close <tag"},
        {"&amp; stays", "&amp; stays"},
        {"  <i></i>  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stripTags(c.in), c.want) << c.in;
}

TEST(TextFromHTML, TitleAndText) {
    struct Case {
        std::string page, title, text;
    };
    const Case cases[] = {
        {"<html><head><TITLE>A &amp; B</TITLE></head><body><p>Hello,\n\t<b>world</b>!</p></body></html>",
         "A & B", "A & B Hello, world !"},
        // The title keeps its inner line breaks and runs of blanks; only its ends are trimmed.
        {"<title>\n  two\n  lines  \n</title>", "two\n  lines", "two lines"},
        {"<p>no title</p>", "", "no title"},
        // The first title wins; attributes are allowed.
        {"<title lang=en>one</title><title>two</title>", "one", "one two"},
        // Blocks go whole, across lines and in any letter case, even when they span the page.
        {"a<SCRIPT type=x>if (a<b) {}\n</script>b<style>p{}</style>c<noscript>n</noscript>d<svg><g/></svg>e",
         "", "a b c d e"},
        {"<script>var everything = 1;</script>", "", ""},
        // An unclosed block is only a tag; an unclosed tag stays as text.
        {"<script>x = 1; <p>y", "", "x = 1; y"},
        {"text <unclosed", "", "text <unclosed"},
        // References are decoded after the tags are gone, so an escaped tag survives as text.
        {"&lt;b&gt;bold&lt;/b&gt; &eacute;t&eacute;", "", "<b>bold</b> \u00e9t\u00e9"},
        // Form feeds and carriage returns are white space; a no-break space is not.
        {"a\f\r\n b&nbsp; c", "", "a b\u00a0 c"},
        // Broken UTF-8 inside a tag does not stop the tag.
        {"x<a href='\xff\xfe'>y</a>z", "", "x y z"},
    };
    for (const auto& c : cases) {
        auto got = textFromHTML(c.page);
        EXPECT_EQ(got.title, c.title) << c.page;
        EXPECT_EQ(got.text, c.text) << c.page;
    }
}

}  // namespace
}  // namespace tessary
