#include "research/synthesis.h"

#include <shared_mutex>

#include "core/model_service.h"
#include "core/text.h"

namespace tessary {
namespace {

struct EvidenceDigest {
    std::string excerpt, sha256, title, url;
    template <class V> void fields(V& v) {
        v("excerpt", excerpt);
        v("sha256", sha256);
        v("title", title);
        v("url", url);
    }
};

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

Result<std::string> synthesisRequest(const std::vector<sourceCapture>& captures, const ResearchProject& project) {
    SynthesisRequest request;
    request.project = project;
    for (const auto& c : captures)
        request.evidence.push_back({c.evidence.excerpt, c.evidence.content_sha256, c.evidence.title,
                                    c.evidence.canonical_url});
    return json::encode(request);
}

Result<std::vector<KnowledgeRecord>> modelKnowledge(const Context& ctx, const App& app,
                                                    const std::vector<sourceCapture>& captures,
                                                    const ResearchProject& project) {
    LocalConfig config;
    {
        std::shared_lock lock(app.mu);
        config = app.config;
    }
    if (trimSpace(config.research_model_url).empty()) return std::vector<KnowledgeRecord>{};
    auto request = synthesisRequest(captures, project);
    if (!request.ok()) return request.error();
    auto body = askResearchModel(*app.client, config, *request, ctx, synthesisAnswer);
    if (!body.ok()) return body.error();
    if (!*body) return std::vector<KnowledgeRecord>{};
    SynthesisAnswer answer;
    if (auto s = json::decode(**body, answer); !s.ok()) return s.error();
    return std::move(answer.knowledge);
}

}  // namespace tessary
