// Knowledge synthesis: the research model service turns the run's evidence into knowledge.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "core/app.h"
#include "core/project.h"
#include "platform/context.h"
#include "research/records.h"

namespace tessary {

// What a request to the research model service tells of one capture.
struct EvidenceDigest {
    std::string excerpt, sha256, title, url;  // the evidence's excerpt, content_sha256, title and canonical_url
    template <class V> void fields(V& v) {
        v("excerpt", excerpt);
        v("sha256", sha256);
        v("title", title);
        v("url", url);
    }
};

// One digest per capture, in capture order.
std::vector<EvidenceDigest> evidenceDigests(const std::vector<sourceCapture>& captures);

// The synthesis request: the project, a digest of each capture (excerpt, hash, title, URL; no
// evidence identifier) and the output contract, written compactly with members in name order.
Result<std::string> synthesisRequest(const std::vector<sourceCapture>& captures, const ResearchProject& project);

// Asks the research model service once, bounded by ctx, and returns its knowledge records as
// decoded; none when the service is off. A non-2xx answer gives "research model HTTP <status>:
// <body>"; an answer that does not decode as a whole gives the decoder's error.
Result<std::vector<KnowledgeRecord>> modelKnowledge(const Context& ctx, const App& app,
                                                    const std::vector<sourceCapture>& captures,
                                                    const ResearchProject& project);

}  // namespace tessary
