// The records a research run produces and reports: the evidence of one captured source and
// knowledge claims, and the capture that carries an evidence record through the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.h"

namespace tessary {

// One captured source; the payload of an "EVIDENCE" report and the content of the evidence
// JSON file.
struct EvidenceRecord {
    std::string id;  // assigned by the control plane
    std::string project_id;
    std::string node_id;
    std::string source_url;     // the requested URL in normal form
    std::string canonical_url;  // the final URL after redirects, in normal form
    std::string source_type;
    std::string title;
    std::string mime_type;
    std::string content_sha256;   // of the body as read (decoded)
    std::string semantic_sha256;  // of the stored text
    std::string captured_at;
    std::string published_at;
    std::string robots_status;   // "ALLOWED" or "NOT_CHECKED"
    std::string license;
    std::string license_status;  // "ELIGIBLE" or "UNKNOWN"
    double trust_score = 0;
    std::string excerpt;         // the first 2000 bytes of the stored text
    std::vector<std::string> claim_ids;
    std::string status = "EVIDENCE_CAPTURED";
    std::string provenance_sha256;

    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("id", id, omitEmpty);
        v("project_id", project_id);
        v("node_id", node_id, omitEmpty);
        v("source_url", source_url);
        v("canonical_url", canonical_url);
        v("source_type", source_type);
        v("title", title);
        v("mime_type", mime_type);
        v("content_sha256", content_sha256);
        v("semantic_sha256", semantic_sha256, omitEmpty);
        v("captured_at", captured_at);
        v("published_at", published_at, omitEmpty);
        v("robots_status", robots_status);
        v("license", license);
        v("license_status", license_status);
        v("trust_score", trust_score);
        v("excerpt", excerpt, omitEmpty);
        v("claim_ids", claim_ids, omitEmpty);
        v("status", status);
        v("provenance_sha256", provenance_sha256, omitEmpty);
    }
};

// A captured source as the later stages of a run see it.
struct sourceCapture {
    EvidenceRecord evidence;
    std::string text;  // the extracted text, at most 200000 bytes
    std::string path;  // the evidence text file
};

// One knowledge claim, made by the run itself, by synthesis or by spatial design.
struct KnowledgeRecord {
    std::string id;
    std::string project_id;
    std::string node_id;
    std::string level;  // "SOURCE_FACT", "DERIVED_RESULT", "RESEARCH_CONCLUSION" or "NOVEL_DISCOVERY"
    std::string title;
    std::string statement;
    std::vector<std::string> evidence_ids;
    std::int64_t supporting_count = 0;
    std::int64_t opposing_count = 0;
    double confidence = 0;
    std::string scope;
    std::string limitations;
    std::string hypothesis;
    std::int64_t independent_replications = 0;
    std::string counterexample_status;
    std::string multi_node_validation_status;
    std::string full_model_regression_status;
    std::string status;

    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("id", id, omitEmpty);
        v("project_id", project_id);
        v("node_id", node_id, omitEmpty);
        v("level", level);
        v("title", title);
        v("statement", statement);
        v("evidence_ids", evidence_ids, omitEmpty);
        v("supporting_count", supporting_count);
        v("opposing_count", opposing_count);
        v("confidence", confidence);
        v("scope", scope, omitEmpty);
        v("limitations", limitations, omitEmpty);
        v("hypothesis", hypothesis, omitEmpty);
        v("independent_replications", independent_replications);
        v("counterexample_status", counterexample_status, omitEmpty);
        v("multi_node_validation_status", multi_node_validation_status, omitEmpty);
        v("full_model_regression_status", full_model_regression_status, omitEmpty);
        v("status", status);
    }
};

}  // namespace tessary
