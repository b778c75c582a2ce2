// JSON reading and the canonical form: any bytes are read without a crash; a value read back
// from its written form is the same value; the canonical form of a value, read and made
// canonical again, gives the same bytes; a text read whole is also its own first value. The
// input also spells a number literal of the JSON grammar (any length of digits and exponent,
// so many lie far outside the range of a double), whose text must survive a raw round trip.
// Reading with lists kept to their first entries gives what reading the whole value and then
// cutting those lists gives.
#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "json/canon.h"
#include "json/parse.h"
#include "json/record.h"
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

// The lists path leads to cut to their first keep entries after reading; returns the entries cut.
std::size_t cutAfterReading(json::Value& value, const std::string_view* key, const std::string_view* end,
                            std::size_t keep) {
    if (key == end) {
        if (!value.isArray() || value.asArray().size() <= keep) return 0;
        const std::size_t cut = value.asArray().size() - keep;
        value.asArray().resize(keep);
        return cut;
    }
    std::size_t cut = 0;
    if (value.isObject())
        for (auto& [name, member] : value.asObject())
            if (json::equalsIgnoringCase(name, *key)) cut += cutAfterReading(member, key + 1, end, keep);
    return cut;
}

// The property for one path: the lists cut while reading equal the lists cut after it.
void checkKeepingFirst(std::string_view text, const json::Value& whole, std::initializer_list<std::string_view> path,
                       std::size_t keep) {
    json::Value expected = whole;
    const std::size_t cut = cutAfterReading(expected, path.begin(), path.end(), keep);
    auto kept = json::parseKeepingFirst(text, path, keep);
    require(kept.ok() && kept->value == expected && kept->dropped == cut,
            "lists kept while reading equal lists cut after reading");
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
    if (!first.ok()) {
        auto kept = json::parseKeepingFirst(text, {}, 1);
        require(!kept.ok() && kept.error().message() == first.error().message(),
                "keeping first entries refuses what reading refuses, in the same words");
        return 0;
    }
    const std::size_t keep = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 4;
    checkKeepingFirst(text, *first, {}, keep);
    if (first->isObject() && !first->asObject().empty()) {
        const std::string name = first->asObject().front().first;
        std::string upper = name;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
        checkKeepingFirst(text, *first, {name}, keep);
        checkKeepingFirst(text, *first, {upper, "items"}, keep);
    }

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
