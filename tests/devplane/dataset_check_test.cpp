/*
 * Posts DATASET_CANDIDATE reports from a table as one node, then reads the admin API and the admin
 * page to see what the dataset check recorded. A row holds a payload and the start of the reason
 * expected for it. The node's reply must equal the one a plain report gets, so the verdict shows
 * on the admin side alone. Row order matters: it sets the sequence numbers and is read backwards
 * from the listing.
 */
#include <string>
#include <vector>

#include "devplane/admin_page.h"
#include "devplane_fixture.h"
#include "json/record.h"
#include "research/dataset.h"

namespace tessary::devplane::test {
namespace {

constexpr const char* reportsPath = "/api/v1/tessary/reports";
const std::string twoLines = "{\"text\":\"first\"}\n{\"text\":\"second\"}\n";

// A candidate that carries its bytes faithfully; the cases below spoil one member at a time.
AutonomousDatasetCandidate faithful(const std::string& bytes, std::int64_t samples) {
    AutonomousDatasetCandidate c;
    c.project_id = "p1";
    c.name = "P1 Autonomous Research Dataset";
    c.manifest_sha256 = shaHex("manifest");
    c.data_sha256 = shaHex(bytes);
    c.sample_count = samples;
    // Four bytes to a token, rounded down: the 35 bytes of twoLines give 8.
    c.token_count = static_cast<std::int64_t>(bytes.size() / 4);
    c.dataset_base64 = base64Encode(bytes);
    return c;
}

struct CandidateCase {
    const char* name;
    json::Value payload;
    std::string reason;  // empty when the candidate passes
};

std::vector<CandidateCase> candidateCases() {
    // Builds a fresh candidate per call, so a change made for one row cannot reach another and the
    // members left alone still describe twoLines.
    auto spoiled = [](auto change) {
        AutonomousDatasetCandidate c = faithful(twoLines, 2);
        change(c);
        return *json::toValue(c);
    };
    const std::string unpadded = base64Encode("ab").substr(0, 3);  // "YWI=" without its "="
    // The second row pins the line count: "a\nb" holds one line feed but counts as two samples.
    return {
        {"faithful", spoiled([](auto&) {}), ""},
        {"last line without its line feed", *json::toValue(faithful("a\nb", 2)), ""},
        {"not Base64", spoiled([](auto& c) { c.dataset_base64 = "not base64!"; }),
         "dataset_base64 is not standard padded Base64"},
        {"Base64 without padding", spoiled([&](auto& c) { c.dataset_base64 = unpadded; }),
         "dataset_base64 is not standard padded Base64"},
        {"hash of other bytes", spoiled([](auto& c) { c.data_sha256 = shaHex("other bytes"); }),
         "the dataset's SHA-256 is " + shaHex(twoLines) + ", not data_sha256 \"" + shaHex("other bytes") + "\""},
        {"one sample too many", spoiled([](auto& c) { c.sample_count = 3; }),
         "the dataset has 2 lines, not sample_count 3"},
        {"payload that is not an object", json::Value("a dataset"), "the payload is not an object"},
    };
}

TEST_F(DevplaneTest, DatasetCandidatesAreCheckedKeptAndAcceptedAlike) {
    const auto cases = candidateCases();
    const auto plain = post(reportsPath, signedReport(a, 1, "PROJECT_PHASE", json::Object{{"project_id", "p1"}}), a);
    ASSERT_EQ(plain.status, 200) << plain.body;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The plain report took sequence 1, so the seven rows take 2 to 8.
        auto reply = post(reportsPath, signedReport(a, 2 + i, "DATASET_CANDIDATE", cases[i].payload), a);
        EXPECT_EQ(reply.status, plain.status) << cases[i].name;
        EXPECT_EQ(reply.body, plain.body) << cases[i].name << ": the node hears the same whatever the check finds";
    }

    auto twin = answer(send("GET", "/admin/api/reports?kind=DATASET_CANDIDATE"));
    const auto& reports = twin.find("reports")->asArray();
    // Must stop the test on a mismatch, because the loop below indexes reports by row.
    ASSERT_EQ(reports.size(), cases.size()) << "every candidate is kept";
    const std::string html = send("GET", "/").body;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CandidateCase& c = cases[i];
        // Row 0 was sent first, so it sits at index 6 of 7.
        const json::Value* check = reports[cases.size() - 1 - i].find("dataset_check");  // newest first
        ASSERT_NE(check, nullptr) << c.name;
        EXPECT_EQ(check->find("passed")->asBool(), c.reason.empty()) << c.name;
        const std::string reason = check->find("reason")->asString();
        // A passing row's empty reason is a prefix of any text, so the next check is the one that
        // demands an empty reason there.
        EXPECT_TRUE(reason.starts_with(c.reason)) << c.name << ": " << reason;
        EXPECT_EQ(c.reason.empty(), reason.empty()) << c.name;
        if (!reason.empty()) {
            // The reasons contain quotes and apostrophes, so the page is searched for their
            // escaped form.
            EXPECT_NE(html.find(htmlEscape(reason)), std::string::npos) << c.name;
        }
    }
    auto occurrences = [&](const std::string& s) {
        std::size_t n = 0;
        for (auto at = html.find(s); at != std::string::npos; at = html.find(s, at + 1)) ++n;
        return n;
    };
    // The first two rows pass and the other five fail, one badge each.
    EXPECT_EQ(occurrences(">PASSED</span>"), 2u);
    EXPECT_EQ(occurrences(">FAILED</span>"), 5u);
    auto phases = answer(send("GET", "/admin/api/reports?kind=PROJECT_PHASE"));
    EXPECT_EQ(phases.find("reports")->asArray()[0].find("dataset_check"), nullptr) << "only candidates are checked";
}

}  // namespace
}  // namespace tessary::devplane::test
