// The local control API and status page, served on the loopback interface.
//
// The API has no login of its own, so it defends itself against foreign web pages: a request
// whose Host is not an IP literal or "localhost" with a port of digits (DNS rebinding,
// isLocalHostHeader) or whose target is in absolute form is refused, and so is a POST or PATCH
// that comes from another origin or from a peer that is not on the loopback interface. Nothing
// answers with CORS headers, GET never changes anything, and no answer may be shown in a frame
// of another page (clickjacking).
#pragma once

#include <string>

#include "core/app.h"
#include "json/value.h"
#include "platform/http_server.h"

namespace tessary {

// Answers one request of the local HTTP server.
void serveHTTP(App& app, const ServerRequest& request, ServerResponse& response);

// Answers what serveHTTP answers without blocking (the page, the status document, refusals and
// paths of no route) and returns true; returns false, leaving response as it was, for the
// actions, which save files or start tasks. Fit for the HTTP server's I/O thread: at most it
// takes app.mu shared, briefly, to copy config and state when they changed since the status
// document was last written.
bool serveWithoutBlocking(App& app, const ServerRequest& request, ServerResponse& response);

// Writes value as compact JSON with a final line feed.
void jsonOut(ServerResponse& response, int status, const json::Value& value);

// Whether the request may reach the API at all; the refusal's reason otherwise.
std::optional<std::string> refusedByGuard(const ServerRequest& request);

}  // namespace tessary
