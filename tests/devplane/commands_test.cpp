#include "devplane/commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/app.h"
#include "core/config.h"
#include "platform/http_server.h"
#include "devplane/store.h"
#include "json/parse.h"
#include "support/temp_dir.h"

namespace tessary::devplane {
namespace {

using tessary::test::TempDir;

class CommandsTest : public ::testing::Test {
protected:
    struct Run {
        int status;
        std::string out, err;
    };

    Run run(std::vector<std::string> args) const {
        std::ostringstream out, err;
        const std::string db = dir.str("devplane.db");
        int status = runCommand(args, [db](const std::string& name) { return name == "TESSARY_DEVPLANE_DB" ? db : ""; },
                                out, err);
        return {status, out.str(), err.str()};
    }

    std::unique_ptr<Store> store() const { return std::move(*Store::open(dir.str("devplane.db"))); }

    // The record of the queued task, as a poll would lease it.
    std::string leaseRecord(Worker worker) const {
        auto s = store();
        (void)s->enroll(Enrollment{"leaser", {}, "leaser-token", "", ""});
        Message poll{"leaser", 1, "POLL", false, "", "", "t", "sig", "{}", std::nullopt};
        poll.token_sha256 = shaHex("leaser-token");
        auto polled = s->poll(worker, poll, true);
        return polled.ok() && polled->lease ? polled->lease->task : "";
    }

    TempDir dir;
};

TEST_F(CommandsTest, EnrollWritesAKeyTheAgentLoadsAndRegistersIt) {
    const std::string home = dir.str("companion/home");
    auto enrolled = run({"enroll", "--companion-home", home, "--node-id", "node-7", "--display-name", "Lab",
                         "--region=eu-test", "--server-url", "http://127.0.0.1:9999"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    EXPECT_NE(enrolled.out.find("node-7"), std::string::npos);

    CompanionConfig config;
    ASSERT_TRUE(readJSON(home + "/config.json", config).ok());
    EXPECT_EQ(config.server_url, "http://127.0.0.1:9999");
    EXPECT_EQ(config.node_id, "node-7");
    EXPECT_EQ(config.display_name, "Lab");
    EXPECT_EQ(config.region, "eu-test");
    EXPECT_EQ(config.node_private_path, home + "/node.pem");
    EXPECT_EQ(config.auth_token.size(), 64u);
    EXPECT_EQ(enrolled.out.find(config.auth_token), std::string::npos) << "the token is never printed";
    EXPECT_EQ(fileMode(home), 0700);
    EXPECT_EQ(fileMode(home + "/node.pem"), 0600);
    EXPECT_EQ(fileMode(home + "/config.json"), 0600);
    EXPECT_TRUE(dir.read("companion/home/config.json").ends_with("}\n"));
    EXPECT_TRUE(dir.read("companion/home/node.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));

    auto key = parsePrivate(config.node_private_path);
    ASSERT_TRUE(key.ok()) << key.error().message();
    auto node = store()->nodeForToken(config.auth_token);
    ASSERT_TRUE(node.ok() && node->has_value());
    EXPECT_EQ((*node)->node_id, "node-7");
    EXPECT_TRUE(std::equal(key->begin() + 32, key->end(), (*node)->public_key.begin()));

    ASSERT_EQ(run({"enroll", "--companion-home", home, "--node-id", "node-7"}).status, 0);
    CompanionConfig again;
    ASSERT_TRUE(readJSON(home + "/config.json", again).ok());
    EXPECT_NE(again.auth_token, config.auth_token);
    EXPECT_FALSE(store()->nodeForToken(config.auth_token)->has_value()) << "the old token is void";
    auto renewed = store()->nodeForToken(again.auth_token);
    ASSERT_TRUE(renewed->has_value());
    EXPECT_FALSE(std::equal(key->begin() + 32, key->end(), (*renewed)->public_key.begin())) << "the key is replaced";
    EXPECT_EQ(store()->nodes()->size(), 1u);
}

TEST_F(CommandsTest, EnrollDefaults) {
    ASSERT_EQ(run({"enroll", "--companion-home", dir.str("c")}).status, 0);
    CompanionConfig config;
    ASSERT_TRUE(readJSON(dir.str("c/config.json"), config).ok());
    EXPECT_TRUE(config.node_id.starts_with("node-")) << config.node_id;
    EXPECT_EQ(config.server_url, "http://127.0.0.1:8790");
    EXPECT_TRUE(store()->nodeForToken(config.auth_token)->has_value());
}

TEST_F(CommandsTest, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"enroll"},
        {"enroll", "--companion-home"},
        {"enroll", "--companion-home", dir.str("c"), "--colour", "red"},
        {"add-project"},
        {"add-project", "a.json", "b.json"},
        {"approve", "node-1"},
        {"serve", "--port", "1"},
        {"serve", "--long-poll-seconds", "-1"},
        {"serve", "--long-poll-seconds", "121"},
        {"serve", "--long-poll-seconds", "2.5"},
        {"serve", "--long-poll-seconds", ""},
        {"serve", "--long-poll-seconds", " 5"},
        {"serve", "--site", dir.str("no-such-site")},
        {"serve", "--max-connections", "0"},
    };
    for (const auto& args : cases) {
        auto r = run(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << shown;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.str("c"))) << "nothing is done after a usage error";
}

TEST_F(CommandsTest, VersionAndHelpOnEveryCommand) {
    for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"--version"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("tessary-devplane ") + versionText + "\n");
    }
    for (const char* command : {"enroll", "serve", "add-project", "add-inference-task", "add-compute-task", "approve",
                                "assign-compute"}) {
        auto r = run({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find(std::string("tessary-devplane ") + command), std::string::npos) << command;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.str("devplane.db"))) << "help touches no database";
}

TEST_F(CommandsTest, ServeThatCannotListenLeavesNoDatabase) {
    HttpServer occupant([](const ServerRequest&, ServerResponse&) {});
    const int port = *occupant.bind("127.0.0.1:0");
    auto r = run({"serve", "--listen", "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.str("devplane.db")));
}

TEST_F(CommandsTest, QueuesProjectsAndRefusesBadFiles) {
    dir.write("project.json", R"({"name":"Solar","objective":"cheaper cells","budget":{"max_sources":4}})");
    dir.write("named.json", R"({"id":"p-1","name":"Named"})");
    dir.write("typed.json", R"({"id":"p-2","budget":{"max_sources":"four"}})");
    dir.write("array.json", R"([{"id":"p-3"}])");
    dir.write("broken.json", R"({"id":)");

    auto first = run({"add-project", dir.str("project.json")});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.out.starts_with("queued project project-")) << first.out;
    EXPECT_EQ(run({"add-project", dir.str("named.json")}).out, "queued project p-1\n");

    struct Case {
        std::string file, error;
    };
    const Case refused[] = {
        {"named.json", "project p-1 is already queued"},
        {"typed.json", "max_sources"},
        {"array.json", "not a JSON object"},
        {"broken.json", "broken.json"},
        {"missing.json", "missing.json"},
    };
    for (const auto& c : refused) {
        auto r = run({"add-project", dir.str(c.file)});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.file << ": " << r.err;
    }
    auto projects = *store()->projects();
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[1].id, "p-1");
    EXPECT_EQ(projects[0].status, "QUEUED");
}

TEST_F(CommandsTest, QueuesInferenceTasks) {
    dir.write("task.json", R"({"request":{"messages":[{"role":"user","content":"hi"}],"temperature":0.50}})");
    dir.write("no-request.json", R"({"id":"t-9","request":"hi"})");
    auto queued = run({"add-inference-task", dir.str("task.json")});
    ASSERT_EQ(queued.status, 0) << queued.err;
    EXPECT_TRUE(queued.out.starts_with("queued inference task inference-task-")) << queued.out;
    EXPECT_EQ(run({"add-inference-task", dir.str("no-request.json")}).status, 1);

    auto record = json::parse(leaseRecord(Worker::inference));
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->find("status")->asString(), "QUEUED");
    EXPECT_EQ(record->find("request")->find("temperature")->numberText(), "0.50");
    EXPECT_EQ(record->find("request_sha256")->asString(),
              shaHex(R"({"messages":[{"content":"hi","role":"user"}],"temperature":0.50})"));
}

TEST_F(CommandsTest, QueuesComputeTasksWithTheirAssignment) {
    dir.write("task.json", R"({"id":"c-1","operation":"FORWARD","shard_id":"s-2","compute_group_id":"g-1",)"
                           R"("assigned_shard_ids":["s-1","s-2"]})");
    dir.write("typed.json", R"({"id":"c-2","layer":"one"})");
    ASSERT_EQ(run({"add-compute-task", dir.str("task.json")}).out, "queued compute task c-1\n");
    EXPECT_EQ(run({"add-compute-task", dir.str("typed.json")}).status, 1);

    auto tasks = *store()->tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].compute_group_id, "g-1");
    EXPECT_EQ(tasks[0].assigned_shard_ids, (std::vector<std::string>{"s-1", "s-2"}));
    EXPECT_EQ(leaseRecord(Worker::compute), R"({"id":"c-1","operation":"FORWARD","shard_id":"s-2"})");
}

