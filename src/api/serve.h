// The local control API and status page.
#pragma once

#include "core/app.h"
#include "platform/http_server.h"

namespace tessary {

// Answers one request of the local HTTP server.
void serveHTTP(App& app, const ServerRequest& request, ServerResponse& response);

// The answer to every method and path that the API does not serve.
void notFound(ServerResponse& response);

}  // namespace tessary
