#include "core/model_service.h"

#include <gtest/gtest.h>

#include "support/fake_server.h"

namespace tessary {
namespace {

using test::FakeServer;

struct Fixture {
    explicit Fixture(FakeServer::Handler handler) : server(std::move(handler)) {
        config.research_model_url = server.url() + "/v1/research?x=1";
    }
    Result<std::optional<std::string>> ask(const ModelAnswerRule& rule, const Context& ctx = Context::background()) {
        return askResearchModel(client, config, R"({"schema":"S"})", ctx, rule);
    }
    FakeServer server;
    HttpClient client{std::chrono::seconds(10)};
    LocalConfig config;
};

TEST(ResearchModel, OffWhenTheURLIsBlank) {
    HttpClient client(std::chrono::seconds(10));
    LocalConfig config;
    config.research_model_url = " \t ";
    auto answer = askResearchModel(client, config, "{}", Context::background(), synthesisAnswer);
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(answer->has_value());
}

TEST(ResearchModel, PostsAsStoredWithTheKeyOnlyWhenSet) {
    Fixture f([](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"queries":[]})", "application/json"); });
    auto answer = f.ask(queryExpansionAnswer);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(**answer, R"({"queries":[]})");
    f.config.research_model_api_key = "k";
    ASSERT_TRUE(f.ask(queryExpansionAnswer).ok());
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/research?x=1");
    EXPECT_EQ(requests[0].body, R"({"schema":"S"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer k");
}

TEST(ResearchModel, StatusAndSizeRules) {
    std::size_t size = 0;
    int status = 200;
    Fixture f([&](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(std::string(size, 'a'), "text/plain");
    });
    struct Case {
        ModelAnswerRule rule;
        int status;
        std::size_t size;
        std::string error;        // empty: success
        std::size_t answerSize;
    };
    const std::size_t limit = 16u << 20;
    const Case cases[] = {
        {synthesisAnswer, 500, 5, "research model HTTP 500: aaaaa", 0},
        {spatialDesignAnswer, 502, 3, "spatial design model HTTP 502: aaa", 0},
        {synthesisAnswer, 200, limit + 10, "", limit},
        {spatialDesignAnswer, 200, limit - 1, "", limit - 1},
        {spatialDesignAnswer, 200, limit, "response exceeds configured limit", 0},
        {spatialDesignAnswer, 500, limit + 1, "response exceeds configured limit", 0},
        {queryExpansionAnswer, 200, (2u << 20) + 1, "", 2u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.label + std::string(" ") + std::to_string(c.size));
        status = c.status;
        size = c.size;
        auto answer = f.ask(c.rule);
        if (c.error.empty()) {
            ASSERT_TRUE(answer.ok()) << answer.error().message();
            EXPECT_EQ((*answer)->size(), c.answerSize);
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().message(), c.error);
        }
    }
}

TEST(ResearchModel, BoundByTheRunDeadline) {
    FakeServer* self = nullptr;
    Fixture f([&](const httplib::Request&, httplib::Response& res) {
        self->hold(std::chrono::seconds(30));
        res.set_content("{}", "application/json");
    });
    self = &f.server;
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
    auto answer = f.ask(synthesisAnswer, ctx);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().is(ErrorKind::DeadlineExceeded)) << answer.error().message();
    cancel();
}

}  // namespace
}  // namespace tessary
