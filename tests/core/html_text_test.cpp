#include "core/html_text.h"

#include <gtest/gtest.h>

#include <random>

#include "support/html_text_oracle.h"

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
        // An opener whose closer never comes is a tag; later blocks of other kinds still go.
        {"<style><script>a</script>b<style>c", "", "b c"},
        // A tag may span the blank left by a block; a "<" with no ">" after it stays.
        {"a<b <svg>x</svg> c>d <e", "", "a d <e"},
        // A title is taken even when a block holds it, and only from the first opener.
        {"<script><title>t</title></script>x", "t", "x"},
        {"<title>a<title>b</title>", "a<title>b", "a b"},
    };
    for (const auto& c : cases) {
        auto got = textFromHTML(Context::background(), c.page);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->title, c.title) << c.page;
        EXPECT_EQ(got->text, c.text) << c.page;
        auto want = oracle::textFromHTML(c.page);
        EXPECT_EQ(want.title, c.title) << c.page;
        EXPECT_EQ(want.text, c.text) << c.page;
    }
}

// Pages made of the pieces that decide the patterns' matches, in random order, give exactly
// what the regular expressions give.
TEST(TextFromHTML, AgreesWithThePatternsOnGeneratedPages) {
    const std::string_view pieces[] = {
        "<script", "<SCRIPT x", "</script>", "</scRipt", "<style", "</style>", "</STYLE>", "<noscript",
        "</noscript>", "<svg", "</svg>", "<title", "</title>", "<TITLE>", "<", ">", "<>", "<a", "</", " ",
        "\t", "\n", "\f", "\v", "&amp;", "&lt;", "&#32;", "&Tab;", "&amp", "&", "&#", "x", "word", "\xff",
        "\xc3\xa9", "&nbsp;", "<!--", "-->", "\xa0",
    };
    std::mt19937 random(17);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(0, 24);
    for (int n = 0; n < 5000; ++n) {
        std::string page;
        for (std::size_t i = length(random); i > 0; --i) page += pieces[pick(random)];
        auto got = textFromHTML(Context::background(), page);
        ASSERT_TRUE(got.ok());
        auto want = oracle::textFromHTML(page);
        ASSERT_EQ(got->title, want.title) << page;
        ASSERT_EQ(got->text, want.text) << page;
        ASSERT_EQ(stripTags(page), oracle::stripTags(page)) << page;
    }
}

TEST(TextFromHTML, StopsWhenTheContextEnds) {
    std::string page;
    while (page.size() < (1u << 20)) page += "<style><script></script>";
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto got = textFromHTML(ctx, page);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(ErrorKind::Canceled));
    // A short page is done before the context is asked.
    EXPECT_TRUE(textFromHTML(ctx, "<p>short</p>").ok());
}

}  // namespace
}  // namespace tessary
