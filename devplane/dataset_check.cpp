/*
 * Binds the payload, decodes its dataset, then compares hash and line count, in that order; the
 * first mismatch ends the check and becomes the reason, so each step can rely on those before it.
 */
#include "devplane/dataset_check.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/app.h"
#include "json/record.h"
#include "platform/crypto.h"
#include "research/dataset.h"

namespace tessary::devplane {
namespace {

std::int64_t lineCount(std::string_view bytes) {
    const auto feeds = std::count(bytes.begin(), bytes.end(), '\n');
    // "a\nb" has one feed plus an unfinished line, so 2; "a\nb\n" is also 2, and no bytes give 0.
    // The empty test must come first, since back() needs a byte.
    return feeds + (!bytes.empty() && bytes.back() != '\n' ? 1 : 0);
}

}  // namespace

std::optional<std::string> datasetCandidateFailure(const json::Value& payload) {
    if (!payload.isObject()) return "the payload is not an object";
    AutonomousDatasetCandidate candidate;
    if (auto read = json::bind(payload, candidate); !read.ok())
        return "the payload is not a dataset candidate: " + read.error().message();
    auto bytes = base64Decode(candidate.dataset_base64);
    if (!bytes.ok()) return "dataset_base64 is not standard padded Base64: " + bytes.error().message();
    if (const std::string hash = shaHex(*bytes); hash != candidate.data_sha256)
        return "the dataset's SHA-256 is " + hash + ", not data_sha256 \"" + candidate.data_sha256 + "\"";
    if (const std::int64_t lines = lineCount(*bytes); lines != candidate.sample_count)
        return "the dataset has " + std::to_string(lines) + " lines, not sample_count " +
               std::to_string(candidate.sample_count);
    return std::nullopt;
}

}  // namespace tessary::devplane
