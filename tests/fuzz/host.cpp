// Host canonicalisation: any text is made canonical without a crash, and a canonical host is
// its own canonical form. The input also chooses an IPv4 and an IPv6 address; every spelling of
// each in the table below (the ways browsers and resolvers read an address) gives one form.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "core/url.h"
#include "fuzz_check.h"

using namespace tessary;
using tessary::fuzz::require;

namespace {

// The parameter widens the value to unsigned long long, so the pattern needs exactly one
// conversion with an ll length. The longest text made here, "0:0:0:0:0:ffff:" with four hex digits
// and a colon, is 20 characters, well within buf.
std::string format(const char* pattern, unsigned long long value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, value);
    return buf;
}

std::vector<std::string> ipv4Spellings(std::uint32_t a) {
    const unsigned b0 = a >> 24, b1 = (a >> 16) & 255, b2 = (a >> 8) & 255, b3 = a & 255;
    const std::string dotted = format("%llu", b0) + "." + format("%llu", b1) + "." + format("%llu", b2) + "." + format("%llu", b3);
    return {
        dotted,
        dotted + ".",
        format("%llu", a),
        format("0x%llx", a),
        format("0X%08llX", a),
        format("0x0000%llx", a),
        format("0%llo", a),
        format("%llu.", b0) + format("%llu", a & 0xffffff),
        format("%llu.", b0) + format("%llu.", b1) + format("%llu", a & 0xffff),
        format("0x%llx.", b0) + format("0%llo.", b1) + format("%llu.", b2) + format("0x%02llx", b3),
        "[::ffff:" + dotted + "]",
        format("::FFFF:%llx:", a >> 16) + format("%llx", a & 0xffff),
        format("0:0:0:0:0:ffff:%04llx:", a >> 16) + format("%04llx", a & 0xffff),
    };
}

std::vector<std::string> ipv6Spellings(const std::array<std::uint16_t, 8>& pieces) {
    std::string plain, padded, upper;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const char* colon = i == 0 ? "" : ":";
        plain += colon + format("%llx", pieces[i]);
        padded += colon + format("%04llx", pieces[i]);
        upper += colon + format("%llX", pieces[i]);
    }
    return {plain, padded, upper, "[" + plain + "]", "[" + upper + "]"};
}

// The list must not be empty, as its first entry supplies the form the others are compared with.
void requireOneForm(const std::vector<std::string>& spellings) {
    const std::string form = canonicalHost(spellings.front());
    for (const auto& s : spellings) require(canonicalHost(s) == form, "every spelling of an address gives one form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    const std::string canonical = canonicalHost(text);
    require(canonicalHost(canonical) == canonical, "a canonical host is its own canonical form");

    std::array<std::uint8_t, 16> bytes{};
    // XOR folding lets every input byte count, however long the input; an empty one leaves
    // 0.0.0.0.
    for (std::size_t i = 0; i < size; ++i) bytes[i % bytes.size()] ^= data[i];
    const std::uint32_t v4 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
    const auto v4Spellings = ipv4Spellings(v4);
    requireOneForm(v4Spellings);
    // Agreement alone would also hold for a wrong common form, so this pins the form to dotted
    // decimal.
    require(canonicalHost(v4Spellings.back()) == v4Spellings.front(), "an IPv4 address is written in dotted decimal");

    std::array<std::uint16_t, 8> pieces{};
    // An odd high byte gives 0, so 0x20 0x01 becomes 2001 but 0x21 0x01 becomes 0. A piece of ffff
    // therefore never arises here.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Zero groups now and then, so runs for "::" come up.
        pieces[i] = bytes[2 * i] & 1 ? 0 : static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    }
    requireOneForm(ipv6Spellings(pieces));
    return 0;
}
