// One fake server that plays all five search services, answering each path from a script,
// and an App whose endpoints point at it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/app.h"
#include "support/fake_server.h"

namespace tessary::test {

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
};

class FakeProviders {
public:
    FakeProviders() {
        app.client = std::make_unique<HttpClient>(std::chrono::seconds(10));
        app.endpoints.braveWeb = server.url() + "/brave";
        app.endpoints.github = server.url() + "/github";
        app.endpoints.crossref = server.url() + "/crossref";
        app.endpoints.arxiv = server.url() + "/arxiv";
        app.endpoints.openalex = server.url() + "/openalex";
        app.endpoints.doi = "https://doi.example";
        app.config.user_agent = "tessary-test/1";
        app.config.search_request_delay_ms = 0;
        for (const char* service : {"/brave", "/github", "/crossref", "/openalex"}) answers[service] = {200, "{}"};
        answers["/arxiv"] = {200, "<feed/>", "application/atom+xml"};
    }

    // Answer for every request whose path starts with the service prefix ("/github", ...).
    void answer(const std::string& service, ScriptedAnswer a) {
        std::lock_guard lock(mu);
        answers[service] = std::move(a);
    }

    // The requests received for one service, in order.
    std::vector<RecordedRequest> to(const std::string& service) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path.rfind(service + "/", 0) == 0) out.push_back(r);
        return out;
    }

    App app;
    std::mutex mu;
    std::map<std::string, ScriptedAnswer> answers;
    FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        for (const auto& [service, a] : answers) {
            if (req.path.rfind(service + "/", 0) != 0) continue;
            res.status = a.status;
            res.set_content(a.body, a.type);
            return;
        }
        res.status = 404;
    }};
};

}  // namespace tessary::test
