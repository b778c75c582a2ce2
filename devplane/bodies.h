// The shapes of the bodies nodes send, checked member by member before anything is trusted,
// and the check of the signed envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "json/value.h"
#include "platform/crypto.h"

namespace tessary::devplane {

enum class MemberType {
    text,
    boolean,
    integer,          // an integer literal within the signed 64-bit range
    unsignedInteger,  // an integer literal within the unsigned 64-bit range
    textList,         // a list of texts
    list,
    object,
    any,
};

struct MemberRule {
    const char* key;
    MemberType type;
    bool required = true;
    bool nullable = false;  // a required member may be null (an optional one always may)
};

// The first broken rule, as a message for the sender ("missing member \"sequence\"", "member
// \"ready\" must be a boolean"), or none. Members are matched by their exact name; members
// without a rule are allowed. body must be an object.
std::optional<std::string> checkMembers(const json::Value& body, std::span<const MemberRule> rules);

// The unsigned value of an integer literal, or none.
std::optional<std::uint64_t> unsignedValue(const json::Value& v);

// Removes every "signature_b64" member of the object body and checks the removed signature
// (the last one) against the canonical form of what remains, the bytes the node signed.
// Returns the signature's 64 bytes, or none when it is missing, wrong, or not written in
// canonical base64 (88 characters, no blanks, unused low bits zero): nodes write only that
// spelling, so one signature has one text and a copy cannot pass for a new message.
std::optional<std::string> verifyAndStripSignature(json::Value& body, const Ed25519Verifier& key);

// Member rules of each body, the envelope's signature_b64 included.
std::span<const MemberRule> reportRules();
std::span<const MemberRule> inferencePollRules();
std::span<const MemberRule> inferenceCompleteRules();
std::span<const MemberRule> computePollRules();
std::span<const MemberRule> computeCompleteRules();
std::span<const MemberRule> tensorIndexRules();
std::span<const MemberRule> roleApplicationRules();

inline constexpr const char* inferencePollSchema = "ZELK_INFERENCE_WORKER_POLL_V1";
inline constexpr const char* inferenceCompleteSchema = "ZELK_INFERENCE_WORKER_COMPLETE_V1";
inline constexpr const char* computePollSchema = "ZELK_COMPUTE_WORKER_POLL_V1";
inline constexpr const char* computeCompleteSchema = "ZELK_COMPUTE_WORKER_COMPLETE_V1";
inline constexpr const char* tensorIndexSchema = "ZELK_COMPUTE_BOOTSTRAP_TENSOR_INDEX_V1";

}  // namespace tessary::devplane
