/*
 * Decides from text alone, without any name lookup, whether a request was addressed to this
 * machine and whether its peer is local. The Host test lower-cases the header, splits it into name
 * and port, and accepts only "localhost" or an address literal. The functions share no state.
 */
#include "core/local_access.h"

#include <algorithm>
#include <string>

#include "core/text.h"

namespace tessary {
namespace {

// True for an empty string, so isIPv4Literal tests for an empty part itself.
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIPv4Literal(std::string_view host) {
    int parts = 0;
    // The bound is <= so that a trailing dot yields one more, empty part: "1.2.3.4." is refused
    // there.
    for (std::size_t i = 0; i <= host.size(); ++parts) {
        std::size_t dot = std::min(host.find('.', i), host.size());
        std::string_view part = host.substr(i, dot - i);
        // The length test comes before std::stoi, which therefore sees at most three digits and
        // cannot overflow.
        if (part.empty() || part.size() > 3 || !allDigits(part) || std::stoi(std::string(part)) > 255) return false;
        i = dot + 1;
    }
    return parts == 4;
}

// A character test, not a full parse. The letters are lower case only, so the caller must fold
// case first.
bool isIPv6Literal(std::string_view inner) {
    return inner.find(':') != std::string_view::npos &&
           inner.find_first_not_of("0123456789abcdef:.") == std::string_view::npos;
}

}  // namespace

bool isLocalHostHeader(std::string_view header) {
    const std::string host = toLowerASCII(header);
    // Both views point into host, which must outlive them. port keeps its colon: "LOCALHOST:8793"
    // gives "localhost" and ":8793".
    std::string_view name = host, port;
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        if (close == std::string::npos || !isIPv6Literal(name.substr(1, close - 1))) return false;
        port = name.substr(close + 1);
        name = name.substr(0, close + 1);
    } else if (std::size_t colon = host.find(':'); colon != std::string::npos) {
        // Splitting at the first colon refuses an unbracketed "::1": the port becomes "::1", which
        // is not a colon and digits.
        port = name.substr(colon);
        name = name.substr(0, colon);
    }
    if (!port.empty() && (port[0] != ':' || !allDigits(port.substr(1)))) return false;
    // A name that still starts with a bracket has already passed isIPv6Literal above.
    return name == "localhost" || isIPv4Literal(name) || name.starts_with('[');
}

// Compares prefixes only, so address must be a numeric address in lower case, not a host name.
bool isLoopbackAddress(std::string_view address) {
    return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

void addFrameProtection(HttpHeaders& headers) {
    headers.emplace_back("X-Frame-Options", "DENY");
    headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
}

}  // namespace tessary
