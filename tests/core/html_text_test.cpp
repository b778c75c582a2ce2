#include "core/html_text.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string_view>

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

// The extraction of page, and the patterns' own result, are title and text.
void expectTitleAndText(const std::string& page, const std::string& title, const std::string& text) {
    auto got = textFromHTML(Context::background(), page);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->title, title) << page;
    EXPECT_EQ(got->text, text) << page;
    auto want = oracle::textFromHTML(page);
    EXPECT_EQ(want.title, title) << page;
    EXPECT_EQ(want.text, text) << page;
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
    for (const auto& c : cases) expectTitleAndText(c.page, c.title, c.text);
}

// Pages of pieces in random order give exactly what the regular expressions give.
void expectAgreementWithThePatterns(std::span<const std::string_view> pieces, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 24);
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

// The pieces that decide the patterns' matches.
TEST(TextFromHTML, AgreesWithThePatternsOnGeneratedPages) {
    const std::string_view pieces[] = {
        "<script", "<SCRIPT x", "</script>", "</scRipt", "<style", "</style>", "</STYLE>", "<noscript",
        "</noscript>", "<svg", "</svg>", "<title", "</title>", "<TITLE>", "<", ">", "<>", "<a", "</", " ",
        "\t", "\n", "\f", "\v", "&amp;", "&lt;", "&#32;", "&Tab;", "&amp", "&", "&#", "x", "word", "\xff",
        "\xc3\xa9", "&nbsp;", "<!--", "-->", "\xa0",
    };
    expectAgreementWithThePatterns(pieces, 17);
}

// References of every kind, some standing for white space, in and around a title: the title's
// content is decoded once and, when the text holds it whole, serves the text as well.
TEST(TextFromHTML, AgreesWithThePatternsOnReferencesInTitles) {
    const std::string_view pieces[] = {
        "<title>", "</title>", "<title lang=x>", "<b>", "<", ">", "<script>", "</script>", " ", "  ", "\t",
        "x", "&", "&#", "&#x", ";", "&amp;", "&amp", "&ampx", "&not", "&notit", "&notin;", "&#32;", "&#x9",
        "&Tab;", "&NewLine;", "&nbsp;", "&nbsp", "&#0;", "&#150;", "&frac34", "&CounterClockwiseContourIntegral;",
    };
    expectAgreementWithThePatterns(pieces, 29);
}

// The shapes of the crafted pages the benchmark measures, small: each is head, then unit count
// times, then tail.
TEST(TextFromHTML, CraftedPages) {
    struct Case {
        std::string head, unit;
        int count;
        std::string tail, title, text;
    };
    const std::string manyAttributes = [] {
        std::string tag = "<div";
        for (int i = 0; i < 500; ++i) tag += " data-x=\"v\"";
        return tag + ">text ";
    }();
    const Case cases[] = {
        // A "<" with no ">" after it leaves the rest of the page as it stands.
        {"", "<", 5, "", "", "<<<<<"},
        {"", "< ", 3, "", "", "< < <"},
        {"", "</", 3, "", "", "</</</"},
        {"", "<!--", 2, "", "", "<!--<!--"},
        {"<!--", "commented - -- ", 2, "", "", "<!--commented - -- commented - --"},
        {"", "<!", 3, "", "", "<!<!<!"},
        {"", "<?", 3, "", "", "<?<?<?"},
        {"", "<a href=\"/x ", 2, "", "", "<a href=\"/x <a href=\"/x"},
        {"<p title='", "it is a \"quote\" ", 2, "", "", "<p title='it is a \"quote\" it is a \"quote\""},
        // "<>" is no tag; every other "<…>" is one.
        {"", "<>", 3, "", "", "<><><>"},
        {"", "<a>", 3, "", "", ""},
        {"", "<b><i><span><em>x", 3, "", "", "x x x"},
        {"", manyAttributes, 2, "", "", "text text"},
        {"a", " \t\r\n\f  ", 3, "b", "", "a b"},
        // A block opener without its closer is only a tag.
        {"<script>", "var a = b < c && d > e;\n", 2, "", "", "var a = b e; var a = b e;"},
        {"<script>", "</", 3, "", "", "</</</"},
        {"", "<style>p{}", 2, "", "", "p{} p{}"},
        {"", "<style><script></script>", 2, "x", "", "x"},
        // A tag left open before blocks stays text, the blocks still go.
        {"<", "<svg>x</svg>", 2, "y", "", "< y"},
        {"", "<title>", 3, "", "", ""},
        {"<title>", "&amp;&lt;&eacute;&#233;&#x41;&hellip;&nbsp;", 2, "</title>",
         "&<\u00e9\u00e9A\u2026\u00a0&<\u00e9\u00e9A\u2026", "&<\u00e9\u00e9A\u2026\u00a0&<\u00e9\u00e9A\u2026"},
        {"", "&ampx&notit", 2, "", "", "&x\u00acit&x\u00acit"},
        {"", "&", 3, "", "", "&&&"},
        {"", "&CounterClockwiseContourIntegra", 2, "", "", "&CounterClockwiseContourIntegra&CounterClockwiseContourIntegra"},
        {"", "&#", 3, "", "", "&#&#&#"},
        {"", "&#x", 3, "", "", "&#x&#x&#x"},
        {"", "&#" + std::string(40, '9') + ";", 2, "", "", "\ufffd\ufffd"},
        {"", "&#x" + std::string(40, 'f'), 2, "", "", "\ufffd\ufffd"},
        {"", std::string(1, '\0'), 3, "", "", std::string(3, '\0')},
        {"", "\xff\xfe\xc0\x80 \xc3(", 2, "", "", "\xff\xfe\xc0\x80 \xc3(\xff\xfe\xc0\x80 \xc3("},
    };
    for (const auto& c : cases) {
        std::string page = c.head;
        for (int i = 0; i < c.count; ++i) page += c.unit;
        expectTitleAndText(page + c.tail, c.title, c.text);
    }
}

// The title keeps inner white space that the text collapses, also where references stand for
// it, and tags that the text drops.
TEST(TextFromHTML, TitleAndTextFromTheSameReferences) {
    struct Case {
        std::string page, title, text;
    };
    const Case cases[] = {
        {"<title> a&#32;&#32;b\t&Tab;c&nbsp;</title>x", "a  b\t\tc", "a b c\u00a0 x"},
        {"<title>a&amp;<b>b</b>&lt;</title>", "a&<b>b</b><", "a& b <"},
        {"<script><title>&amp;</title></script>&lt;", "&", "<"},
    };
    for (const auto& c : cases) expectTitleAndText(c.page, c.title, c.text);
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
