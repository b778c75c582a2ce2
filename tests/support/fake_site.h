// A web site on loopback for capture tests: pages by path as requested (not decoded, so
// "/a%2Fb" and "/a/b" are two pages, and dot segments are part of the path), each with its
// status, headers and body; a path without a page answers 404 (robots.txt included, unless one
// is set).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "support/fake_server.h"

namespace tessary::test {

struct FakePage {
    FakePage(int status_ = 200, std::string body_ = "", std::string type_ = "text/html; charset=utf-8",
             httplib::Headers headers_ = {}, std::string redirect_ = "")
        : status(status_), body(std::move(body_)), type(std::move(type_)), headers(std::move(headers_)),
          redirect(std::move(redirect_)) {}
    int status;
    std::string body;
    std::string type;
    httplib::Headers headers;
    std::string redirect;  // a Location for a 3xx status
};

class FakeSite {
    std::mutex mu_;
    std::map<std::string, FakePage> pages_;

public:
    void page(const std::string& path, FakePage p) {
        std::lock_guard lock(mu_);
        pages_[path] = std::move(p);
    }
    std::string url(const std::string& path) const { return server.url() + path; }
    // How many requests reached path.
    std::size_t hits(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += requestedPath(r.target) == path;
        return n;
    }

    FakeServer server{[this](const httplib::Request& req, httplib::Response& res) { serve(req, res); }};

private:
    static std::string requestedPath(const std::string& target) { return target.substr(0, target.find('?')); }

    void serve(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        auto it = pages_.find(requestedPath(req.target));
        if (it == pages_.end()) {
            res.status = 404;
            return;
        }
        const FakePage& p = it->second;
        res.status = p.status;
        for (const auto& [name, value] : p.headers) res.set_header(name, value);
        if (!p.redirect.empty()) res.set_header("Location", p.redirect);
        res.set_content(p.body, p.type);
    }
};

}  // namespace tessary::test
