// Source capture: one ranked candidate fetched under the project's source policy and turned
// into evidence, with its text and record written under the home directory.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app.h"
#include "core/project.h"
#include "discovery/candidate.h"
#include "platform/context.h"
#include "platform/http_client.h"
#include "research/records.h"

namespace tessary {

inline constexpr std::size_t storedTextLimit = 200000;
inline constexpr std::size_t excerptLimit = 2000;

// Captures the candidate's url, then merges what discovery knew: the candidate's title
// replaces a host-and-path title, its source type and publication date win when set, its
// "ELIGIBLE" licence applies when capture found none, and its trust raises the evidence's.
// The evidence files keep the record as captured.
Result<sourceCapture> captureCandidate(const Context& ctx, App& app, const ResearchProject& project,
                                       const SourceCandidate& candidate);

// Fetches rawURL once (http or https with a host only; the domain policy and, when the project
// respects it, robots.txt first; the path is requested as written, dot segments included), with the body limited to max_source_bytes lowered by the project's
// max_bytes (16 MiB when neither is set); extracts title and text, detects the licence, and
// writes the text and the record under home/evidence/<project id>/ (0700; files 0600).
// Reads the configuration under app.mu; ctx bounds every request. A project id that is not a
// plain directory name is refused before anything is written.
Result<sourceCapture> captureSource(const Context& ctx, App& app, const std::string& rawURL,
                                    const ResearchProject& project);

struct DetectedLicense {
    std::string license;
    std::string status;  // "ELIGIBLE" or "UNKNOWN"
    bool operator==(const DetectedLicense&) const = default;
};

// A non-blank X-License header, taken verbatim; else the first licence phrase found in the
// text (Apache 2.0, MIT, Creative Commons Attribution, CC-BY, public domain), upper-cased;
// else "UNKNOWN".
DetectedLicense detectLicense(const HttpResponse& response, std::string_view text);

}  // namespace tessary
