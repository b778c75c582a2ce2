/*
 * Checks the path from captured sources to a dataset: captures are filtered by licence status, the
 * records left become JSON lines, and those lines are tied by hashes to a manifest and a
 * candidate, which are then written to files. The expectations compare long stretches of text
 * literally, so member order, escaping and line ends are held fixed as well. Hashes are recomputed
 * from the bytes instead of being written out, since the manifest carries its creation time and so
 * changes from run to run.
 */
#include "research/dataset.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/app.h"
#include "json/parse.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// The URL and title are built from sha, so a record can be recognised in the output by that one
// label; it is a short name here, not a real digest.
EvidenceRecord evidence(const std::string& sha, const std::string& licenseStatus, const std::string& excerpt = "fact") {
    EvidenceRecord e;
    e.content_sha256 = sha;
    e.license_status = licenseStatus;
    e.license = "MIT LICENSE";
    e.canonical_url = "https://example.org/" + sha;
    e.title = "Title " + sha;
    e.excerpt = excerpt;
    return e;
}

ResearchProject project() {
    ResearchProject p;
    p.id = "ds-1";
    p.name = "Heat sinks";
    p.objective = "Passive <cooling> & fins";
    return p;
}

TEST(Dataset, EligibleEvidenceIgnoresLetterCase) {
    std::vector<sourceCapture> captures;
    // Letter case is folded but blanks are not trimmed: "ElIgIbLe" is kept, "Eligible " with its
    // trailing blank is dropped. Three of the six remain, in capture order.
    for (const char* status : {"ELIGIBLE", "UNKNOWN", "eligible", "", "Eligible ", "ElIgIbLe"})
        captures.push_back({evidence(status, status), "text", "path"});
    std::vector<std::string> kept;
    for (const auto& e : eligibleEvidence(captures)) kept.push_back(e.license_status);
    EXPECT_EQ(kept, (std::vector<std::string>{"ELIGIBLE", "eligible", "ElIgIbLe"}));
}

TEST(Dataset, LinesAndSourceHashes) {
    // The hashes are out of order and "aa" comes twice, so a missing sort or a removed duplicate
    // would show. The dataset itself keeps the order given, which is why its first line is the one
    // for "cc".
    const std::vector<EvidenceRecord> eligible{evidence("cc", "ELIGIBLE", "a < b\nc"), evidence("aa", "ELIGIBLE"),
                                               evidence("bb", "ELIGIBLE"), evidence("aa", "ELIGIBLE")};
    const std::string bytes = buildDataset(eligible, project());
    const std::string first =
        R"({"knowledge_level":"SOURCE_FACT","license":"MIT LICENSE","source_sha256":"cc",)"
        R"("source_url":"https://example.org/cc","text":"Research objective: Passive \u003ccooling\u003e \u0026 fins\n)"
        R"(Source: https://example.org/cc\nTitle: Title cc\nEvidence: a \u003c b\nc"})"
        "\n";
    EXPECT_EQ(bytes.substr(0, first.size()), first);
    // Four records give four line ends, although the text of each spans several lines: a break
    // inside a value is written as a backslash and an n.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 4);
    EXPECT_EQ(sourceHashes(eligible), (std::vector<std::string>{"aa", "aa", "bb", "cc"}))
        << "sorted by bytes, duplicates kept";
    EXPECT_EQ(buildDataset({}, project()), "");
}

