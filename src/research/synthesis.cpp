/*
 * Builds the JSON request that asks the research model service for knowledge, and unwraps its
 * answer. modelKnowledge gets the text from synthesisRequest, passes it to askResearchModelFor and
 * moves the decoded records out. evidenceDigests is also used by the spatial design request, so a
 * change to it alters both requests.
 */
#include "research/synthesis.h"


#include "core/model_service.h"

namespace tessary {
namespace {

// Sent as instructions to the service; modelKnowledge does not compare the returned records with
// it.
struct OutputContract {
    std::vector<std::string> knowledge_levels{"SOURCE_FACT", "DERIVED_RESULT", "RESEARCH_CONCLUSION",
                                              "NOVEL_DISCOVERY"};
    bool must_cite_evidence = true;
    bool novel_discovery_requires_hypothesis = true;
    template <class V> void fields(V& v) {
        v("knowledge_levels", knowledge_levels);
        v("must_cite_evidence", must_cite_evidence);
        v("novel_discovery_requires_hypothesis", novel_discovery_requires_hypothesis);
    }
};

// fields visits the members in name order, which the encoded text follows.
struct SynthesisRequest {
    std::vector<EvidenceDigest> evidence;
    ResearchProject project;
    OutputContract required_output;
    std::string schema = "ZELK_RESEARCH_SYNTHESIS_REQUEST_V1";
    template <class V> void fields(V& v) {
        v("evidence", evidence);
        v("project", project);
        v("required_output", required_output);
        v("schema", schema);
    }
};

struct SynthesisAnswer {
    std::vector<KnowledgeRecord> knowledge;
    template <class V> void fields(V& v) { v("knowledge", knowledge); }
};

}  // namespace

std::vector<EvidenceDigest> evidenceDigests(const std::vector<sourceCapture>& captures) {
    std::vector<EvidenceDigest> out;
    // The digest is filled by position and its four members are all strings, so reordering them in
    // EvidenceDigest would still compile but put values under the wrong names.
    for (const auto& c : captures)
        out.push_back({c.evidence.excerpt, c.evidence.content_sha256, c.evidence.title, c.evidence.canonical_url});
    return out;
}

Result<std::string> synthesisRequest(const std::vector<sourceCapture>& captures, const ResearchProject& project) {
    SynthesisRequest request;
    request.project = project;
    request.evidence = evidenceDigests(captures);
    return json::encode(request);
}

Result<std::vector<KnowledgeRecord>> modelKnowledge(const Context& ctx, const App& app,
                                                    const std::vector<sourceCapture>& captures,
                                                    const ResearchProject& project) {
    auto request = synthesisRequest(captures, project);
    if (!request.ok()) return request.error();
    auto answer = askResearchModelFor<SynthesisAnswer>(app, *request, ctx, synthesisAnswer);
    if (!answer.ok()) return answer.error();
    // No answer becomes an empty list rather than an error, so callers cannot tell it from an
    // answer without records.
    if (!*answer) return std::vector<KnowledgeRecord>{};
    return std::move((*answer)->knowledge);
}

}  // namespace tessary
