// The research model service: an operator-configured HTTP endpoint that synthesis, query
// expansion and spatial design ask for help. One transport serves all three requests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/app.h"
#include "core/config.h"
#include "platform/context.h"
#include "platform/http_client.h"

namespace tessary {

// How one kind of request reads its answer.
struct ModelAnswerRule {
    const char* label;           // error prefix: "<label> HTTP <status>: <body>"
    std::size_t limit;           // bytes of the answer read
    bool refuseAtLimit;          // an answer that reaches the limit is an error rather than cut
};

inline constexpr ModelAnswerRule synthesisAnswer{"research model", 16u << 20, false};
inline constexpr ModelAnswerRule queryExpansionAnswer{"research model", 2u << 20, false};
inline constexpr ModelAnswerRule spatialDesignAnswer{"spatial design model", 16u << 20, true};

// Posts requestJSON (a compact JSON object) to config.research_model_url exactly as stored,
// with Content-Type application/json and, when a key is set, a bearer Authorization; bounded
// by runContext and the client's own limit; never repeated. Returns none when the URL is
// blank (the service is off), the body of a 2xx answer, or an error: the client's, "response
// exceeds configured limit", or "<label> HTTP <status>: <body read>".
Result<std::optional<std::string>> askResearchModel(const HttpClient& client, const LocalConfig& config,
                                                    const std::string& requestJSON, const Context& runContext,
                                                    const ModelAnswerRule& rule);

// askResearchModel with the app's client and a copy of its configuration taken under app.mu,
// the answer of a 2xx status decoded into an Answer record (the decoder's error when it does
// not decode as a whole). None when the service is off.
template <class Answer>
Result<std::optional<Answer>> askResearchModelFor(const App& app, const std::string& requestJSON,
                                                  const Context& runContext, const ModelAnswerRule& rule) {
    LocalConfig config;
    {
        std::shared_lock lock(app.mu);
        config = app.config;
    }
    auto body = askResearchModel(*app.client, config, requestJSON, runContext, rule);
    if (!body.ok()) return body.error();
    if (!*body) return std::optional<Answer>();
    Answer answer;
    if (auto s = json::decode(**body, answer); !s.ok()) return s.error();
    return std::optional<Answer>(std::move(answer));
}

}  // namespace tessary
