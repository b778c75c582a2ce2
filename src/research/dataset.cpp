/*
 * Turns evidence records into a dataset of one JSON object per line, a manifest describing it, and
 * a candidate that carries the data with both hashes. eligibleEvidence does the licence filtering,
 * and distillDataset relies on its caller having applied it. The order inside distillDataset
 * matters: the data hash goes into the manifest, and the manifest's own hash goes into the
 * candidate. writeDatasetFiles is a separate step that stores the finished result.
 */
#include "research/dataset.h"

#include <algorithm>

#include "core/app.h"
#include "core/text.h"
#include "json/canon.h"
#include "research/project_directory.h"
#include "platform/paths.h"

namespace tessary {
namespace {

// One line of the dataset. The visitor in fields supplies the JSON keys, so a new member must be
// listed there to be encoded.
struct DatasetSample {
    std::string knowledge_level = "SOURCE_FACT";
    std::string license;
    std::string source_sha256;
    std::string source_url;
    std::string text;

    template <class V> void fields(V& v) {
        v("knowledge_level", knowledge_level);
        v("license", license);
        v("source_sha256", source_sha256);
        v("source_url", source_url);
        v("text", text);
    }
};

struct DatasetManifest {
    std::string created_at;
    std::string data_sha256;
    std::vector<std::string> knowledge_ids;
    std::string knowledge_level = "RESEARCH_CONCLUSION";
    // A fixed statement, not a computed one: it holds only when the records passed in have been
    // through eligibleEvidence.
    std::string license_policy = "ELIGIBLE_ONLY";
    std::string node_id;
    std::string project_id;
    std::int64_t sample_count = 0;
    std::string schema = "ZELK_AUTONOMOUS_DATASET_MANIFEST_V1";
    std::vector<std::string> source_content_sha256;

    template <class V> void fields(V& v) {
        v("created_at", created_at);
        v("data_sha256", data_sha256);
        v("knowledge_ids", knowledge_ids);
        v("knowledge_level", knowledge_level);
        v("license_policy", license_policy);
        v("node_id", node_id);
        v("project_id", project_id);
        v("sample_count", sample_count);
        v("schema", schema);
        v("source_content_sha256", source_content_sha256);
    }
};

// The samples and the manifest hold only texts and integers, which always encode.
std::string encoded(Result<std::string> text) { return text.ok() ? std::move(*text) : std::string(); }

}  // namespace

// Copies the matching records in capture order, ignoring the case of the status. The full captured
// texts are left behind.
std::vector<EvidenceRecord> eligibleEvidence(const std::vector<sourceCapture>& captures) {
    std::vector<EvidenceRecord> eligible;
    for (const auto& c : captures)
        if (equalFoldASCII(c.evidence.license_status, "ELIGIBLE")) eligible.push_back(c.evidence);
    return eligible;
}

std::string buildDataset(const std::vector<EvidenceRecord>& eligible, const ResearchProject& project) {
    std::string bytes;
    for (const auto& e : eligible) {
        DatasetSample sample;
        sample.license = e.license;
        sample.source_sha256 = e.content_sha256;
        sample.source_url = e.canonical_url;
        // The sample carries the excerpt, not the full text, so its evidence part is at most
        // excerptLimit bytes for records made by captureSource.
        sample.text = "Research objective: " + project.objective + "\nSource: " + e.canonical_url +
                      "\nTitle: " + e.title + "\nEvidence: " + e.excerpt;
        bytes += encoded(json::encode(sample));
        // Every sample ends in a newline, the last one too. Line breaks inside the text are
        // escaped by JSON, so they do not split a sample.
        bytes += '\n';
    }
    return bytes;
}

std::vector<std::string> sourceHashes(const std::vector<EvidenceRecord>& eligible) {
    std::vector<std::string> hashes;
    for (const auto& e : eligible) hashes.push_back(e.content_sha256);
    // Sorting makes the list independent of capture order. Duplicates stay, so its length equals
    // the sample count.
    std::sort(hashes.begin(), hashes.end());
    return hashes;
}

DistilledDataset distillDataset(const std::vector<EvidenceRecord>& eligible, const ResearchProject& project,
                                const std::vector<std::string>& knowledgeIDs, const std::string& nodeID) {
    DistilledDataset d;
    d.bytes = buildDataset(eligible, project);
    const auto samples = static_cast<std::int64_t>(eligible.size());
    DatasetManifest manifest;
    // The time is in the manifest but not in the data: the same evidence and project give the same
    // data hash, while the manifest hash changes with the time.
    manifest.created_at = now();
    manifest.data_sha256 = shaHex(d.bytes);
    manifest.knowledge_ids = knowledgeIDs;
    manifest.node_id = nodeID;
    manifest.project_id = project.id;
    manifest.sample_count = samples;
    manifest.source_content_sha256 = sourceHashes(eligible);
    d.manifest = encoded(canon::JSON(manifest));
    auto& c = d.candidate;
    c.project_id = project.id;
    c.name = project.name + " Autonomous Research Dataset";
    c.knowledge_ids = knowledgeIDs;
    // The hash is taken over these exact bytes, so the manifest must be stored and passed on
    // unchanged.
    c.manifest_sha256 = shaHex(d.manifest);
    c.data_sha256 = manifest.data_sha256;
    c.sample_count = samples;
    // An estimate of one token per four bytes, rounded down: 1003 bytes count as 250.
    c.token_count = static_cast<std::int64_t>(d.bytes.size() / 4);
    c.dataset_base64 = base64Encode(d.bytes);
    return d;
}

// Failures are not reported: without a directory nothing is written, and a failed write does not
// stop the next one.
void writeDatasetFiles(const std::string& home, const std::string& projectID, const DistilledDataset& dataset) {
    auto dir = makeProjectDirectory(home, "datasets", projectID);
    if (!dir.ok()) return;
    // Both files are named by the data hash, so a repeat with the same data replaces them, the
    // manifest then carrying the newer time.
    const std::string stem = joinPath(*dir, dataset.candidate.data_sha256);
    (void)replaceFile(stem + ".jsonl", dataset.bytes, DirectorySync::byCaller);
    (void)replaceFile(stem + ".manifest.json", dataset.manifest, DirectorySync::byCaller);
    syncDirectory(stem);
}

}  // namespace tessary
