/*
 * Each body kind has a constant table of member rules, and one generic walk, checkMembers, holds a
 * parsed body against such a table and words the first mismatch for the sender. The accessors at
 * the end hand the tables out as spans. The signature check is a separate step that changes the
 * body: it takes the signature out and serializes what is left. A table that requires
 * signature_b64 must therefore be applied before verifyAndStripSignature, because afterwards that
 * member counts as missing. No state is kept between calls.
 */
#include "devplane/bodies.h"

#include <algorithm>
#include <charconv>

#include "json/canon.h"

namespace tessary::devplane {
namespace {

using T = MemberType;
// Fills the third field of a MemberRule, required, so that a table row reads as a word instead of
// a bare false.
constexpr bool optional = false;

// The two trues on payload mean required and nullable: a null payload passes, an absent one does
// not.
const MemberRule reports[] = {
    {"schema", T::text},
    {"node_id", T::text},
    {"sequence", T::unsignedInteger},
    {"timestamp", T::text},
    {"kind", T::text},
    {"payload", T::any, true, true},
    {"signature_b64", T::text},
};

const MemberRule inferencePolls[] = {
    {"schema", T::text},
    {"node_id", T::text},
    {"timestamp", T::text},
    {"sequence", T::unsignedInteger},
    {"backend_type", T::text},
    {"backend_model", T::text},
    {"checkpoint_id", T::text},
    {"model_manifest_sha256", T::text, optional},
    {"adapter_id", T::text, optional},
    {"ready", T::boolean},
    {"max_concurrent", T::integer},
    {"last_error", T::text, optional},
    {"signature_b64", T::text},
};

const MemberRule inferenceCompletions[] = {
    {"schema", T::text},
    {"node_id", T::text},
    {"task_id", T::text},
    {"lease_token", T::text},
    {"timestamp", T::text},
    {"status_code", T::integer},
    {"response", T::any, optional},
    {"error", T::text, optional},
    {"prompt_tokens", T::integer, optional},
    {"completion_tokens", T::integer, optional},
    {"latency_ms", T::integer, optional},
    {"signature_b64", T::text},
};

// A null backends or transports passes but leaving it out fails, whereas loaded_shard_ids may be
// either null or absent.
const MemberRule computePolls[] = {
    {"schema", T::text},
    {"node_id", T::text},
    {"timestamp", T::text},
    {"sequence", T::unsignedInteger},
    {"runtime_class", T::text},
    {"runtime_version", T::text},
    {"checkpoint_id", T::text},
    {"model_manifest_sha256", T::text},
    {"gpu_name", T::text},
    {"gpu_count", T::integer},
    {"vram_bytes", T::integer},
    {"ram_bytes", T::integer},
    {"max_loaded_shard_bytes", T::integer},
    {"max_concurrent", T::integer},
    {"backends", T::textList, true, true},
    {"transports", T::textList, true, true},
    {"loaded_shard_ids", T::textList, optional},
    {"region", T::text, optional},
    {"network_zone", T::text, optional},
    {"failure_domain", T::text, optional},
    {"peer_latency_ms", T::object, optional},
    {"ready", T::boolean},
    {"last_error", T::text, optional},
    {"signature_b64", T::text},
};

// No rule ties the optional members together: a body with neither response, error nor
// output_object_id still passes.
const MemberRule computeCompletions[] = {
    {"schema", T::text},
    {"node_id", T::text},
    {"task_id", T::text},
    {"lease_token", T::text},
    {"timestamp", T::text},
    {"output_object_id", T::text, optional},
    {"selected_experts", T::list, optional},
    {"route_weights", T::list, optional},
    {"response", T::any, optional},
    {"error", T::text, optional},
    {"latency_ms", T::integer, optional},
    {"prompt_tokens", T::integer, optional},
    {"completion_tokens", T::integer, optional},
    {"token_id", T::integer, optional},
    {"token_text", T::text, optional},
    {"finish_reason", T::text, optional},
    {"signature_b64", T::text},
};

// tensor_index takes a value of any type except null, since it is required and not nullable.
const MemberRule tensorIndexes[] = {
    {"schema", T::text},
    {"node_id", T::text},
    {"timestamp", T::text},
    {"auto_build", T::boolean},
    {"activation_requested", T::boolean},
    {"tensor_index", T::any},
    {"signature_b64", T::text},
};

const MemberRule roleApplications[] = {
    {"node_id", T::text},
    {"reason", T::text},
    {"roles", T::textList},
};

// Judges the number's text, not its value, so 1.0 and 1e3 are refused although they are whole. An
// empty text or a lone "-" fails the length test before all_of could accept an empty range.
bool isIntegerLiteral(const std::string& text) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    return i < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                                          [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> signedValue(const json::Value& v) {
    if (!v.isNumber() || !isIntegerLiteral(v.numberText())) return std::nullopt;
    const std::string& text = v.numberText();
    std::int64_t out = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // The literal test does not bound the size: 9223372036854775808 is all digits but one above
    // the signed maximum, and from_chars reports it through ec.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return out;
}

const char* typeText(MemberType type) {
    switch (type) {
        case T::text: return "a text";
        case T::boolean: return "a boolean";
        case T::integer: return "an integer";
        case T::unsignedInteger: return "an unsigned integer";
        case T::textList: return "a list of texts";
        case T::list: return "a list";
        case T::object: return "an object";
        case T::any: return "a value";
    }
    return "a value";
}

bool hasType(const json::Value& v, MemberType type) {
    switch (type) {
        case T::text: return v.isString();
        case T::boolean: return v.isBool();
        case T::integer: return signedValue(v).has_value();
        case T::unsignedInteger: return unsignedValue(v).has_value();
        case T::textList:
            // An empty array passes, as all_of holds for an empty range.
            return v.isArray() &&
                   std::all_of(v.asArray().begin(), v.asArray().end(), [](const json::Value& e) { return e.isString(); });
        case T::list: return v.isArray();
        case T::object: return v.isObject();
        case T::any: return true;
    }
    return false;
}

}  // namespace

std::optional<std::uint64_t> unsignedValue(const json::Value& v) {
    if (!v.isNumber()) return std::nullopt;
    const std::string& text = v.numberText();
    // Refuses every minus sign, so "-0" gives none here although signedValue reads it as 0.
    if (!isIntegerLiteral(text) || text.starts_with('-')) return std::nullopt;
    std::uint64_t out = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return out;
}

std::optional<std::string> checkMembers(const json::Value& body, std::span<const MemberRule> rules) {
    // Rules are tried in table order, so with several faults the sender hears of the one listed
    // first, wherever it stands in the body.
    for (const auto& rule : rules) {
        const json::Value* v = body.find(rule.key);
        const std::string quoted = std::string("\"") + rule.key + "\"";
        if (!v) {
            if (rule.required) return "missing member " + quoted;
            continue;
        }
        // Null is settled before the type test, which would refuse it for a text and accept it for
        // T::any. An optional member set to null thus counts as absent.
        if (v->isNull()) {
            if (rule.required && !rule.nullable) return "member " + quoted + " must not be null";
            continue;
        }
        if (!hasType(*v, rule.type)) return "member " + quoted + " must be " + typeText(rule.type);
    }
    return std::nullopt;
}

// The body stays stripped even when the check then fails, so a caller that needs the received form
// must keep it beforehand.
std::optional<std::string> verifyAndStripSignature(json::Value& body, const Ed25519Verifier& key) {
    if (!body.isObject()) return std::nullopt;
    auto& members = body.asObject();
    std::optional<std::string> signature;
    std::erase_if(members, [&](const json::Member& m) {
        if (m.first != "signature_b64") return false;
        // Each match overwrites the one before, so a last signature that is not a string clears an
        // earlier valid one and the check fails.
        signature = m.second.isString() ? std::optional(m.second.asString()) : std::nullopt;
        return true;
    });
    if (!signature) return std::nullopt;
    auto raw = base64Decode(*signature);
    // Encoding the bytes again and comparing pins the spelling. 64 bytes are 21 groups of three
    // plus one byte, giving 84 + 4 = 88 characters; the last byte fills 8 of the 12 bits in its
    // two characters, and the 4 left over could otherwise vary without changing the bytes.
    if (!raw.ok() || raw->size() != 64 || base64Encode(*raw) != *signature) return std::nullopt;
    std::string canonical;
    // Must follow the removal above, since a signature cannot cover its own text. Members without
    // a rule are still in the body and so are covered too.
    canon::writeGeneric(canonical, body);
    if (!key.verify(canonical, *raw)) return std::nullopt;
    return std::move(*raw);
}

// The spans view arrays that live as long as the program, and take their length from them, so a
// row added to a table needs no change here.
std::span<const MemberRule> reportRules() { return reports; }
std::span<const MemberRule> inferencePollRules() { return inferencePolls; }
std::span<const MemberRule> inferenceCompleteRules() { return inferenceCompletions; }
std::span<const MemberRule> computePollRules() { return computePolls; }
std::span<const MemberRule> computeCompleteRules() { return computeCompletions; }
std::span<const MemberRule> tensorIndexRules() { return tensorIndexes; }
std::span<const MemberRule> roleApplicationRules() { return roleApplications; }

}  // namespace tessary::devplane
