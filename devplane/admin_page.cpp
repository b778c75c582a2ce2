#include "devplane/admin_page.h"

#include "core/app.h"
#include "devplane/json_helpers.h"
#include "json/parse.h"
#include "json/write.h"

namespace tessary::devplane {
namespace {

constexpr std::size_t summaryBytes = 240;

json::Value payloadOf(const std::string& body) {
    json::Value parsed = parsedOrNull(body);
    const json::Value* payload = parsed.find("payload");
    return payload ? *payload : json::Value();
}

json::Value number(std::int64_t n) { return json::Value::number(std::to_string(n)); }

// Compact JSON of v, cut to summaryBytes on a character boundary.
std::string summary(const json::Value& v) {
    std::string text = json::write(v);
    if (text.size() <= summaryBytes) return text;
    std::size_t cut = summaryBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\u2026";
}

constexpr const char* style = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d232a; background: #fafafa; }
h1 { font-size: 1.5em; } h2 { margin-top: 2em; border-bottom: 1px solid #ccd; } h3 { margin-bottom: .3em; }
h4 { margin: .8em 0 .2em; color: #445; }
table { border-collapse: collapse; margin: .3em 0 1em; background: #fff; }
th, td { border: 1px solid #dde; padding: .25em .5em; text-align: left; vertical-align: top; }
th { background: #eef0f4; } td.json { font-family: ui-monospace, monospace; font-size: 12px; word-break: break-all; }
.none { color: #778; font-style: italic; }
)css";

class Page {
public:
    void raw(std::string_view s) { out_ += s; }
    void text(std::string_view s) { out_ += htmlEscape(s); }
    void element(const char* tag, std::string_view content) {
        out_ += "<";
        out_ += tag;
        out_ += ">";
        text(content);
        out_ += "</";
        out_ += tag;
        out_ += ">";
    }
    void none(std::string_view what) {
        raw("<p class=\"none\">");
        text(what);
        raw("</p>\n");
    }
    void tableHead(std::initializer_list<const char*> columns) {
        raw("<table><tr>");
        for (const char* c : columns) element("th", c);
        raw("</tr>\n");
    }
    void row(std::initializer_list<std::string_view> cells, int jsonColumn = -1) {
        raw("<tr>");
        int i = 0;
        for (auto c : cells) {
            raw(i++ == jsonColumn ? "<td class=\"json\">" : "<td>");
            text(c);
            raw("</td>");
        }
        raw("</tr>\n");
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return json::toValidUtf8(out);
}

Result<json::Value> adminNodes(Store& store) {
    auto nodes = store.nodes();
    if (!nodes.ok()) return nodes.error();
    json::Array out;
    for (const auto& n : *nodes) {
        out.emplace_back(json::Object{
            {"node_id", n.node_id},
            {"display_name", n.display_name},
            {"region", n.region},
            {"enrolled_at", n.enrolled_at},
            {"last_heartbeat_at", n.last_heartbeat_at},
            {"last_heartbeat", n.last_heartbeat.empty() ? json::Value() : payloadOf(n.last_heartbeat)},
            {"messages", number(n.messages)},
        });
    }
    return json::Value(json::Object{{"nodes", std::move(out)}});
}

Result<json::Value> adminMessages(Store& store, const MessageFilter& filter) {
    auto messages = store.messages(filter);
    if (!messages.ok()) return messages.error();
    json::Array out;
    for (const auto& m : *messages) {
        out.emplace_back(json::Object{
            {"id", number(m.id)},
            {"node_id", m.node_id},
            {"sequence", m.sequence ? json::Value::number(std::to_string(*m.sequence)) : json::Value()},
            {"kind", m.kind},
            {"report", m.report},
            {"project_id", m.project_id},
            {"object_id", m.object_id},
            {"timestamp", m.timestamp},
            {"received_at", m.received_at},
            {"body", parsedOrNull(m.body)},
        });
    }
    return json::Value(json::Object{{filter.reportsOnly ? "reports" : "messages", std::move(out)}});
}

Result<json::Value> adminWork(Store& store) {
    auto projects = store.projects();
    if (!projects.ok()) return projects.error();
    auto tasks = store.tasks();
    if (!tasks.ok()) return tasks.error();
    auto applications = store.applications(std::nullopt);
    if (!applications.ok()) return applications.error();
    auto groups = store.computeGroups();
    if (!groups.ok()) return groups.error();

    json::Array projectList, taskList, applicationList, groupList;
    for (const auto& p : *projects) projectList.push_back(*json::toValue(p));
    for (const auto& t : *tasks) {
        taskList.emplace_back(json::Object{{"id", t.id},
                                           {"worker", workerName(t.worker)},
                                           {"status", t.status},
                                           {"node_id", t.node_id},
                                           {"compute_group_id", t.compute_group_id},
                                           {"assigned_shard_ids", textList(t.assigned_shard_ids)},
                                           {"queued_at", t.queued_at},
                                           {"leased_at", t.leased_at},
                                           {"completed_at", t.completed_at},
                                           {"result", t.result.empty() ? json::Value() : parsedOrNull(t.result)}});
    }
    for (const auto& a : *applications) applicationList.push_back(*json::toValue(a));
    for (const auto& g : *groups) groupList.push_back(*json::toValue(g));
    return json::Value(json::Object{{"projects", std::move(projectList)},
                                    {"tasks", std::move(taskList)},
                                    {"role_applications", std::move(applicationList)},
                                    {"compute_groups", std::move(groupList)}});
}

Result<std::string> renderAdminPage(Store& store) {
    auto nodes = store.nodes();
    if (!nodes.ok()) return nodes.error();
    auto projects = store.projects();
    if (!projects.ok()) return projects.error();
    auto tasks = store.tasks();
    if (!tasks.ok()) return tasks.error();
    auto applications = store.applications(std::nullopt);
    if (!applications.ok()) return applications.error();
    MessageFilter filter;
    filter.byProject = true;
    auto reports = store.messages(filter);
    if (!reports.ok()) return reports.error();

    Page page;
    page.raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tessary devplane</title><style>");
    page.raw(style);
    page.raw("</style></head><body>\n<h1>Tessary devplane</h1>\n<p>As of ");
    page.text(now());
    page.raw("</p>\n");

    page.raw("<h2>Nodes</h2>\n");
    if (nodes->empty()) page.none("No node is enrolled.");
    else {
        page.tableHead({"node", "name", "region", "enrolled", "last heartbeat", "mode", "status", "version",
                        "project", "phase", "last error", "messages"});
        for (const auto& n : *nodes) {
            json::Value beat = n.last_heartbeat.empty() ? json::Value() : payloadOf(n.last_heartbeat);
            page.row({n.node_id, textMember(beat, "display_name").empty() ? n.display_name : textMember(beat, "display_name"),
                      n.region, n.enrolled_at, n.last_heartbeat_at.empty() ? "never" : n.last_heartbeat_at,
                      textMember(beat, "mode"), textMember(beat, "status"), textMember(beat, "version"),
                      textMember(beat, "current_project_id"), textMember(beat, "current_phase"), textMember(beat, "last_error"),
                      std::to_string(n.messages)});
        }
        page.raw("</table>\n");
    }

    page.raw("<h2>Work</h2>\n<h3>Projects</h3>\n");
    if (projects->empty()) page.none("No project was queued.");
    else {
        page.tableHead({"project", "status", "node", "queued", "assigned"});
        for (const auto& p : *projects) page.row({p.id, p.status, p.node_id, p.queued_at, p.assigned_at});
        page.raw("</table>\n");
    }
    page.raw("<h3>Tasks</h3>\n");
    if (tasks->empty()) page.none("No task was queued.");
    else {
        page.tableHead({"task", "worker", "status", "node", "queued", "leased", "completed", "result"});
        for (const auto& t : *tasks) {
            page.row({t.id, workerName(t.worker), t.status, t.node_id, t.queued_at, t.leased_at, t.completed_at,
                      t.result.empty() ? "" : summary(parsedOrNull(t.result))},
                     7);
        }
        page.raw("</table>\n");
    }
    page.raw("<h3>Role applications</h3>\n");
    if (applications->empty()) page.none("No node has applied for a role.");
    else {
        page.tableHead({"node", "roles", "status", "reason", "filed", "changed"});
        for (const auto& a : *applications) {
            std::string roles;
            for (const auto& r : a.roles) roles += (roles.empty() ? "" : ", ") + r;
            page.row({a.node_id, roles, a.status, a.reason, a.created_at, a.updated_at});
        }
        page.raw("</table>\n");
    }

    page.raw("<h2>Reports by project</h2>\n");
    std::size_t shown = 0;
    const std::string* project = nullptr;
    const std::string* kind = nullptr;
    bool open = false;
    for (const auto& m : *reports) {
        if (m.kind == "HEARTBEAT") continue;
        if (!project || *project != m.project_id) {
            if (open) page.raw("</table>\n");
            open = false;
            page.raw("<h3>");
            page.text(m.project_id.empty() ? "Without a project" : "Project " + m.project_id);
            page.raw("</h3>\n");
            project = &m.project_id;
            kind = nullptr;
        }
        if (!kind || *kind != m.kind) {
            if (open) page.raw("</table>\n");
            page.element("h4", m.kind);
            page.tableHead({"sequence", "node", "timestamp", "object", "payload"});
            open = true;
            kind = &m.kind;
        }
        page.row({m.sequence ? std::to_string(*m.sequence) : "", m.node_id, m.timestamp, m.object_id,
                  summary(payloadOf(m.body))},
                 4);
        ++shown;
    }
    if (open) page.raw("</table>\n");
    if (shown == 0) page.none("No report has arrived.");
    if (reports->size() >= static_cast<std::size_t>(filter.limit))
        page.none("Only the first " + std::to_string(filter.limit) + " reports are shown.");
    page.raw("</body></html>\n");
    return page.take();
}

}  // namespace tessary::devplane
