// robots.txt judgement: the input is a user agent line, a path line and the robots.txt text;
// any input is judged without a crash, to ALLOWED or DENIED.
#include "fuzz_check.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::asText(data, size);
    const std::string_view userAgent = takeLine(rest);
    const std::string_view path = takeLine(rest);
    const RobotsVerdict verdict = robotsVerdict(rest, userAgent, path);
    require(verdict.status == (verdict.allowed ? "ALLOWED" : "DENIED"), "a text is judged ALLOWED or DENIED");
    return 0;
}
