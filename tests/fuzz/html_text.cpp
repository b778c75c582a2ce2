// Text extraction: any page is read without a crash, and on pages small enough for the
// regular expressions the extraction is defined by, title, text and stripped tags are exactly
// theirs.
#include "core/html_text.h"
#include "fuzz_check.h"
#include "support/html_text_oracle.h"

using namespace tessary;
using tessary::fuzz::require;

namespace {

// Above this size the expressions may take a long time, by the very fault the extraction avoids.
constexpr std::size_t oracleLimit = 16u << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page = fuzz::asText(data, size);
    auto got = textFromHTML(Context::background(), page);
    require(got.ok(), "extraction without a deadline succeeds");
    const std::string stripped = stripTags(page);
    if (size > oracleLimit) return 0;
    const HTMLText want = oracle::textFromHTML(page);
    require(got->title == want.title, "the title is the title pattern's");
    require(got->text == want.text, "the text is the patterns'");
    require(stripped == oracle::stripTags(page), "stripped tags are the tag pattern's");
    return 0;
}
