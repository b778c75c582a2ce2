// Dataset distillation: the captured sources whose licence made them eligible, turned into one
// JSON line each, a manifest binding the lines to their sources, knowledge and licence policy
// by hashes, and the candidate record that carries the dataset to the control plane.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/project.h"
#include "json/record.h"
#include "research/records.h"

namespace tessary {

// The payload of a "DATASET_CANDIDATE" report.
struct AutonomousDatasetCandidate {
    std::string id;
    std::string project_id;
    std::string node_id;
    std::string name;
    std::string knowledge_level = "RESEARCH_CONCLUSION";
    std::vector<std::string> knowledge_ids;  // an empty list is written []
    std::string manifest_sha256;
    std::string data_sha256;
    std::string download_url;
    std::int64_t sample_count = 0;
    std::int64_t token_count = 0;
    std::string license_status = "ELIGIBLE";
    std::string pii_status = "REDACTED";
    std::string safety_status = "APPROVED";
    double poison_risk = 0.05;
    double quality_score = 0.86;
    std::string dataset_base64;

    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("id", id, omitEmpty);
        v("project_id", project_id);
        v("node_id", node_id, omitEmpty);
        v("name", name);
        v("knowledge_level", knowledge_level);
        v("knowledge_ids", knowledge_ids);
        v("manifest_sha256", manifest_sha256);
        v("data_sha256", data_sha256);
        v("download_url", download_url, omitEmpty);
        v("sample_count", sample_count);
        v("token_count", token_count);
        v("license_status", license_status);
        v("pii_status", pii_status);
        v("safety_status", safety_status);
        v("poison_risk", poison_risk);
        v("quality_score", quality_score);
        v("dataset_base64", dataset_base64, omitEmpty);
    }
};

// The evidence of the captures whose license_status is "ELIGIBLE" in any letter case, in
// capture order.
std::vector<EvidenceRecord> eligibleEvidence(const std::vector<sourceCapture>& captures);

// One compact JSON line per eligible source, in order, each ended by a line feed.
std::string buildDataset(const std::vector<EvidenceRecord>& eligible, const ResearchProject& project);

// The sources' content_sha256 values in ascending byte order; duplicates stay.
std::vector<std::string> sourceHashes(const std::vector<EvidenceRecord>& eligible);

// A dataset ready to report: its bytes, its manifest's canonical JSON and the candidate.
struct DistilledDataset {
    std::string bytes;
    std::string manifest;
    AutonomousDatasetCandidate candidate;
};

// Distils the eligible evidence (at least one) with the run's knowledge identifiers so far and
// the node's identifier.
DistilledDataset distillDataset(const std::vector<EvidenceRecord>& eligible, const ResearchProject& project,
                                const std::vector<std::string>& knowledgeIDs, const std::string& nodeID);

// Writes home/datasets/<project id>/<data_sha256>.jsonl and .manifest.json (directory 0700,
// files 0600). Each step that fails is passed over; a project id that is not a plain directory
// name writes nothing.
void writeDatasetFiles(const std::string& home, const std::string& projectID, const DistilledDataset& dataset);

}  // namespace tessary
