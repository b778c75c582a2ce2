// The admin views: paging, bodies too long to list, the message answered on demand, and the
// design pictures kept in the store.
#include "core/app.h"
#include "devplane/admin_page.h"
#include "devplane/design_view.h"
#include "devplane_fixture.h"

namespace tessary::devplane::test {
namespace {

constexpr const char* reportsPath = "/api/v1/tessary/reports";

json::Value payload(const std::string& project, const std::string& text) {
    return json::Object{{"project_id", project}, {"text", text}};
}

// The ids of a listing's entries, in order.
std::vector<std::string> ids(const json::Value& listing, std::string_view list, std::string_view key = "id") {
    std::vector<std::string> out;
    for (const auto& entry : listing.find(list)->asArray()) {
        const json::Value* v = entry.find(key);
        out.push_back(v->isString() ? v->asString() : v->numberText());
    }
    return out;
}

std::string text(const json::Value* v) { return v->isNull() ? "null" : v->numberText(); }

// A design artifact whose mesh is one triangle facing the viewer.
json::Value designPayload(const std::string& name) {
    std::string stl(80, ' ');
    stl += std::string("\x01\0\0\0", 4);
    stl += std::string(12, '\0');
    for (float v : {0.f, 0.f, 0.f, 10.f, 0.f, 0.f, 0.f, 10.f, 0.f}) stl.append(reinterpret_cast<const char*>(&v), 4);
    stl += std::string(2, '\0');
    json::Array files{json::Object{{"name", "d.stl"}, {"mime_type", "model/stl"}, {"data_base64", base64Encode(stl)}}};
    return json::Object{{"project_id", "p-design"},
                        {"name", name},
                        {"geometry_validation_status", "MESH_VALIDATED"},
                        {"files", std::move(files)}};
}

TEST_F(DevplaneTest, ReportsArePagedNewestFirst) {
    ASSERT_EQ(post("/api/v1/tessary/heartbeat", signedReport(a, 1, "HEARTBEAT", json::Object{}), a).status, 200);
    for (std::uint64_t sequence = 2; sequence <= 6; ++sequence)
        ASSERT_EQ(post(reportsPath, signedReport(a, sequence, "SOURCE_CANDIDATE", payload("p1", "r")), a).status, 200);
    std::vector<std::string> all;  // ids, newest first
    for (const auto& m : stored()) all.insert(all.begin(), std::to_string(m.id));

    auto first = answer(send("GET", "/admin/api/reports?limit=4"));
    EXPECT_EQ(ids(first, "reports"), std::vector<std::string>(all.begin(), all.begin() + 4));
    EXPECT_EQ(text(first.find("next_before")), all[3]);
    auto last = answer(send("GET", "/admin/api/reports?limit=4&before=" + all[3]));
    EXPECT_EQ(ids(last, "reports"), std::vector<std::string>(all.begin() + 4, all.end())) << "the heartbeat included";
    EXPECT_TRUE(last.find("next_before")->isNull());
    auto filtered = answer(send("GET", "/admin/api/messages?kind=SOURCE_CANDIDATE&before=" + all[1]));
    EXPECT_EQ(ids(filtered, "messages"), std::vector<std::string>(all.begin() + 2, all.end() - 1));

    // The page leaves heartbeats out of its reports, and links to the next older page.
    auto page = send("GET", "/?limit=2").body;
    EXPECT_NE(page.find("<a href=\"/?before=" + all[1] + "&amp;limit=2\">older reports</a>"), std::string::npos) << page;
    EXPECT_EQ(page.find("newest reports"), std::string::npos);
    auto older = send("GET", "/?before=" + all[3] + "&limit=2").body;
    EXPECT_NE(older.find("<a href=\"/?limit=2\">newest reports</a>"), std::string::npos);
    EXPECT_EQ(older.find("older reports"), std::string::npos) << "only the heartbeat is older";
    EXPECT_NE(older.find("<td>2</td><td>node-a</td>"), std::string::npos) << "the oldest report";

    for (const char* bad : {"/?before=0", "/?limit=501", "/admin/api/reports?before=x", "/admin/api/work?limit=-1",
                            "/admin/api/messages?tasks_before=1.5"})
        EXPECT_EQ(send("GET", bad).status, 400) << bad;
    EXPECT_EQ(send("GET", "/admin/api/reports?limit=500").status, 200);
}

TEST_F(DevplaneTest, ProjectsAndTasksArePagedNewestFirst) {
    for (const char* id : {"p1", "p2", "p3"}) ASSERT_TRUE(*store->addProject(id, R"({"name":"Named"})"));
    for (const char* id : {"t1", "t2", "t3"}) ASSERT_TRUE(*store->addTask(Worker::inference, id, "{}", "", {}));

    auto first = answer(send("GET", "/admin/api/work?limit=2"));
    EXPECT_EQ(ids(first, "projects"), (std::vector<std::string>{"p3", "p2"}));
    EXPECT_EQ(ids(first, "tasks"), (std::vector<std::string>{"t3", "t2"}));
    const std::string projectsNext = text(first.find("projects_next_before")),
                      tasksNext = text(first.find("tasks_next_before"));
    auto older = answer(send("GET", "/admin/api/work?limit=2&projects_before=" + projectsNext + "&tasks_before=" + tasksNext));
    EXPECT_EQ(ids(older, "projects"), std::vector<std::string>{"p1"});
    EXPECT_EQ(ids(older, "tasks"), std::vector<std::string>{"t1"});
    EXPECT_TRUE(older.find("projects_next_before")->isNull());

    auto page = send("GET", "/?limit=2&tasks_before=" + tasksNext).body;
    EXPECT_NE(page.find("href=\"/?projects_before=" + projectsNext + "&amp;tasks_before=" + tasksNext +
                        "&amp;limit=2\">older projects</a>"),
              std::string::npos)
        << "each listing's link keeps the others where they are";
    EXPECT_NE(page.find("href=\"/?limit=2\">newest tasks</a>"), std::string::npos);
    EXPECT_LT(page.find("(project p3)"), page.find("(project p2)"));
    EXPECT_EQ(page.find("(project p1)"), std::string::npos);
}

TEST_F(DevplaneTest, LongBodiesAreListedByTheirLengthAndAnsweredWholeOnDemand) {
    const std::string longText(listedBodyBytes, 'x');
    const std::string body = signedReport(a, 1, "EVIDENCE", payload("p1", longText));
    ASSERT_EQ(post(reportsPath, body, a).status, 200);
    ASSERT_EQ(post(reportsPath, signedReport(a, 2, "EVIDENCE", payload("p1", "short")), a).status, 200);
    const auto kept = stored();
    const std::string longId = std::to_string(kept[0].id);

    auto listing = answer(send("GET", "/admin/api/reports"));
    const auto& entries = listing.find("reports")->asArray();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(text(entries[1].find("body_bytes")), std::to_string(kept[0].body.size()));
    EXPECT_TRUE(entries[1].find("body")->isNull());
    EXPECT_EQ(entries[1].find("body_url")->asString(), "/admin/api/message?id=" + longId);
    EXPECT_EQ(entries[0].find("body")->find("payload")->find("text")->asString(), "short");
    EXPECT_EQ(entries[0].find("body_url"), nullptr);

    auto page = send("GET", "/").body;
    EXPECT_EQ(page.find(longText.substr(0, 300)), std::string::npos);
    EXPECT_NE(page.find("EVIDENCE, " + std::to_string(kept[0].body.size()) + " bytes: <a href=\"/admin/api/message?id=" +
                        longId + "\">whole body</a>"),
              std::string::npos);

    auto whole = send("GET", "/admin/api/message?id=" + longId);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(answer(whole).find("body")->find("payload")->find("text")->asString(), longText);
    EXPECT_EQ(answer(whole).find("kind")->asString(), "EVIDENCE");
}

TEST_F(DevplaneTest, TheMessageOnDemandIsGuardedLikeTheOtherAdminViews) {
    ASSERT_EQ(post(reportsPath, signedReport(a, 1, "EVIDENCE", payload("p1", "t")), a).status, 200);
    const std::string id = std::to_string(stored()[0].id);
    struct Case {
        const char* name;
        std::string target, peer, host;
        int status;
    };
    const Case cases[] = {
        {"loopback", "/admin/api/message?id=" + id, "127.0.0.1", "localhost:8790", 200},
        {"another peer", "/admin/api/message?id=" + id, "10.0.0.7", "localhost:8790", 403},
        {"a foreign host name", "/admin/api/message?id=" + id, "127.0.0.1", "attacker.example", 403},
        {"no such message", "/admin/api/message?id=999", "127.0.0.1", "localhost", 404},
        {"no id", "/admin/api/message", "127.0.0.1", "localhost", 400},
        {"a broken id", "/admin/api/message?id=7x", "127.0.0.1", "localhost", 400},
    };
    for (const auto& c : cases) {
        ServerRequest request;
        request.method = "GET";
        request.target = c.target;
        request.remoteAddr = c.peer;
        request.headers.emplace_back("Host", c.host);
        auto response = service->handle(request);
        EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
        EXPECT_NE(std::find(response.headers.begin(), response.headers.end(), std::pair<std::string, std::string>(
                                                                                 "X-Frame-Options", "DENY")),
                  response.headers.end())
            << c.name;
    }
}

TEST_F(DevplaneTest, DesignPicturesAreDrawnOnceAndKept) {
    // Drawn as the artifact arrives.
    ASSERT_EQ(post(reportsPath, signedReport(a, 1, "DESIGN_ARTIFACT", designPayload("Arrived <box>")), a).status, 200);
    const std::int64_t arrived = stored()[0].id;
    auto picture = *store->designPicture(arrived);
    ASSERT_TRUE(picture.has_value());
    EXPECT_NE(picture->find("mesh of 1 triangles"), std::string::npos) << *picture;
    EXPECT_NE(picture->find(">Arrived &lt;box&gt;</text>"), std::string::npos) << *picture;
    EXPECT_NE(picture->find(">MESH_VALIDATED</text>"), std::string::npos) << *picture;

    // One stored before pictures were kept (so without one), its body too long to list: drawn at
    // the first view from its whole body, then shown as kept.
    Message before;
    before.node_id = a.id;
    before.sequence = 2;
    before.kind = "DESIGN_ARTIFACT";
    before.report = true;
    before.project_id = "p-design";
    before.token_sha256 = shaHex(a.token);
    std::copy(a.key.begin() + 32, a.key.end(), before.public_key.begin());
    json::Value longPayload = designPayload("Stored before");
    longPayload.set("description", std::string(listedBodyBytes, 'd'));
    before.body = json::write(json::Object{{"payload", longPayload}});
    ASSERT_EQ(store->addMessage(before)->outcome, Outcome::stored);
    const std::int64_t storedBefore = stored()[1].id;
    ASSERT_FALSE(store->designPicture(storedBefore)->has_value());

    const std::string page = send("GET", "/").body;
    auto drawn = *store->designPicture(storedBefore);
    ASSERT_TRUE(drawn.has_value());
    EXPECT_NE(drawn->find(">Stored before</text>"), std::string::npos);
    EXPECT_NE(page.find(*drawn), std::string::npos);
    EXPECT_NE(page.find(*picture), std::string::npos);

    // A kept picture is what the page shows: the mesh is not read again.
    Message another = before;
    another.sequence = 3;
    ASSERT_EQ(store->addMessage(another)->outcome, Outcome::stored);
    const std::int64_t third = stored()[2].id;
    ASSERT_TRUE(store->saveDesignPicture(third, "<svg>kept</svg>").ok());
    ASSERT_TRUE(store->saveDesignPicture(third, "<svg>drawn again elsewhere</svg>").ok());
    EXPECT_EQ(**store->designPicture(third), "<svg>kept</svg>") << "the first picture kept stays";
    EXPECT_NE(send("GET", "/").body.find("<td class=\"design\"><svg>kept</svg></td>"), std::string::npos);
}

}  // namespace
}  // namespace tessary::devplane::test
