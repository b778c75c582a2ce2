#include "devplane/companion_standin.h"

#include <string>

#include "compute/bootstrap.h"
#include "json/record.h"

namespace tessary::devplane {
namespace {

ServerResponse textAnswer(int status, std::string body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

}  // namespace

ServerResponse companionStandinAnswer(const ServerRequest& request, const CompanionConfig& companion) {
    // The query string is cut off before comparing. Without a '?', find returns npos and substr
    // keeps the whole target.
    if (request.target.substr(0, request.target.find('?')) != companionBootstrapPath)
        return textAnswer(404, "not found\n");
    if (request.method != "GET") {
        ServerResponse response = textAnswer(405, "method not allowed\n");
        response.headers.emplace_back("Allow", "GET");
        return response;
    }
    CompanionComputeBootstrap node;  // the three full-weight conditions stay false
    node.format = "ZELK_COMPANION_COMPUTE_BOOTSTRAP_STANDIN";
    node.server_url = companion.server_url;
    node.node_id = companion.node_id;
    node.data_dir = companion.data_dir;
    auto body = json::encode(node);
    if (!body.ok()) return textAnswer(500, body.error().message() + "\n");
    return {200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(*body)};
}

}  // namespace tessary::devplane
