// JSON reading and the canonical form: any bytes are read without a crash; a value read back
// from its written form is the same value; the canonical form of a value, read and made
// canonical again, gives the same bytes; a text read whole is also its own first value.
#include "fuzz_check.h"
#include "json/canon.h"
#include "json/parse.h"
#include "json/write.h"

using namespace tessary;
using tessary::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    auto first = json::parse(text);
    auto whole = json::parseWhole(text);
    if (whole.ok()) require(first.ok() && *first == *whole, "a whole text reads as its first value");
    if (!first.ok()) return 0;

    auto again = json::parseWhole(json::write(*first));
    require(again.ok() && *again == *first, "a written value reads back the same");

    std::string canonical;
    canon::writeGeneric(canonical, *first);
    auto reread = json::parseWhole(canonical);
    require(reread.ok(), "the canonical form is JSON");
    std::string canonicalAgain;
    canon::writeGeneric(canonicalAgain, *reread);
    require(canonicalAgain == canonical, "the canonical form is its own canonical form");
    return 0;
}
