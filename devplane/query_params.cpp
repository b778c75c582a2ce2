/*
 * Decodes a request's query into an ordered list that keeps repeated names, and looks a name up so
 * that its last value wins.
 */
#include "devplane/query_params.h"

#include "core/url.h"

namespace tessary::devplane {

std::optional<Params> queryParams(std::string_view query) {
    Params params;
    bool decoded = forEachQueryPiece(query, [&](std::string_view pair) {
        auto eq = pair.find('=');
        auto key = queryUnescape(pair.substr(0, eq));
        // "a" gives the key "a" with an empty value; "a=b=c" splits at the first '=' into "a" and
        // "b=c".
        auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!key || !value) return false;
        params.emplace_back(std::move(*key), std::move(*value));
        return true;
    });
    if (!decoded) return std::nullopt;
    return params;
}

std::optional<std::string> param(const Params& params, std::string_view key) {
    std::optional<std::string> found;
    for (const auto& [k, v] : params)
        if (k == key) found = v;
    return found;
}

}  // namespace tessary::devplane
