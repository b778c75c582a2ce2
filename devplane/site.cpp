#include "devplane/site.h"

#include "platform/files.h"

namespace tessary::devplane {
namespace {

constexpr std::string_view sitePrefix = "/site/";

bool plainRelativePath(std::string_view path) {
    for (char c : path) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '/';
        if (!allowed) return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment[0] == '.') return false;
        start = end + 1;
    }
    return true;
}

std::string mediaType(std::string_view path) {
    const auto dot = path.rfind('.');
    const std::string_view ext = dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos
                                     ? std::string_view()
                                     : path.substr(dot);
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".xml") return "application/atom+xml";
    return "application/json";  // the search answers have no extension
}

}  // namespace

std::optional<ServerResponse> siteFile(const std::string& dir, std::string_view path) {
    std::string_view relative;
    if (path == "/robots.txt")
        relative = "robots.txt";
    else if (path.starts_with(sitePrefix))
        relative = path.substr(sitePrefix.size());
    else
        return std::nullopt;

    ServerResponse response;
    auto bytes = plainRelativePath(relative) ? readFile(dir + "/" + std::string(relative))
                                             : Result<std::string>(Error("not a plain path"));
    if (!bytes.ok()) {
        response.status = 404;
        response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        response.body = "not found\n";
        return response;
    }
    response.headers.emplace_back("Content-Type", mediaType(relative));
    response.body = std::move(*bytes);
    return response;
}

}  // namespace tessary::devplane
