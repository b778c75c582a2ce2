/*
 * Searches GitHub repositories and turns the hits into code candidates. searchHTTPJSON binds the
 * answer to the structs, and Search copies one repository at a time, settles its licence and
 * leaves scoring to finishCandidate. Hits are requested by falling star count, so the rank given
 * here follows stars until the final ranking replaces it.
 */
#include "discovery/provider.h"

#include <optional>

namespace tessary {
namespace {

struct GithubLicense {
    std::string spdx_id, name;
    template <class V> void fields(V& v) {
        v("spdx_id", spdx_id);
        v("name", name);
    }
};

struct GithubRepository {
    std::string html_url, full_name, description, updated_at;
    std::optional<GithubLicense> license;
    template <class V> void fields(V& v) {
        v("html_url", html_url);
        v("full_name", full_name);
        v("description", description);
        v("updated_at", updated_at);
        v("license", license);
    }
};

struct GithubAnswer {
    std::vector<GithubRepository> items;
    template <class V> void fields(V& v) { v("items", items); }
};

}  // namespace

Result<std::vector<SourceCandidate>> githubProvider::Search(const Context& ctx, const App& app, const std::string& query,
                                                            int limit) const {
    std::string url = app.endpoints.github + "/search/repositories?q=" + queryEscape(query) +
                      "&sort=stars&order=desc&per_page=" + std::to_string(limit);
    HttpHeaders headers = {
        {"Accept", "application/vnd.github+json"},
        {"X-GitHub-Api-Version", "2022-11-28"},
        {"User-Agent", app.config.user_agent},
    };
    // The token needs a test of its own: searchHTTPBody leaves out blank header values, but
    // "Bearer " without a token trims to "Bearer" and would not count as blank.
    if (!app.config.github_token.empty()) headers.emplace_back("Authorization", "Bearer " + app.config.github_token);
    GithubAnswer answer;
    if (auto s = searchHTTPJSON(ctx, *app.client, "GET", url, headers, {"items"}, limit, answer); !s.ok())
        return s.error();
    std::vector<SourceCandidate> out;
    for (const auto& r : answer.items) {
        SourceCandidate c;
        c.url = r.html_url;
        c.title = r.full_name;
        c.snippet = r.description;
        c.source_type = "CODE_REPOSITORY";
        c.published_at = r.updated_at;
        NormalizedLicense license{"UNKNOWN", "UNKNOWN"};
        if (r.license) {
            license = normalizeLicense(r.license->spdx_id);
            if (license.license == "UNKNOWN") license = normalizeLicense(r.license->name);
        }
        c.license = license.license;
        c.license_status = license.status;
        finishCandidate(c, Name(), query, static_cast<std::int64_t>(out.size() + 1));
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tessary
