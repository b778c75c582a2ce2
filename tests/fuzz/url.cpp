// URL parsing and the canonical form of candidate URLs: any text is read without a crash; a URL
// written back reads back with the same host and is written the same again; canonicalising a
// canonical URL changes nothing; and the fast path for URLs of the common shape agrees with the
// general one. A fragment with an escape in it turns the fast path away and is dropped by both,
// so appending one to a text without a fragment must not change its canonical form.
#include "core/text.h"
#include "core/url.h"
#include "discovery/candidate.h"
#include "fuzz_check.h"

using namespace tessary;
using tessary::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    if (auto url = parseURL(text)) {
        const std::string written = url->text();
        (void)url->escapedPath();
        auto again = parseURL(written);
        require(again.has_value(), "a URL written back parses");
        require(again->host == url->host, "a URL written back keeps its host");
        require(again->text() == written, "a URL written back is written the same again");
    }

    const std::string trimmed = trimSpace(text);
    if (trimmed.find('#') != std::string::npos) return 0;
    const std::string withFragment = trimmed + "#%25";
    const std::string general = canonicalCandidateURL(withFragment);
    const std::string canonical = canonicalCandidateURL(trimmed);
    require(canonicalCandidateURL(canonical) == canonical, "a canonical URL is its own canonical form");
    if (general == withFragment) require(canonical == trimmed, "text the general path refuses stays as it is");
    else require(canonical == general, "the fast and the general path agree");
    return 0;
}
