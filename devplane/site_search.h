// Search answers of the demo site: the search services the agent calls, answered from the
// site's own pages, so a project finds the pages that share its words and no others.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server.h"

namespace tessary::devplane {

// The pages under dir (every .html file, none whose path has a segment beginning with ".")
// that answer query: a page answers when it holds at least a third of the query's words (at
// least one), best first, ties by path. Words are runs of ASCII letters and digits of three or
// more, compared in small letters with a plural "s" dropped; common words and the words the
// agent adds to every query ("official documentation", "research paper", …) are not counted.
// A page is read for its <title> (else its file name), its text and these optional tags:
//   <meta name="description" content="…">  the result's summary (else the text's start)
//   <meta name="license" content="…">      an SPDX identifier, licence URL or name
//   <meta name="date" content="…">         its publication date
struct SitePage {
    std::string path;  // relative to dir, "/"-separated
    std::string title, description, license, date;
};
std::vector<SitePage> matchingPages(const std::string& dir, std::string_view query);

// The answer to GET path?rawQuery when path is one of the search services under
// "/site/search/" in the form the agent calls it: github/search/repositories (q, per_page),
// crossref/works (query, rows), openalex/works (search, per-page), arxiv/api/query
// (search_query "all:…", max_results; an Atom feed) and brave_web/res/v1/web/search (q, count).
// Each result's address is siteURL followed by the page's path. None for any other path.
std::optional<ServerResponse> siteSearch(const std::string& dir, std::string_view path, std::string_view rawQuery,
                                         const std::string& siteURL);

}  // namespace tessary::devplane
