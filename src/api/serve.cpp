#include "api/serve.h"

namespace tessary {

void notFound(ServerResponse& response) {
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    response.body = "404 page not found\n";
}

void serveHTTP(App&, const ServerRequest&, ServerResponse& response) { notFound(response); }

}  // namespace tessary
