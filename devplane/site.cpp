/*
 * Answers a request path from a directory of files, or gives none for a path outside "/site/" and
 * "/robots.txt", which leaves it to the caller. The path's text is checked first, then the place
 * it leads to on disk, and the file is read only when both pass. A refused path and a missing file
 * get the same 404.
 */
#include "devplane/site.h"

#include <algorithm>
#include <filesystem>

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
    // The loop runs once more when start equals the size, so an empty path and a trailing slash
    // ("a/" gives "a", then "") end in an empty segment and are refused.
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
    // A dot counts only in the last segment: "v1.2/works" has no extension.
    const std::string_view ext = dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos
                                     ? std::string_view()
                                     : path.substr(dot);
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".xml") return "application/atom+xml";
    return "application/json";  // the search answers have no extension
}

// The regular file that relative names under dir once every symbolic link on the way is
// resolved; none when it lies outside dir, is not a regular file or does not exist.
std::optional<std::string> fileInside(const std::string& dir, std::string_view relative) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root = fs::canonical(dir, ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::canonical(root / relative, ec);
    if (ec) return std::nullopt;
    // Whole path components are compared, so with root /srv/site the target /srv/site2/a is
    // outside, though its text begins alike.
    if (std::mismatch(root.begin(), root.end(), target.begin(), target.end()).first != root.end()) return std::nullopt;
    if (!fs::is_regular_file(target, ec)) return std::nullopt;
    return target.string();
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
    const auto file = plainRelativePath(relative) ? fileInside(dir, relative) : std::nullopt;
    auto bytes = file ? readFile(*file) : Result<std::string>(Error("not a plain path inside the site"));
    if (!bytes.ok()) {
        response.status = 404;
        response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        response.body = "not found\n";
        return response;
    }
    // The type follows the requested name, not the name a symbolic link resolves to.
    response.headers.emplace_back("Content-Type", mediaType(relative));
    response.body = std::move(*bytes);
    return response;
}

}  // namespace tessary::devplane