TEST(Dataset, ManifestAndCandidate) {
    const std::vector<EvidenceRecord> eligible{evidence("cc", "ELIGIBLE"), evidence("aa", "eligible"),
                                               evidence("bb", "ELIGIBLE")};
    struct Case {
        std::vector<std::string> knowledgeIDs;
        std::string written;
    };
    // Knowledge identifiers stay in the order given, K-2 before K-1, while the source hashes in
    // the same manifest are sorted. An empty list is written as [] and not left out.
    const Case cases[] = {{{}, "[]"}, {{"K-2", "K-1"}, R"(["K-2","K-1"])"}};
    for (const auto& c : cases) {
        const DistilledDataset d = distillDataset(eligible, project(), c.knowledgeIDs, "node-7");
        EXPECT_EQ(d.bytes, buildDataset(eligible, project()));
        auto parsed = json::parse(d.manifest);
        ASSERT_TRUE(parsed.ok());
        // The creation time cannot be foretold, so it is read back from the manifest and put into
        // the expected text.
        const std::string createdAt = parsed->find("created_at")->asString();
        EXPECT_EQ(d.manifest, R"({"created_at":")" + createdAt + R"(","data_sha256":")" + shaHex(d.bytes) +
                                  R"(","knowledge_ids":)" + c.written +
                                  R"(,"knowledge_level":"RESEARCH_CONCLUSION","license_policy":"ELIGIBLE_ONLY",)"
                                  R"("node_id":"node-7","project_id":"ds-1","sample_count":3,)"
                                  R"("schema":"ZELK_AUTONOMOUS_DATASET_MANIFEST_V1",)"
                                  R"("source_content_sha256":["aa","bb","cc"]})");

        const auto& candidate = d.candidate;
        EXPECT_EQ(candidate.manifest_sha256, shaHex(d.manifest));
        EXPECT_EQ(candidate.data_sha256, shaHex(d.bytes));
        EXPECT_EQ(candidate.sample_count, 3);
        // Integer division drops the remainder: 1003 bytes would count as 250 tokens.
        EXPECT_EQ(candidate.token_count, static_cast<std::int64_t>(d.bytes.size() / 4));
        EXPECT_EQ(*base64Decode(candidate.dataset_base64), d.bytes);
        const std::string json = *json::encode(candidate);
        // The comparison stops before the manifest hash, and the next one takes up again at
        // sample_count.
        EXPECT_EQ(json.substr(0, json.find(R"(,"manifest_sha256")")),
                  R"({"project_id":"ds-1","name":"Heat sinks Autonomous Research Dataset",)"
                  R"("knowledge_level":"RESEARCH_CONCLUSION","knowledge_ids":)" + c.written);
        EXPECT_NE(json.find(R"("sample_count":3,"token_count":)" + std::to_string(d.bytes.size() / 4) +
                            R"(,"license_status":"ELIGIBLE","pii_status":"REDACTED","safety_status":"APPROVED",)"
                            R"("poison_risk":0.05,"quality_score":0.86,"dataset_base64":")"),
                  std::string::npos)
            << json;
    }
}

TEST(Dataset, FilesNamedByTheirHashes) {
    test::TempDir home;
    const auto d = distillDataset({evidence("aa", "ELIGIBLE")}, project(), {}, "n");
    writeDatasetFiles(home.str(), "ds-1", d);
    const std::string dir = home.str("datasets/ds-1");
    // Both files are named by the data hash; the manifest's own hash stands in the candidate.
    const std::string data = home.read("datasets/ds-1/" + d.candidate.data_sha256 + ".jsonl");
    const std::string manifest = home.read("datasets/ds-1/" + d.candidate.data_sha256 + ".manifest.json");
    EXPECT_EQ(shaHex(data), d.candidate.data_sha256);
    EXPECT_EQ(shaHex(manifest), d.candidate.manifest_sha256);
    EXPECT_EQ(fileMode(dir), 0700);
    EXPECT_EQ(fileMode(dir + "/" + d.candidate.data_sha256 + ".jsonl"), 0600);
    EXPECT_EQ(fileMode(dir + "/" + d.candidate.data_sha256 + ".manifest.json"), 0600);

    // Failures are passed over, and an id that could name another place writes nothing.
    test::TempDir blocked;
    // With a plain file in the way no directory can be made, and the call has to return without
    // throwing.
    blocked.write("datasets", "a file where the directory should be");
    writeDatasetFiles(blocked.str(), "ds-1", d);
    test::TempDir other;
    // The home "inner" does not exist beforehand, so its absence afterwards shows that the id is
    // refused before even the home is created.
    for (const char* id : {"..", "../x", "a/b", ""}) writeDatasetFiles(other.str("inner"), id, d);
    EXPECT_FALSE(fs::exists(other.str("inner")));
    EXPECT_FALSE(fs::exists(other.str("x")));
}

}  // namespace
}  // namespace tessary
