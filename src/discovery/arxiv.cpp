/*
 * Searches arXiv over HTTP and turns the XML feed it answers with into source candidates. Search
 * builds the request, passes a successful body to decodeFeed, which fills plain structs with
 * untrimmed text, and then maps each entry to a candidate in feed order. A failed send, a status
 * outside 200 to 299 or XML that does not parse ends the search with an error and no partial list.
 */
#include "discovery/provider.h"

#include <pugixml.hpp>

#include <cstring>

namespace tessary {
namespace {

struct arxivLink {
    std::string href, rel;
};

struct arxivEntry {
    std::string id, published, title, summary, license;
    std::vector<arxivLink> links;
};

struct arxivFeed {
    std::vector<arxivEntry> entries;
};

// The name after any "prefix:".
std::string_view localName(const char* name) {
    // Cutting at the last colon lets "atom:entry" and "entry" both match "entry", whatever prefix
    // the feed binds. The result is a view into name, so it lives no longer than the node's own
    // text.
    std::string_view n(name);
    auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The character data directly inside node (text and CDATA, not that of child elements).
std::string ownText(const pugi::xml_node& node) {
    std::string out;
    for (auto child : node.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
    return out;
}

// Compares names without their prefix; if several match, the last one wins, and if none does the
// result is empty.
std::string attribute(const pugi::xml_node& node, std::string_view name) {
    std::string value;
    for (auto attr : node.attributes())
        if (localName(attr.name()) == name) value = attr.value();
    return value;
}

// The feed's first limit entries.
Result<arxivFeed> decodeFeed(const std::string& body, int limit) {
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return Error(std::string("decode arXiv feed: ") + parsed.description());
    arxivFeed feed;
    // The root's own name is not checked, so well-formed XML without entries gives an empty feed,
    // not an error.
    for (auto node : doc.document_element().children()) {
        if (node.type() != pugi::node_element || localName(node.name()) != "entry") continue;
        // The signed cast makes a negative limit stop at the first entry, as zero does; an
        // unsigned comparison would turn -1 into a huge bound.
        if (static_cast<std::int64_t>(feed.entries.size()) >= limit) break;
        arxivEntry entry;
        for (auto field : node.children()) {
            if (field.type() != pugi::node_element) continue;
            auto name = localName(field.name());
            // A repeated text field overwrites the earlier one, while links accumulate in document
            // order.
            if (name == "id") entry.id = ownText(field);
            else if (name == "published") entry.published = ownText(field);
            else if (name == "title") entry.title = ownText(field);
            else if (name == "summary") entry.summary = ownText(field);
            else if (name == "license") entry.license = ownText(field);
            else if (name == "link") entry.links.push_back({attribute(field, "href"), attribute(field, "rel")});
        }
        feed.entries.push_back(std::move(entry));
    }
    return feed;
}

}  // namespace

Result<std::vector<SourceCandidate>> arxivProvider::Search(const Context& ctx, const App& app, const std::string& query,
                                                           int limit) const {
    HttpRequest request;
    // Escaping keeps an "&" or "#" inside the query from ending the search_query parameter early.
    request.url = app.endpoints.arxiv + "/api/query?search_query=all:" + queryEscape(query) +
                  "&start=0&max_results=" + std::to_string(limit) + "&sortBy=relevance";
    request.context = &ctx;
    request.maxBodyBytes = searchAnswerLimit;
    request.readErrorBody = false;  // an error answer is reported by its status alone
    if (!trimSpace(app.config.user_agent).empty()) request.headers.emplace_back("User-Agent", app.config.user_agent);
    auto response = app.client->send(request);
    if (!response.ok()) return response.error();
    if (response->status < 200 || response->status > 299)
        return Error("arXiv HTTP " + std::to_string(response->status));
    auto feed = decodeFeed(response->body, limit);
    if (!feed.ok()) return feed.error();

    std::vector<SourceCandidate> out;
    for (const auto& e : feed->entries) {
        SourceCandidate c;
        // The first "alternate" link with an address wins; without one, the entry's id serves as
        // the URL.
        for (const auto& link : e.links) {
            if (link.rel == "alternate" && !link.href.empty()) {
                c.url = link.href;
                break;
            }
        }
        if (c.url.empty()) c.url = trimSpace(e.id);
        c.title = trimSpace(e.title);
        c.snippet = trimSpace(e.summary);
        c.source_type = "PAPER";
        c.published_at = e.published;
        // An entry without a license yields "UNKNOWN" for both values, while "cc-by-4.0" yields
        // "CC-BY-4.0" and "ELIGIBLE".
        auto license = normalizeLicense(e.license);
        c.license = license.license;
        c.license_status = license.status;
        // Runs before the push, so size() + 1 numbers the candidates from 1.
        finishCandidate(c, Name(), query, static_cast<std::int64_t>(out.size() + 1));
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace tessary
