// A stand-in for the companion application's compute bootstrap service, for the demo. It
// answers as a node that holds only part of the Grok-1 weights, so the agent's compute
// bootstrap ends waiting for a full-weight node instead of failing to reach a companion.
#pragma once

#include "core/config.h"
#include "platform/http_server.h"

namespace tessary::devplane {

inline constexpr const char* companionStandinListen = "127.0.0.1:8791";
inline constexpr const char* companionBootstrapPath = "/api/tessary/bootstrap";

// GET companionBootstrapPath: 200 with the bootstrap record of a partial-weight node (the three
// full-weight conditions false) naming the companion's node, server and data folder, never its
// token or key. Another method there is 405; any other path 404.
ServerResponse companionStandinAnswer(const ServerRequest& request, const CompanionConfig& companion);

}  // namespace tessary::devplane
