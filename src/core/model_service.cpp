/*
 * Sends one request to the configured research model and sorts the outcome into none, a body or an
 * error. The checks run in a fixed order: service off, client error, size limit, HTTP status. The
 * caller's rule supplies the limit and the wording of the status error.
 */
#include "core/model_service.h"

#include "core/text.h"

namespace tessary {

Result<std::optional<std::string>> askResearchModel(const HttpClient& client, const LocalConfig& config,
                                                    const std::string& requestJSON, const Context& runContext,
                                                    const ModelAnswerRule& rule) {
    // Trimming serves this test only; the URL is sent untrimmed.
    if (trimSpace(config.research_model_url).empty()) return std::optional<std::string>();
    HttpRequest request;
    request.method = "POST";
    request.url = config.research_model_url;
    request.headers.emplace_back("Content-Type", "application/json");
    if (!config.research_model_api_key.empty())
        request.headers.emplace_back("Authorization", "Bearer " + config.research_model_api_key);
    request.body = requestJSON;
    request.maxBodyBytes = rule.limit;
    request.context = &runContext;
    auto response = client.send(request);
    if (!response.ok()) return response.error();
    // A body of exactly the limit is refused too, as it may have been cut there. Coming before the
    // status test, this also hides the status of an oversized error answer.
    if (rule.refuseAtLimit && response->body.size() >= rule.limit) return Error("response exceeds configured limit");
    if (response->status < 200 || response->status > 299)
        return Error(std::string(rule.label) + " HTTP " + std::to_string(response->status) + ": " +
                     boundedPeerText(response->body));
    return std::optional<std::string>(std::move(response->body));
}

}  // namespace tessary
