// JSON reading and the canonical form: any bytes are read without a crash; a value read back
// from its written form is the same value; the canonical form of a value, read and made
// canonical again, gives the same bytes; a text read whole is also its own first value. The
// input also spells a number literal of the JSON grammar (any length of digits and exponent,
// so many lie far outside the range of a double), whose text must survive a raw round trip.
#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "json/canon.h"
#include "json/parse.h"
#include "json/write.h"

using namespace tessary;
using tessary::fuzz::require;

namespace {

// A number literal made from the input: the first byte chooses the sign, a fraction and an
// exponent (its letter and sign); the digits of the other bytes ("0" to "9" stand for
// themselves) are shared out in thirds to the integer, the fraction and the exponent.
std::string numberLiteral(std::string_view bytes) {
    if (bytes.empty()) return "0";
    const unsigned flags = static_cast<unsigned char>(bytes[0]);
    std::string digits;
    for (char c : bytes.substr(1)) digits += static_cast<char>('0' + (static_cast<unsigned char>(c) + 2) % 10);
    const std::size_t third = digits.size() / 3;
    std::string integer = digits.substr(0, third);
    integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
    std::string literal = (flags & 1 ? "-" : "") + (integer.empty() ? std::string("0") : integer);
    if ((flags & 2) && third > 0) literal += "." + digits.substr(third, third);
    if (flags & 4) {
        const std::string exponent = digits.substr(2 * third);
        literal += flags & 8 ? "e" : "E";
        literal += flags & 16 ? "-" : flags & 32 ? "+" : "";
        literal += exponent.empty() ? "0" : exponent;
    }
    return literal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    const std::string literal = numberLiteral(text);
    const std::string raw = R"({"raw":[)" + literal + "]}";
    auto number = json::parseWhole(raw);
    require(number.ok(), "every number literal of the grammar is read");
    require(json::write(*number) == raw, "a number's text survives a raw round trip");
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
