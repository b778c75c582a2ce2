/*
 * Carries one HTTP exchange with the control plane from request to body or error, and builds the
 * signed reports sent over it. apiRequest caps what it reads and turns a status outside 200 to 299
 * into an error text. signedReportValue only prepares a report; posting it is left to its caller.
 */
#include "core/control_plane.h"

#include "core/text.h"

namespace tessary {
namespace {

struct ErrorAnswer {
    std::string error;
    template <class V> void fields(V& v) { v("error", error); }
};

}  // namespace

Result<std::string> apiRequest(const HttpClient& client, const std::string& method, const std::string& url,
                               const std::string& token, std::optional<std::string> body,
                               const Context* ctx) {
    HttpRequest request;
    request.context = ctx;
    request.method = method;
    request.url = url;
    request.maxBodyBytes = apiAnswerLimit;
    request.maxErrorBodyBytes = apiErrorAnswerLimit;
    // Presence decides, not length: an empty string that was passed in still gets the Content-Type
    // header.
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
    }
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    auto response = client.send(request);
    if (!response.ok()) return response.error();
    if (response->status >= 200 && response->status <= 299) return std::move(response->body);
    ErrorAnswer answer;
    (void)json::decode(response->body, answer);
    const std::string& text = answer.error.empty() ? response->body : answer.error;
    return Error("HTTP " + std::to_string(response->status) + ": " + boundedPeerText(text));
}

std::string apiURL(const CompanionConfig& companion, std::string_view path) {
    std::string base = companion.server_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base.append(path);
}

Result<TessaryReport> signedReportValue(App& app, const std::string& kind, json::Value payload) {
    // Call without holding app.mu, since this may write and flush files. Signing comes later, so a
    // failure there uses up the number and leaves a gap in the sequence.
    auto sequence = app.nextSequence();
    if (!sequence.ok()) return sequence.error().wrap("persist report sequence");
    TessaryReportBody body;
    body.node_id = app.companion.node_id;
    body.sequence = *sequence;
    body.timestamp = now();
    body.kind = kind;
    body.payload = std::move(payload);
    return signBody(*app.signer, std::move(body));
}

}  // namespace tessary