TEST_F(CommandsTest, ApprovesFiledApplications) {
    auto refused = run({"approve", "node-1", "INFERENCE_WORKER"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("node node-1 has no application for role INFERENCE_WORKER"), std::string::npos);

    {
        auto s = store();
        ASSERT_TRUE(s->enroll(Enrollment{"node-1", {}, "t", "", ""}).ok());
        ASSERT_TRUE(s->apply("node-1", {"INFERENCE_WORKER"}, "chat").ok());
    }
    EXPECT_EQ(run({"approve", "node-1", "INFERENCE_WORKER"}).status, 0);
    EXPECT_EQ(store()->applications("node-1")->front().status, "APPROVED");
}

TEST_F(CommandsTest, AssignsComputeShardsToEnrolledNodes) {
    auto unknown = run({"assign-compute", "node-1", "g-1", "s-1"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("node node-1 is not enrolled"), std::string::npos);
    ASSERT_TRUE(store()->enroll(Enrollment{"node-1", {}, "t", "", ""}).ok());
    EXPECT_EQ(run({"assign-compute", "node-1", "g-1", "s-1,,s-2"}).status, 1) << "an empty shard";

    EXPECT_EQ(run({"assign-compute", "node-1", "g-1", "s-1, s-2"}).out, "assigned 2 shards of compute group g-1 to node node-1\n");
    EXPECT_EQ(run({"assign-compute", "node-1", "g-2", "s-3"}).status, 0);
    auto assignments = *store()->computeAssignments(std::nullopt);
    ASSERT_EQ(assignments.size(), 1u) << "a new assignment replaces the one before";
    EXPECT_EQ(assignments[0].compute_group_id, "g-2");
    EXPECT_EQ(assignments[0].assigned_shard_ids, std::vector<std::string>{"s-3"});
    EXPECT_FALSE(assignments[0].assigned_at.empty());
}

}  // namespace
}  // namespace tessary::devplane
