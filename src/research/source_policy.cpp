/*
 * Decides whether a host may be fetched and whether a site's robots.txt permits a URL. The two
 * questions are answered separately: domainAllowed works on names alone, while robotsAllowed sends
 * a request through the HttpClient it is given. That path runs from building the robots.txt
 * request, through the status checks, to combinedRobotsVerdict, which puts the same text to two
 * readings and allows only when both do. Nothing is kept here between calls, so each call of
 * robotsAllowed sends its own request.
 */
#include "research/source_policy.h"

#include <algorithm>

#include "core/text.h"
#include "research/robots.h"

namespace tessary {
namespace {

// 2 x 1,048,576 = 2,097,152 bytes, the maxBodyBytes of the robots.txt request.
constexpr std::size_t robotsTextLimit = 2u << 20;

// The byte before the suffix must be a dot: "notexample.org" ends with "example.org", but index 14
// - 11 - 1 = 2 holds "t", so it is no subdomain. The size test comes first because the index would
// wrap around for a host no longer than the domain.
bool isDomainOrSubdomain(const std::string& host, const std::string& domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

bool matchesAny(const std::string& host, const std::vector<std::string>& domains) {
    for (const auto& d : domains)
        if (isDomainOrSubdomain(host, canonicalHost(trimSpace(d)))) return true;
    return false;
}

// The host without its port: a bracketed IPv6 literal ends at its "]", and a bare one (more
// than one ":") has no port.
std::string_view withoutPort(std::string_view host) {
    if (host.starts_with('[')) {
        auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    // In "::1" the first ":" belongs to the address, and cutting there would leave an empty host.
    if (std::count(host.begin(), host.end(), ':') > 1) return host;
    return host.substr(0, host.find(':'));
}

}  // namespace

bool domainAllowed(std::string_view host, const std::vector<std::string>& additionalAllowedDomains,
                   const ResearchSourcePolicy& policy) {
    const std::string h = canonicalHost(withoutPort(trimSpace(host)));
    if (matchesAny(h, policy.denied_domains)) return false;
    if (policy.allowed_domains.empty() && additionalAllowedDomains.empty()) return true;
    return matchesAny(h, policy.allowed_domains) || matchesAny(h, additionalAllowedDomains);
}

RobotsVerdict robotsVerdict(std::string_view robotsText, std::string_view userAgent, std::string_view path) {
    const std::string agent = toLowerASCII(userAgent);
    bool applies = false;
    std::size_t start = 0;
    while (start <= robotsText.size()) {
        std::size_t end = robotsText.find('\n', start);
        if (end == std::string_view::npos) end = robotsText.size();
        std::string_view line = robotsText.substr(start, end - start);
        // When the last line has no "\n", end is size() and start becomes size() + 1, which ends
        // the loop.
        start = end + 1;
        line = line.substr(0, line.find('#'));
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = toLowerASCII(trimSpace(line.substr(0, colon)));
        std::string value = trimSpace(line.substr(colon + 1));
        if (key == "user-agent") {
            applies = value == "*" || agent.find(toLowerASCII(value)) != std::string::npos;
        } else if (key == "disallow" && applies && !value.empty() && path.starts_with(value)) {
            return {false, "DENIED"};
        }
    }
    return {true, "ALLOWED"};
}

RobotsVerdict combinedRobotsVerdict(std::string_view robotsText, std::string_view userAgent, std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (robotsVerdict(robotsText, userAgent, path).allowed && rfc9309Allows(robotsText, userAgent, target))
        return {true, "ALLOWED"};
    return {false, "DENIED"};
}

RobotsVerdict robotsAllowed(const Context& ctx, const HttpClient& client, const URL& url, const std::string& userAgent) {
    const RobotsVerdict unavailable{false, "UNAVAILABLE"};
    HttpRequest request;
    URL robots;
    robots.scheme = url.scheme;
    robots.host = url.host;
    robots.path = "/robots.txt";
    request.url = robots.text();
    request.headers.emplace_back("User-Agent", userAgent);
    request.maxBodyBytes = robotsTextLimit;
    request.readErrorBody = false;  // only a 2xx robots.txt is read
    request.context = &ctx;
    auto response = client.send(request);
    if (!response.ok()) return unavailable;
    // 404 lies outside 2xx, so this test must precede the range check, which would turn it into
    // UNAVAILABLE.
    if (response->status == 404) return {true, "ALLOWED"};
    if (response->status < 200 || response->status > 299) return unavailable;
    std::string target = url.escapedPath();
    if (target.empty()) target = "/";
    if (!url.rawQuery.empty()) target += "?" + url.rawQuery;
    return combinedRobotsVerdict(response->body, userAgent, target);
}

}  // namespace tessary
