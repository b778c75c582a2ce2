// The source policy of a capture: which hosts may be fetched, and what a site's robots.txt
// allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/project.h"

namespace tessary {

// Whether host (a port after ":" is ignored) may be fetched: a denied domain or any of its
// subdomains is refused first; then, when the project's allowed domains and the configured
// additional ones are both empty, every host is allowed, and otherwise only those domains and
// their subdomains.
bool domainAllowed(std::string_view host, const std::vector<std::string>& additionalAllowedDomains,
                   const ResearchSourcePolicy& policy);

struct RobotsVerdict {
    bool allowed = true;
    std::string status;  // "ALLOWED", "DENIED" or "UNAVAILABLE"
};

// Judges path (the URL's escaped path, "/" when empty) against a robots.txt text: a group
// applies when its last user-agent line is "*" or a part of userAgent (letter case ignored),
// and a non-empty disallow value that begins the path refuses it. Allow lines are ignored.
RobotsVerdict robotsVerdict(std::string_view robotsText, std::string_view userAgent, std::string_view path);

}  // namespace tessary
