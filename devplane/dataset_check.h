// The control plane's own check of a dataset candidate against the dataset it carries.
//
// The node's report is accepted whatever the check finds (the node cannot be told to send the
// candidate again); a candidate that fails is kept and shown as failing, with the reason.
// manifest_sha256 is not checked: the manifest itself does not travel, and it holds the time
// it was made, so it cannot be rebuilt from the candidate.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace tessary::devplane {

// Why the payload of a "DATASET_CANDIDATE" report fails, or none when it passes: it reads as a
// candidate, dataset_base64 is standard Base64 with padding, the SHA-256 of the decoded bytes is
// data_sha256 and the bytes hold sample_count lines (a last line without its line feed counts).
std::optional<std::string> datasetCandidateFailure(const json::Value& payload);

}  // namespace tessary::devplane
