// The RFC 9309 reading of a robots.txt text. Pure and thread safe.
#pragma once

#include <string_view>

namespace tessary {

// Whether RFC 9309 lets the crawler whose User-Agent header is userAgent fetch target (the path
// as requested, followed by "?" and the query when there is one):
// - lines end at a line feed, a carriage return or both; "#" begins a comment;
// - a group is a run of user-agent lines (blank and unknown lines inside the run do not end it)
//   followed by its allow and disallow lines; rules before the first user-agent line belong to
//   no group;
// - the groups naming userAgent's product token (its leading letters, "_" and "-", letter case
//   ignored) apply, merged into one; when no group names it, the "*" groups apply, merged;
//   when there are neither, nothing is refused;
// - a rule with an empty value is no rule; a rule matches from the start of target, "*"
//   matching any sequence and a final "$" the end of target; both sides are compared in one
//   percent-encoding: escapes of unreserved characters decoded, other escapes in upper-case
//   hexadecimal, bytes outside printable ASCII and a literal "*" or "$" escaped;
// - the matching rule with the longest pattern decides, allow winning a tie; no match allows.
// The whole text is read (RFC 9309 asks for at least 500 KiB): the caller bounds it.
bool rfc9309Allows(std::string_view robotsText, std::string_view userAgent, std::string_view target);

}  // namespace tessary
