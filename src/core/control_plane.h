// The control-plane client: one request function for JSON exchanges, the signed envelope and
// the sequenced report channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "core/app.h"
#include "json/canon.h"
#include "json/record.h"
#include "platform/http_client.h"

namespace tessary {

inline constexpr std::size_t apiAnswerLimit = 64u << 20;
// An answer outside 200 to 299 is read only this far: enough for an "error" member far longer
// than the error text keeps. A longer answer that no longer parses gives its first bytes instead.
inline constexpr std::size_t apiErrorAnswerLimit = 64u << 10;
inline constexpr const char* reportSchema = "ZELK_TESSARY_REPORT_V1";

// Marks "no request body" and "no answer record" for apiJSON.
struct NoBody {};
struct NoAnswer {
    template <class V> void fields(V&) {}
};

// Sends one request and returns the body of a 2xx answer. Headers: Content-Type only with a
// body, Authorization only with a token. Any other status gives "HTTP <code>: <text>", the
// text being the answer's "error" member or, when that is empty, the answer as read (at most
// apiErrorAnswerLimit bytes, and at most peerTextLimit of them in the error). With ctx,
// the request ends when ctx does (its connection closed, so the control plane sees it).
Result<std::string> apiRequest(const HttpClient& client, const std::string& method, const std::string& url,
                               const std::string& token, std::optional<std::string> body,
                               const Context* ctx = nullptr);

// apiRequest with the body encoded as compact JSON and a 2xx answer decoded into answer
// (when one is given; an empty answer then fails to decode).
template <class Body = NoBody, class Answer = NoAnswer>
Status apiJSON(const HttpClient& client, const std::string& method, const std::string& url,
               const std::string& token, const Body& body = {}, Answer* answer = nullptr,
               const Context* ctx = nullptr) {
    std::optional<std::string> encoded;
    if constexpr (!std::is_same_v<Body, NoBody>) {
        auto text = json::encode(body);
        if (!text.ok()) return text.error();
        encoded = std::move(*text);
    }
    auto reply = apiRequest(client, method, url, token, std::move(encoded), ctx);
    if (!reply.ok()) return reply.error();
    if (answer) return json::decode(*reply, *answer);
    return {};
}

// What a worker tick asks of its loop: the next poll at the next tick, or at once because the
// tick completed a task and the control plane may hold more (the tick paces idle polling only).
enum class NextPoll { onTick, now };

// server_url without its trailing slashes, followed by path (which begins with "/").
std::string apiURL(const CompanionConfig& companion, std::string_view path);

// A request body followed by its signature: the body's members in their order, then
// signature_b64, the Base64 Ed25519 signature over the body's canonical JSON.
template <class Body>
struct Signed {
    Body body;
    std::string signature_b64;
    template <class V> void fields(V& v) {
        body.fields(v);
        v("signature_b64", signature_b64);
    }
};

// The standard Base64 of signer's Ed25519 signature over the body's canonical JSON; fails only
// when the body cannot be written as JSON.
template <class Body>
Result<std::string> bodySignature(const Ed25519Signer& signer, const Body& body) {
    auto bytes = canon::JSON(body);
    if (!bytes.ok()) return bytes.error();
    return base64Encode(signer.sign(*bytes));
}

template <class Body>
Result<Signed<Body>> signBody(const Ed25519Signer& signer, Body body) {
    auto signature = bodySignature(signer, body);
    if (!signature.ok()) return signature.error();
    return Signed<Body>{std::move(body), std::move(*signature)};
}

struct TessaryReportBody {
    std::string schema = reportSchema;
    std::string node_id;
    std::uint64_t sequence = 0;
    std::string timestamp;
    std::string kind;
    json::Value payload;
    template <class V> void fields(V& v) {
        v("schema", schema);
        v("node_id", node_id);
        v("sequence", sequence);
        v("timestamp", timestamp);
        v("kind", kind);
        v("payload", payload);
    }
};
using TessaryReport = Signed<TessaryReportBody>;

// A report of kind with the encoded payload, numbered by a sequence number that is reserved on
// disk before the report is signed, so a number that leaves the node is never handed out again.
Result<TessaryReport> signedReportValue(App& app, const std::string& kind, json::Value payload);

template <class Payload>
Result<TessaryReport> signedReport(App& app, const std::string& kind, const Payload& payload) {
    auto value = json::toValue(payload);
    if (!value.ok()) return value.error();
    return signedReportValue(app, kind, std::move(*value));
}

// Signs and posts a report to /api/v1/tessary/reports; a 2xx answer is decoded into answer
// when one is given.
template <class Payload, class Answer = NoAnswer>
Status report(App& app, const std::string& kind, const Payload& payload, Answer* answer = nullptr) {
    auto signedBody = signedReport(app, kind, payload);
    if (!signedBody.ok()) return signedBody.error();
    return apiJSON(*app.client, "POST", apiURL(app.companion, "/api/v1/tessary/reports"), app.companion.auth_token,
                   *signedBody, answer);
}

}  // namespace tessary
