// robots.txt judgement: the input is a user agent line, a target line (a path, then "?" and a
// query when there is one) and the robots.txt text. Any input is judged without a crash, to
// ALLOWED or DENIED, and the combined verdict refuses whenever the prefix rule or RFC 9309 does.
#include "fuzz_check.h"
#include "research/robots.h"
#include "research/source_policy.h"

using namespace tessary;
using tessary::fuzz::require;

namespace {

// The text up to the next line feed (all of it when there is none); rest keeps what follows.
std::string_view takeLine(std::string_view& rest) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}

bool hasVerdictStatus(const RobotsVerdict& verdict) {
    return verdict.status == (verdict.allowed ? "ALLOWED" : "DENIED");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::asText(data, size);
    const std::string_view userAgent = takeLine(rest);
    const std::string_view target = takeLine(rest);
    const RobotsVerdict prefixRule = robotsVerdict(rest, userAgent, target.substr(0, target.find('?')));
    const bool rfcAllows = rfc9309Allows(rest, userAgent, target);
    const RobotsVerdict combined = combinedRobotsVerdict(rest, userAgent, target);
    require(hasVerdictStatus(prefixRule) && hasVerdictStatus(combined), "a text is judged ALLOWED or DENIED");
    const bool bothAllow = prefixRule.allowed && rfcAllows;
    require(!combined.allowed || bothAllow, "the combined verdict refuses whenever either reading refuses");
    require(combined.allowed || !bothAllow, "the combined verdict refuses only what a reading refuses");
    return 0;
}
