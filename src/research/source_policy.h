// The source policy of a capture: which hosts may be fetched, and what a site's robots.txt
// allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/project.h"
#include "core/url.h"
#include "platform/context.h"
#include "platform/http_client.h"

namespace tessary {

// Whether host (a port after ":" is ignored) may be fetched: a denied domain or any of its
// subdomains is refused first; then, when the project's allowed domains and the configured
// additional ones are both empty, every host is allowed, and otherwise only those domains and
// their subdomains. The host and every entry are compared in their canonicalHost form, so
// another spelling of a denied address or name ("127.1", "[::ffff:127.0.0.1]", "Example.org.")
// is refused too.
bool domainAllowed(std::string_view host, const std::vector<std::string>& additionalAllowedDomains,
                   const ResearchSourcePolicy& policy);

struct RobotsVerdict {
    bool allowed = true;
    std::string status;  // "ALLOWED", "DENIED" or "UNAVAILABLE"
};

// The prefix rule, a simple reading of a robots.txt text: judges path (the URL's path as
// written, or as escaped where that is not a valid encoding; "/" when empty) by the groups
// whose last user-agent line is "*" or a part of userAgent (letter case ignored); a non-empty
// disallow value that begins the path refuses it. Allow lines and the query are ignored.
RobotsVerdict robotsVerdict(std::string_view robotsText, std::string_view userAgent, std::string_view path);

// The verdict on target (the path as requested, "/" when empty, then "?" and the query when
// there is one): refused, "DENIED", when the prefix rule refuses its path or RFC 9309
// (rfc9309Allows of research/robots.h) refuses target, so that neither reading is ever relaxed
// by the other; otherwise "ALLOWED".
RobotsVerdict combinedRobotsVerdict(std::string_view robotsText, std::string_view userAgent, std::string_view target);

// Fetches the robots.txt of url's scheme and host (port kept) with only a User-Agent header,
// bounded by ctx, and judges url's path and query by it with combinedRobotsVerdict, escapes and
// dot segments as written (the page is requested the same way). A 404 allows; a transport
// failure or any other status outside 2xx refuses with "UNAVAILABLE"; a 2xx text is read up to
// 2 MiB, and judged on what arrived. Never fails otherwise.
RobotsVerdict robotsAllowed(const Context& ctx, const HttpClient& client, const URL& url, const std::string& userAgent);

}  // namespace tessary
