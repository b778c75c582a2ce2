/*
 * Answers administration requests from what a Store holds, as JSON listings of nodes, messages and
 * work and as one HTML page over the same data. A request's parameters become an AdminQuery, whose
 * positions and limit choose the page of reports, projects and tasks; the paged reads ask the
 * store for one entry too many, so that cutPage can tell whether older ones remain. The JSON
 * functions turn the rows into objects, while renderAdminPage makes its reads first and then
 * passes the results through render functions that append to one Page. A failed read ends the
 * request with the store's error instead of a partial answer. The page's script and the policy
 * that admits it come from the same text, so they have to change together.
 */
#include "devplane/admin_page.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

#include "core/app.h"
#include "devplane/dataset_check.h"
#include "devplane/design_view.h"
#include "devplane/json_helpers.h"
#include "json/parse.h"
#include "json/write.h"

namespace tessary::devplane {
namespace {

// Counts bytes, not characters. The ellipsis that summary adds comes on top, so a cut text takes
// up to 243 bytes in UTF-8.
constexpr std::size_t summaryBytes = 240;

// Returns a copy, because the member found points into parsed, which ends with this function. A
// body without a payload member gives a default value, so callers can look members up in the
// result without a check of their own.
json::Value payloadOf(const std::string& body) {
    json::Value parsed = parsedOrNull(body);
    const json::Value* payload = parsed.find("payload");
    return payload ? *payload : json::Value();
}

// Hands the integer over as decimal text and not as a double, which cannot hold every integer
// above 2^53.
json::Value number(std::int64_t n) { return json::Value::number(std::to_string(n)); }

// Selects the messages that get a dataset check, in messageEntry and in renderReports.
// countedKinds spells the same text out, so a change here is needed there too.
constexpr std::string_view datasetCandidateKind = "DATASET_CANDIDATE";

// Entries per listing: the query's limit, else the listing's own page size.
std::int64_t pageSize(const AdminQuery& query, std::int64_t listingPageSize) {
    // One limit in the query applies to each paged listing of the answer: on the HTML page it sets
    // the number of projects, tasks and reports alike.
    return query.limit.value_or(listingPageSize);
}

// A page read with one entry more than it shows, to learn whether older entries remain: cut to
// size, it gives the position of its last entry when they do.
template <class T, class Position>
std::optional<std::int64_t> cutPage(std::vector<T>& entries, std::int64_t size, Position position) {
    // With size 2 and ids 9, 7, 4 read, 4 is dropped and 7 is returned as the position to go on
    // from. With 9 and 7 alone nothing is returned, so no link leads to an empty page. The size
    // must be at least 1, since the last entry is read after the cut; adminQueryOf accepts no
    // smaller limit.
    if (entries.size() <= static_cast<std::size_t>(size)) return std::nullopt;
    entries.resize(static_cast<std::size_t>(size));
    return position(entries.back());
}

// {"passed": bool, "reason": text, empty when passed} for a dataset candidate's payload.
json::Value datasetCheckValue(const json::Value& payload) {
    // The check returns the reason for a failure, so an empty optional means that the candidate
    // passed.
    const auto failure = datasetCandidateFailure(payload);
    return json::Object{{"passed", !failure}, {"reason", failure.value_or("")}};
}

// The last page gives a default value instead of leaving the member out, so the answer has the
// same members on each page.
json::Value positionValue(const std::optional<std::int64_t>& position) {
    return position ? number(*position) : json::Value();
}

// The newest messages the filter takes, one page of them, with bodies up to listedBodyBytes.
struct MessagePage {
    std::vector<StoredMessage> messages;
    // The id of the last message on this page, or empty when no older one remains.
    std::optional<std::int64_t> nextBefore;
};

// Takes the filter by value and overwrites its order, position, body limit and count. What the
// caller chose otherwise, such as the kind or whether heartbeats count, stays in force.
Result<MessagePage> messagePage(Store& store, MessageFilter filter, std::optional<std::int64_t> before,
                                std::int64_t size) {
    filter.newestFirst = true;
    filter.beforeId = before;
    // messageEntry and renderReports take an empty body to mean one too long to list and link to
    // it instead, so this limit and those checks belong together.
    filter.bodyLimit = listedBodyBytes;
    filter.limit = size + 1;
    auto messages = store.messages(filter);
    if (!messages.ok()) return messages.error();
    // The position has to be taken before the messages are moved into the result on the next line.
    auto next = cutPage(*messages, size, [](const StoredMessage& m) { return m.id; });
    return MessagePage{std::move(*messages), next};
}

// The stored body is parsed and nested as JSON, not quoted as a string. Used for listings, where a
// long body is left out, and by adminMessage for a single message.
json::Value messageEntry(const StoredMessage& m) {
    json::Value entry = json::Object{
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
        {"body_bytes", number(m.body_bytes)},
    };
    // The dataset check reads the payload, so it is made just for a body that is present; an entry
    // with a long body has a body_url and no dataset_check.
    if (m.body.empty()) entry.set("body_url", messageURL(m.id));
    else if (m.kind == datasetCandidateKind) entry.set("dataset_check", datasetCheckValue(payloadOf(m.body)));
    return entry;
}

// A worker that has not polled has no text to parse, so its last_poll is set without trying.
json::Value pollsValue(const WorkerPolls& p) {
    return json::Object{{"polls", number(p.polls)},
                        {"leases", number(p.leases)},
                        {"last_poll_at", p.last_poll_at},
                        {"last_poll", p.last_poll.empty() ? json::Value() : parsedOrNull(p.last_poll)}};
}

// Compact JSON of v, cut to summaryBytes on a character boundary.
std::string summary(const json::Value& v) {
    std::string text = json::write(v);
    if (text.size() <= summaryBytes) return text;
    // text[cut] is the first byte left out. While it is a UTF-8 continuation byte, of the form
    // 10xxxxxx, the cut moves back to the start of that character. If a three-byte character takes
    // up bytes 238 to 240, the cut goes from 240 to 238 and the whole character is dropped. The
    // index is in range because shorter texts have returned above.
    std::size_t cut = summaryBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\u2026";
}

// The number text of a member, or empty when it is absent or not a number.
std::string numberText(const json::Value& object, std::string_view key) {
    // Keeps the number's own text, so nothing is rounded or reformatted. A string that holds
    // digits does not count as a number.
    const json::Value* v = object.find(key);
    return v && v->isNumber() ? v->numberText() : std::string();
}

// A task's completion in a few words: "failed: …", or what it produced ("status 200 · 12+30
// tokens · 85 ms", "output obj-1 · 3 ms").
std::string resultSummary(const json::Value& completion) {
    constexpr std::size_t errorBytes = 120;
    // An error decides the whole summary: status, tokens and output are not looked at when there
    // is one.
    if (std::string error = textMember(completion, "error"); !error.empty())
        return "failed: " + (error.size() > errorBytes ? error.substr(0, errorBytes) + "\u2026" : error);
    std::vector<std::string> parts;
    if (auto status = numberText(completion, "status_code"); !status.empty()) parts.push_back("status " + status);
    const std::string prompt = numberText(completion, "prompt_tokens"), made = numberText(completion, "completion_tokens");
    // One count is enough for this part, and the other is then shown as 0: 12 prompt tokens
    // without a completion count give "12+0 tokens". With neither count the part is left out.
    if (!prompt.empty() || !made.empty())
        parts.push_back((prompt.empty() ? "0" : prompt) + "+" + (made.empty() ? "0" : made) + " tokens");
    if (auto output = textMember(completion, "output_object_id"); !output.empty()) parts.push_back("output " + output);
    if (auto ms = numberText(completion, "latency_ms"); !ms.empty()) parts.push_back(ms + " ms");
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " \u00b7 ") + p;
    // A completion with none of the known members still gets a text, since this is what the reader
    // clicks to open the cell.
    return out.empty() ? "completed" : out;
}

// "Heat sinks (project p-1)", or "Project p-1" for a project without a name.
std::string projectHeading(const std::string& id, const std::string& name) {
    return name.empty() ? "Project " + id : name + " (project " + id + ")";
}

// "45 s", "3 min 12 s", "2 h 5 min".
std::string formatAge(std::chrono::milliseconds age) {
    // A negative age, as from clocks that disagree, is shown as 0 s. Parts of a second are
    // dropped, and from one hour on the seconds too: 7,530,000 ms are 7530 s, which gives 7530 /
    // 3600 = 2 h and 125 % 60 = 5 min.
    const std::int64_t seconds = std::max<std::int64_t>(0, age.count() / 1000);
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

// The report kinds a project's timeline counts, and their names there.
constexpr std::pair<std::string_view, std::string_view> countedKinds[] = {
    {"SOURCE_CANDIDATE", "candidates"}, {"EVIDENCE", "evidence"},       {"KNOWLEDGE", "knowledge"},
    {"EXPERIMENT", "experiments"},      {"DESIGN_ARTIFACT", "designs"}, {"DATASET_CANDIDATE", "datasets"},
};
// A kind's place in countedKinds is its index in Counts. The column heads in renderProject repeat
// that order by hand, so adding or moving a kind means changing them as well.
constexpr std::size_t countedKindCount = std::size(countedKinds);
using Counts = std::array<std::int64_t, countedKindCount>;

// One step of a project's timeline: a reported phase and what was reported while it lasted.
struct TimelineEntry {
    // The node that reported this step. timelines compares it to decide whether a further report
    // belongs to the step or opens a new one.
    std::string node_id;
    std::uint64_t sequence = 0;
    std::string timestamp;
    std::optional<PhaseReport> phase;  // none for reports before the first phase
    // What was reported during this step, indexed as countedKinds is.
    Counts counts{};
};

struct Timeline {
    std::vector<TimelineEntry> entries;
    // The sums of the entries' counts over the whole project. timelines raises both together, so
    // they agree.
    Counts totals{};
};

// The timelines of every project that has reports, by project identifier.
std::map<std::string, Timeline> timelines(const std::vector<ProjectActivity>& activity) {
    // Relies on the order of the activity: a counted report is added to the project's latest
    // entry, so a node's reports on a project must come together and follow the phase they belong
    // to. If node a reports a phase and two EVIDENCE and then node b one EVIDENCE, the result is
    // an entry for a with evidence 2, one for b without a phase and with evidence 1, and a total
    // of 3.
    std::map<std::string, Timeline> out;
    for (const auto& a : activity) {
        Timeline& t = out[a.project_id];
        if (a.phase) {
            t.entries.push_back({a.node_id, a.sequence, a.timestamp, a.phase, {}});
            continue;
        }
        const auto* counted = std::find_if(std::begin(countedKinds), std::end(countedKinds),
                                           [&](const auto& k) { return k.first == a.kind; });
        // Other kinds are passed over, though the project already has its timeline, perhaps an
        // empty one, from the lookup above.
        if (counted == std::end(countedKinds)) continue;
        // Without the comparison of nodes, a report that one node sent before its first phase
        // would count towards the last phase of another node.
        if (t.entries.empty() || t.entries.back().node_id != a.node_id)
            t.entries.push_back({a.node_id, a.sequence, a.timestamp, std::nullopt, {}});
        const auto index = static_cast<std::size_t>(counted - std::begin(countedKinds));
        ++t.entries.back().counts[index];
        ++t.totals[index];
    }
    return out;
}

// "3 candidates, 2 evidence", leaving out the kinds not reported.
std::string countsText(const Counts& counts) {
    // Returns an empty text when nothing was counted, which renderProject uses to leave out the
    // parentheses as well.
    std::string out;
    for (std::size_t i = 0; i < countedKindCount; ++i) {
        if (counts[i] == 0) continue;
        out += (out.empty() ? "" : ", ") + std::to_string(counts[i]) + " " + std::string(countedKinds[i].second);
    }
    return out;
}

// The status-… rules match the class names that Page::status builds from the status text. A status
// without a rule of its own gets just the bold type of .status.
constexpr const char* style = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1d232a; background: #fafafa; }
table, td, th, pre, summary { overflow-wrap: anywhere; } table { max-width: 100%; }
td.design { min-width: 360px; } td.design svg { max-width: 100%; height: auto; }
h1 { font-size: 1.5em; } h2 { margin-top: 2em; border-bottom: 1px solid #ccd; } h3 { margin-bottom: .3em; }
h4 { margin: .8em 0 .2em; color: #445; }
table { border-collapse: collapse; margin: .3em 0 1em; background: #fff; }
th, td { border: 1px solid #dde; padding: .25em .5em; text-align: left; vertical-align: top; }
th { background: #eef0f4; } td.json { font-family: ui-monospace, monospace; font-size: 12px; min-width: 16em; }
td.result { min-width: 14em; } td.result summary { font-family: system-ui, sans-serif; font-size: 14px; }
.none { color: #778; font-style: italic; } p.paging a { margin-right: 1.5em; }
details summary { cursor: pointer; } details pre { margin: .3em 0; white-space: pre-wrap; }
ol.timeline { list-style: none; padding-left: 0; border-left: 3px solid #9ab; margin-left: .5em; }
ol.timeline li { padding: .15em .8em; } ol.timeline .phase { font-weight: 600; }
ol.timeline .when, ol.timeline .count { color: #556; } .status { font-weight: 600; }
.status-COMPLETED, .status-PASSED { color: #17652e; } .status-FAILED { color: #a3141c; } .status-RUNNING { color: #1f4f9a; }
)css";

// Goes into both the script and the sentence at the top of the page. Changing it changes the
// script's hash, which adminPagePolicy works out from the finished script.
constexpr int refreshSeconds = 5;

// Renews the page in place: what it shows is fetched again and swapped in, the <details> the
// reader opened stay open (by their data-key) and the scroll position stays where it was. A
// failed fetch leaves the page as it is until the next one.
constexpr const char* refreshScript = R"js(
setInterval(async () => {
  let html;
  try {
    const answer = await fetch(location.href, { cache: "no-store" });
    if (!answer.ok) return;
    html = await answer.text();
  } catch { return; }
  const open = new Set([...document.querySelectorAll("details[open]")].map((d) => d.dataset.key));
  const fresh = new DOMParser().parseFromString(html, "text/html");
  for (const d of fresh.querySelectorAll("details")) if (open.has(d.dataset.key)) d.open = true;
  const [x, y] = [scrollX, scrollY];
  fresh.querySelectorAll("script").forEach((s) => s.remove());
  document.body.replaceChildren(...fresh.body.childNodes);
  scrollTo(x, y);
}, )js";

// refreshScript ends in the middle of the setInterval call; the interval in milliseconds and the
// closing parenthesis complete it, so 5 seconds give "}, 5000);". The page and the policy's hash
// both use this one string: a difference of a single byte would make the browser refuse to run the
// script.
const std::string& pageScript() {
    static const std::string script = refreshScript + std::to_string(refreshSeconds * 1000) + ");\n";
    return script;
}

// Collects the HTML in one string, in the order of the calls. Nothing checks the nesting, so a
// caller that opens a table, row or section has to close it.
class Page {
public:
    // For markup written in this code. Values from the store or from a node go through text
    // instead.
    void raw(std::string_view s) { out_ += s; }
    // Escapes quotes as well as angle brackets, so it also serves inside quoted attribute values,
    // as link and jsonCell use it.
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
    // Returns nothing, so a render function can leave with "return page.none(…)" when it has no
    // rows.
    void none(std::string_view what) {
        raw("<p class=\"none\">");
        text(what);
        raw("</p>\n");
    }
    // Leaves the table open for the rows; the caller writes the closing tag.
    void tableHead(std::initializer_list<const char*> columns) {
        raw("<table><tr>");
        for (const char* c : columns) element("th", c);
        raw("</tr>\n");
    }
    void cell(std::string_view content) { element("td", content); }
    // A JSON value shown as a summary (by default its compact text, cut short), opening to the
    // whole value indented. key names the element across refreshes of the page, which keep it
    // open.
    void jsonCell(const json::Value& v, std::string_view key, std::optional<std::string> summaryText = std::nullopt,
                  std::string_view cellClass = "json") {
        raw("<td class=\"");
        text(cellClass);
        raw("\"><details data-key=\"");
        // The script finds the elements to keep open by this key alone. Callers start it with
        // "poll", "task", "group" or "report", so that equal identifiers of different things do
        // not open each other's cells.
        text(key);
        raw("\"><summary>");
        text(summaryText ? *summaryText : summary(v));
        raw("</summary><pre>");
        text(json::writeIndented(v));
        raw("</pre></details></td>");
    }
    // The views are used just during the call, so callers may put temporary strings in the braces.
    void row(std::initializer_list<std::string_view> cells) {
        raw("<tr>");
        for (auto c : cells) cell(c);
        raw("</tr>\n");
    }
    void link(std::string_view href, std::string_view content) {
        raw("<a href=\"");
        // Escaping turns the & between query parameters into &amp;, which the browser reads back
        // as & when it follows the link.
        text(href);
        raw("\">");
        text(content);
        raw("</a>");
    }
    // A body too long to list: its kind and length, and where it is answered whole.
    void bodyLinkCell(std::string_view kind, std::int64_t bytes, std::int64_t messageId) {
        raw("<td class=\"json\">");
        text(std::string(kind) + ", " + std::to_string(bytes) + " bytes: ");
        link(messageURL(messageId), "whole body");
        raw("</td>");
    }
    // The text serves both as the label and as part of a class name. One with spaces, such as "NOT
    // QUEUED HERE", splits into several classes, of which the style knows just the first,
    // "status".
    void status(std::string_view s) {
        raw("<span class=\"status status-");
        text(s);
        raw("\">");
        text(s);
        raw("</span>");
    }
    // Moves the text out, so it has to be the last call on a page.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Goes through the input once, character by character, so the & of an entity just added is not
    // escaped again: "a<b & c" becomes "a&lt;b &amp; c".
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
    // The page declares itself UTF-8, while stored text may hold other bytes. The replacements
    // above touch ASCII characters alone and leave multi-byte characters whole.
    return json::toValidUtf8(out);
}

Result<json::Value> adminNodes(Store& store) {
    auto nodes = store.nodes();
    if (!nodes.ok()) return nodes.error();
    json::Array out;
    for (const auto& n : *nodes) {
        // last_heartbeat holds the payload of the stored message without its envelope, and a
        // default value for a node that has sent none.
        out.emplace_back(json::Object{
            {"node_id", n.node_id},
            {"display_name", n.display_name},
            {"region", n.region},
            {"enrolled_at", n.enrolled_at},
            {"last_heartbeat_at", n.last_heartbeat_at},
            {"last_heartbeat", n.last_heartbeat.empty() ? json::Value() : payloadOf(n.last_heartbeat)},
            {"messages", number(n.messages)},
            {"inference_polls", pollsValue(n.inference)},
            {"compute_polls", pollsValue(n.compute)},
        });
    }
    return json::Value(json::Object{{"nodes", std::move(out)}});
}

Result<json::Value> adminMessages(Store& store, const MessageFilter& filter, const AdminQuery& query) {
    auto page = messagePage(store, filter, query.before, pageSize(query, reportsPerPage));
    if (!page.ok()) return page.error();
    json::Array out;
    for (const auto& m : page->messages) out.push_back(messageEntry(m));
    // The filter decides the name of the list, "reports" or "messages"; the entries and
    // next_before have the same form in both cases.
    return json::Value(json::Object{{filter.reportsOnly ? "reports" : "messages", std::move(out)},
                                    {"next_before", positionValue(page->nextBefore)}});
}

// Has three outcomes: the store's error, an empty optional when no message has this id, and the
// entry. It sets no body limit, which lets the body_url of a listing lead to the whole body.
Result<std::optional<json::Value>> adminMessage(Store& store, std::int64_t id) {
    auto m = store.message(id);
    if (!m.ok()) return m.error();
    if (!*m) return std::optional<json::Value>();
    return std::optional<json::Value>(messageEntry(**m));
}

// The JSON entries and the page's links both take the address of a whole body from here.
std::string messageURL(std::int64_t id) { return "/admin/api/message?id=" + std::to_string(id); }

std::optional<std::int64_t> positiveNumber(const std::string& text, std::int64_t largest) {
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    auto read = std::from_chars(text.data(), end, n);
    // from_chars skips no spaces and accepts no plus sign, so " 5" and "+5" fail, and "20x" fails
    // because reading stops before the end. "0" is below 1, and a number too large for 64 bits
    // sets ec. A number above largest is refused, not lowered to it.
    if (text.empty() || text.front() == '-' || read.ec != std::errc() || read.ptr != end || n < 1 || n > largest)
        return std::nullopt;
    return n;
}

std::optional<AdminQuery> adminQueryOf(const Params& params) {
    AdminQuery query;
    // The first element fixes the tuple type to which the braced ones after it are converted. Each
    // pairs a parameter with the address of the field it fills and the largest value allowed.
    for (auto [key, field, largest] : {std::tuple{"before", &query.before, INT64_MAX},
                                       {"projects_before", &query.projectsBefore, INT64_MAX},
                                       {"tasks_before", &query.tasksBefore, INT64_MAX},
                                       {"limit", &query.limit, maxListLimit}}) {
        auto text = param(params, key);
        // An absent parameter leaves its field empty, which stands for the newest page or the
        // listing's own size.
        if (!text) continue;
        *field = positiveNumber(*text, largest);
        // One bad parameter rejects the whole query, so a mistyped position does not quietly show
        // the newest page.
        if (!*field) return std::nullopt;
    }
    return query;
}

namespace {

// The newest projects and tasks, one page of each.
struct WorkPage {
    std::vector<QueuedProject> projects;
    // The two listings are paged apart: each has its own position, taken from the seq of its last
    // entry.
    std::optional<std::int64_t> projectsNextBefore;
    std::vector<QueuedTask> tasks;
    std::optional<std::int64_t> tasksNextBefore;
};

// Serves both adminWork and renderAdminPage, so the JSON and the page divide the work into the
// same pages.
Result<WorkPage> workPage(Store& store, const AdminQuery& query) {
    const std::int64_t projectCount = pageSize(query, projectsPerPage), taskCount = pageSize(query, tasksPerPage);
    auto projects = store.projects(NewestPage{query.projectsBefore, projectCount + 1});
    if (!projects.ok()) return projects.error();
    auto tasks = store.tasks(NewestPage{query.tasksBefore, taskCount + 1});
    if (!tasks.ok()) return tasks.error();
    WorkPage page;
    // Both cuts have to come before the moves below, which empty the vectors they read.
    page.projectsNextBefore = cutPage(*projects, projectCount, [](const QueuedProject& p) { return p.seq; });
    page.tasksNextBefore = cutPage(*tasks, taskCount, [](const QueuedTask& t) { return t.seq; });
    page.projects = std::move(*projects);
    page.tasks = std::move(*tasks);
    return page;
}

}  // namespace

Result<json::Value> adminWork(Store& store, const AdminQuery& query) {
    auto work = workPage(store, query);
    if (!work.ok()) return work.error();
    // Applications, groups and assignments are not paged: the query's positions and limit do not
    // affect them.
    auto applications = store.applications(std::nullopt);
    if (!applications.ok()) return applications.error();
    auto groups = store.computeGroups();
    if (!groups.ok()) return groups.error();
    auto assignments = store.computeAssignments(std::nullopt);
    if (!assignments.ok()) return assignments.error();

    json::Array projectList, taskList, applicationList, groupList, assignmentList;
    for (const auto& p : work->projects) projectList.push_back(*json::toValue(p));
    for (const auto& t : work->tasks) {
        // emplace_back returns a reference to the new element, so that result_url can be added to
        // it below. The reference is not kept past this round, as a later insertion may move the
        // elements.
        json::Value& entry = taskList.emplace_back(json::Object{
            {"seq", number(t.seq)},
            {"id", t.id},
            {"worker", workerName(t.worker)},
            {"status", t.status},
            {"node_id", t.node_id},
            {"compute_group_id", t.compute_group_id},
            {"assigned_shard_ids", textList(t.assigned_shard_ids)},
            {"queued_at", t.queued_at},
            {"leased_at", t.leased_at},
            {"lease_age_ms", t.lease_age ? number(t.lease_age->count()) : json::Value()},
            {"requeues", number(t.requeues)},
            {"completed_at", t.completed_at},
            {"result", t.result.empty() ? json::Value() : parsedOrNull(t.result)}});
        // A result_id of 0 means that there is no completion. One with an id but an empty result
        // is too long to list and is linked to instead.
        if (t.result_id != 0 && t.result.empty()) entry.set("result_url", messageURL(t.result_id));
    }
    for (const auto& a : *applications) applicationList.push_back(*json::toValue(a));
    for (const auto& g : *groups) groupList.push_back(*json::toValue(g));
    for (const auto& a : *assignments) assignmentList.push_back(*json::toValue(a));
    return json::Value(json::Object{{"projects", std::move(projectList)},
                                    {"tasks", std::move(taskList)},
                                    {"role_applications", std::move(applicationList)},
                                    {"compute_groups", std::move(groupList)},
                                    {"compute_assignments", std::move(assignmentList)},
                                    {"projects_next_before", positionValue(work->projectsNextBefore)},
                                    {"tasks_next_before", positionValue(work->tasksNextBefore)}});
}

namespace {

void renderNodes(Page& page, const std::vector<NodeSummary>& nodes) {
    page.raw("<h2>Nodes</h2>\n");
    // Leaves before the worker polls too, which have no rows without nodes.
    if (nodes.empty()) return page.none("No node is enrolled.");
    page.tableHead({"node", "name", "region", "enrolled", "last heartbeat", "mode", "status", "version", "project",
                    "phase", "last error", "messages"});
    for (const auto& n : nodes) {
        json::Value beat = n.last_heartbeat.empty() ? json::Value() : payloadOf(n.last_heartbeat);
        // The name in the latest heartbeat goes before the one kept for the node, which is shown
        // when the heartbeat has none.
        page.row({n.node_id, textMember(beat, "display_name").empty() ? n.display_name : textMember(beat, "display_name"),
                  n.region, n.enrolled_at, n.last_heartbeat_at.empty() ? "never" : n.last_heartbeat_at,
                  textMember(beat, "mode"), textMember(beat, "status"), textMember(beat, "version"),
                  textMember(beat, "current_project_id"), textMember(beat, "current_phase"),
                  textMember(beat, "last_error"), std::to_string(n.messages)});
    }
    page.raw("</table>\n<h3>Worker polls</h3>\n");
    page.tableHead({"node", "worker", "polls", "leases", "last poll", "ready", "last error", "latest poll"});
    bool any = false;
    for (const auto& n : nodes) {
        // A node can have two rows here, one for each kind of worker; a kind that has not polled
        // gets none.
        for (const auto& [worker, polls] : {std::pair{Worker::inference, &n.inference}, {Worker::compute, &n.compute}}) {
            if (polls->polls == 0) continue;
            any = true;
            json::Value body = parsedOrNull(polls->last_poll);
            const json::Value* ready = body.find("ready");
            page.raw("<tr>");
            for (const std::string& c : {n.node_id, std::string(workerName(worker)), std::to_string(polls->polls),
                                         std::to_string(polls->leases), polls->last_poll_at,
                                         std::string(ready && ready->isBool() && ready->asBool() ? "yes" : "no"),
                                         textMember(body, "last_error")})
                page.cell(c);
            // The worker's name is part of the key because a node's two rows would otherwise share
            // one.
            page.jsonCell(body, "poll " + n.node_id + " " + std::string(workerName(worker)));
            page.raw("</tr>\n");
        }
    }
    page.raw("</table>\n");
    if (!any) page.none("No node has polled for work.");
}

// The page's own address with the query's positions and limit.
std::string pageURL(const AdminQuery& query) {
    // Before 40 with limit 10 gives "/?before=40&limit=10". As long as out is still "/", the next
    // parameter is the first and takes the question mark. The values are digits, so they need no
    // URL encoding.
    std::string out = "/";
    for (auto [key, value] : {std::pair{"before", query.before},
                              {"projects_before", query.projectsBefore},
                              {"tasks_before", query.tasksBefore},
                              {"limit", query.limit}})
        if (value) out += std::string(out == "/" ? "?" : "&") + key + "=" + std::to_string(*value);
    return out;
}

using Position = std::optional<std::int64_t> AdminQuery::*;

// Links to the newest page of a listing, when an older one is shown, and to the next older page,
// when there is one.
void pageLinks(Page& page, const AdminQuery& query, Position position, std::optional<std::int64_t> nextBefore,
               const std::string& what) {
    if (!(query.*position) && !nextBefore) return;
    page.raw("<p class=\"paging\">");
    if (query.*position) {
        // Works on a copy in which just this listing's position changes, so the link keeps the
        // limit and the pages shown of the other listings.
        AdminQuery newest = query;
        newest.*position = std::nullopt;
        page.link(pageURL(newest), "newest " + what);
    }
    if (nextBefore) {
        AdminQuery older = query;
        older.*position = nextBefore;
        page.link(pageURL(older), "older " + what);
    }
    page.raw("</p>\n");
}

void renderWork(Page& page, const WorkPage& work, const std::vector<RoleApplication>& applications,
                const AdminQuery& query) {
    page.raw("<h2>Work</h2>\n<h3>Tasks</h3>\n");
    if (work.tasks.empty()) page.none("No task was queued.");
    else {
        page.tableHead({"task", "worker", "status", "node", "queued", "leased", "lease age", "requeued", "completed",
                        "result"});
        for (const auto& t : work.tasks) {
            page.raw("<tr>");
            for (const std::string& c : {t.id, std::string(workerName(t.worker)), t.status, t.node_id, t.queued_at,
                                         t.leased_at, t.lease_age ? formatAge(*t.lease_age) : std::string(),
                                         t.requeues ? std::to_string(t.requeues) : std::string(), t.completed_at})
                page.cell(c);
            // The same three cases as in adminWork: no completion, one too long to list, and one
            // shown in place with its summary.
            if (t.result_id == 0) page.cell("");
            else if (t.result.empty()) page.bodyLinkCell("completion", t.result_bytes, t.result_id);
            else {
                const json::Value result = parsedOrNull(t.result);
                page.jsonCell(result, "task " + t.id, resultSummary(result), "result");
            }
            page.raw("</tr>\n");
        }
        page.raw("</table>\n");
    }
    // Stands outside the branch above, so that a position past the oldest task, which shows no
    // rows, still offers the way back to the newest.
    pageLinks(page, query, &AdminQuery::tasksBefore, work.tasksNextBefore, "tasks");
    page.raw("<h3>Role applications</h3>\n");
    if (applications.empty()) return page.none("No node has applied for a role.");
    page.tableHead({"node", "roles", "status", "reason", "filed", "changed"});
    for (const auto& a : applications) {
        std::string roles;
        for (const auto& r : a.roles) roles += (roles.empty() ? "" : ", ") + r;
        page.row({a.node_id, roles, a.status, a.reason, a.created_at, a.updated_at});
    }
    page.raw("</table>\n");
}

// Each compute group with the Tensor Index submission it was made from.
void renderComputeGroups(Page& page, const std::vector<ComputeGroup>& groups,
                         const std::vector<StoredMessage>& submissions) {
    page.raw("<h3>Compute groups</h3>\n");
    if (groups.empty()) return page.none("No Tensor Index was submitted.");
    page.tableHead({"group", "status", "node", "tensor index", "created", "submitted", "tensor index content"});
    for (const auto& g : groups) {
        // A group names its Tensor Index by identifier, which is the submission's object_id. The
        // first match is taken, and a group without one still gets its row, with the submission's
        // cells left blank or without content.
        const auto submission = std::find_if(submissions.begin(), submissions.end(),
                                             [&](const StoredMessage& m) { return m.object_id == g.tensor_index_id; });
        const bool found = submission != submissions.end();
        page.raw("<tr>");
        page.cell(g.id);
        page.raw("<td>");
        page.status(g.status);
        page.raw("</td>");
        for (const std::string& c : {g.node_id, g.tensor_index_id, g.created_at, found ? submission->timestamp : ""})
            page.cell(c);
        if (found && submission->body.empty()) {
            page.bodyLinkCell(submission->kind, submission->body_bytes, submission->id);
        } else {
            json::Value body = found ? parsedOrNull(submission->body) : json::Value();
            // This message keeps its content in a tensor_index member at the top level, so it is
            // not read through payloadOf as the reports are.
            const json::Value* index = body.find("tensor_index");
            page.jsonCell(index ? *index : json::Value(), "group " + g.id);
        }
        page.raw("</tr>\n");
    }
    page.raw("</table>\n");
}

// The shards each node must hold.
void renderComputeAssignments(Page& page, const std::vector<ComputeAssignment>& assignments) {
    page.raw("<h3>Compute shard assignments</h3>\n");
    if (assignments.empty()) return page.none("No node has a standing shard assignment.");
    page.tableHead({"node", "compute group", "shards", "assigned"});
    for (const auto& a : assignments) {
        std::string shards;
        for (const auto& id : a.assigned_shard_ids) shards += (shards.empty() ? "" : ", ") + id;
        page.row({a.node_id, a.compute_group_id, shards, a.assigned_at});
    }
    page.raw("</table>\n");
}

// One project: its status, the counts of what was reported, and its phases in order.
void renderProject(Page& page, const std::string& id, const QueuedProject* project, const Timeline& timeline) {
    // project is null for one that nodes reported on but that is not in the queue. It then has its
    // identifier as heading, a fixed status and an empty line of facts, while the counts and
    // phases come from the timeline as usual.
    page.raw("<section class=\"project\"><h3>");
    page.text(projectHeading(id, project ? project->name : "") + " ");
    page.status(project ? project->status : "NOT QUEUED HERE");
    page.raw("</h3>\n<p>");
    if (project) {
        // Adds a clause for each fact that is known, for example "queued T1; assigned to n-1 at
        // T2; requeued 2 times (reason)".
        std::string facts = "queued " + project->queued_at;
        if (!project->node_id.empty()) facts += "; assigned to " + project->node_id + " at " + project->assigned_at;
        if (!project->updated_at.empty()) facts += "; latest phase " + project->phase + " at " + project->updated_at;
        if (project->requeues > 0)
            facts += "; requeued " + std::to_string(project->requeues) + " time" + (project->requeues == 1 ? "" : "s") +
                     " (" + project->failure + ")";
        page.text(facts);
        if (project->status == "FAILED" && !project->message.empty()) {
            page.raw("<br>");
            page.text(project->message);
        }
    }
    page.raw("</p>\n");
    page.tableHead({"candidates", "evidence", "knowledge", "experiments", "designs", "datasets"});
    page.raw("<tr>");
    // Written in the order of countedKinds, which the column heads above have to match.
    for (auto n : timeline.totals) page.cell(std::to_string(n));
    page.raw("</tr></table>\n");
    if (timeline.entries.empty()) {
        page.none("No phase reported yet.");
    } else {
        page.raw("<ol class=\"timeline\">\n");
        for (const auto& e : timeline.entries) {
            page.raw("<li><span class=\"when\">");
            page.text(e.timestamp);
            page.raw("</span> <span class=\"phase\">");
            page.text(e.phase ? e.phase->phase : "before the first phase");
            page.raw("</span> ");
            if (e.phase) page.status(e.phase->status);
            if (e.phase && !e.phase->message.empty()) {
                page.raw(" ");
                page.text(e.phase->message);
            }
            if (auto counts = countsText(e.counts); !counts.empty()) {
                page.raw(" <span class=\"count\">(");
                page.text(counts);
                page.raw(")</span>");
            }
            page.raw("</li>\n");
        }
        page.raw("</ol>\n");
    }
    page.raw("</section>\n");
}

// A page of the projects, newest first; on the newest page also those that nodes reported on
// but were never queued here.
void renderProjects(Page& page, const WorkPage& work, const std::vector<std::string>& notQueued,
                    const std::map<std::string, Timeline>& timelines, const AdminQuery& query) {
    page.raw("<h2>Projects</h2>\n");
    // Holds pointers into work.projects, which is not changed while they are in use.
    std::vector<std::pair<std::string, const QueuedProject*>> shown;
    for (const auto& p : work.projects) shown.emplace_back(p.id, &p);
    // These have no queue entry and so no seq to page by; without the condition they would be
    // repeated on each older page.
    if (!query.projectsBefore)
        for (const auto& id : notQueued) shown.emplace_back(id, nullptr);
    if (shown.empty()) page.none("No project was queued.");
    // Gives both branches of the choice below an object of the same type that outlives the loop,
    // so the timeline is passed by reference and not copied.
    static const Timeline noReports;
    for (const auto& [id, project] : shown) {
        auto found = timelines.find(id);
        renderProject(page, id, project, found == timelines.end() ? noReports : found->second);
    }
    pageLinks(page, query, &AdminQuery::projectsBefore, work.projectsNextBefore, "projects");
}

// A dataset candidate's check: PASSED, or FAILED with its reason.
void renderDatasetCheck(Page& page, const json::Value& payload) {
    const auto failure = datasetCandidateFailure(payload);
    page.raw("<td>");
    page.status(failure ? "FAILED" : "PASSED");
    if (failure) {
        page.raw("<br>");
        page.text(*failure);
    }
    page.raw("</td>");
}

// The picture kept for a design artifact. One stored before pictures were kept is drawn now,
// from its whole body, and kept. Page loads look one at a time, so those at once hold one large
// body in memory, not one each, and find the picture kept once it is drawn.
Result<std::string> designPictureOf(Store& store, const StoredMessage& m) {
    static std::mutex drawing;
    std::lock_guard lock(drawing);
    // Looked up with the lock held, so that a page load which waited finds the picture that the
    // one before it drew.
    auto kept = store.designPicture(m.id);
    if (!kept.ok()) return kept.error();
    // Tests whether a picture is kept, not whether it has content: an empty one, for a design with
    // nothing to draw, is returned as well and not drawn again.
    if (*kept) return std::move(**kept);
    std::optional<StoredMessage> whole;
    // The listing left out a body that was too long, so it is read again by id. If the message is
    // not found, whole stays empty and the drawing starts from the empty body.
    if (m.body.empty()) {
        auto read = store.message(m.id);
        if (!read.ok()) return read.error();
        whole = std::move(*read);
    }
    std::string picture = designPictureSVG(payloadOf(whole ? whole->body : m.body));
    if (auto s = store.saveDesignPicture(m.id, picture); !s.ok()) return s.error();
    return picture;
}

// The pictures of the design artifacts among the reports, by message id.
Result<std::map<std::int64_t, std::string>> designPictures(Store& store, const std::vector<StoredMessage>& reports) {
    // Gets an entry for each design artifact among the reports, or returns an error; renderReports
    // relies on that when it looks pictures up by id.
    std::map<std::int64_t, std::string> out;
    for (const auto& m : reports) {
        if (m.kind != designArtifactKind) continue;
        auto picture = designPictureOf(store, m);
        if (!picture.ok()) return picture.error();
        out.emplace(m.id, std::move(*picture));
    }
    return out;
}

// A design artifact's picture of its mesh or primitives, with its name and status.
void renderDesign(Page& page, const std::string& picture) {
    page.raw("<td class=\"design\">");
    if (picture.empty()) page.text("nothing to draw");
    // The picture is SVG markup, so it goes in unescaped; escaping any text inside it falls to
    // designPictureSVG.
    page.raw(picture);
    page.raw("</td>");
}

// One page of the reports but heartbeats, newest first; shown by project (named when it is on
// the projects' page) and kind in sequence order, each payload opening to its whole text (or,
// too long to list, linking to it).
void renderReports(Page& page, std::vector<StoredMessage> reports, const std::map<std::int64_t, std::string>& pictures,
                   const std::vector<QueuedProject>& projects, const AdminQuery& query,
                   std::optional<std::int64_t> nextBefore) {
    page.raw("<h2>Reports by project</h2>\n");
    // The loop below starts a heading whenever the project or kind differs from the row before, so
    // equal ones have to stand together. The id puts reports with the same sequence in a fixed
    // order.
    std::stable_sort(reports.begin(), reports.end(), [](const StoredMessage& x, const StoredMessage& y) {
        return std::tie(x.project_id, x.kind, x.sequence, x.id) < std::tie(y.project_id, y.kind, y.sequence, y.id);
    });
    // These point into reports, which must not be changed after the sort.
    const std::string* project = nullptr;
    const std::string* kind = nullptr;
    bool open = false;
    for (const auto& m : reports) {
        if (!project || *project != m.project_id) {
            if (open) page.raw("</table>\n");
            // Records that the table is closed, so that the check for a new kind below does not
            // close it a second time.
            open = false;
            // Just the projects of the page shown are searched, so a report on an older project is
            // headed by its identifier alone.
            const auto queued = std::find_if(projects.begin(), projects.end(),
                                             [&](const QueuedProject& p) { return p.id == m.project_id; });
            page.element("h3", m.project_id.empty()
                                   ? "Without a project"
                                   : projectHeading(m.project_id, queued == projects.end() ? "" : queued->name));
            project = &m.project_id;
            // Makes the next check start a heading and table even when the kind is the same, as
            // when EVIDENCE of p-1 is followed by EVIDENCE of p-2.
            kind = nullptr;
        }
        if (!kind || *kind != m.kind) {
            if (open) page.raw("</table>\n");
            page.element("h4", m.kind);
            if (m.kind == datasetCandidateKind)
                page.tableHead({"sequence", "node", "timestamp", "object", "check", "payload"});
            else if (m.kind == designArtifactKind)
                page.tableHead({"sequence", "node", "timestamp", "object", "design", "payload"});
            else
                page.tableHead({"sequence", "node", "timestamp", "object", "payload"});
            open = true;
            kind = &m.kind;
        }
        page.raw("<tr>");
        for (const std::string& c : {m.sequence ? std::to_string(*m.sequence) : std::string(), m.node_id, m.timestamp,
                                     m.object_id})
            page.cell(c);
        // at throws for an id that is not in the map, so the pictures have to be made from these
        // same reports.
        if (m.kind == designArtifactKind) renderDesign(page, pictures.at(m.id));
        if (m.body.empty()) {
            // Fills the check column, which would otherwise be missing from the row and shift the
            // payload under the wrong head.
            if (m.kind == datasetCandidateKind) page.cell("not checked: too long to list");
            page.bodyLinkCell(m.kind, m.body_bytes, m.id);
        } else {
            const json::Value payload = payloadOf(m.body);
            if (m.kind == datasetCandidateKind) renderDatasetCheck(page, payload);
            page.jsonCell(m.kind == designArtifactKind ? designPayloadWithoutContent(payload) : payload,
                          "report " + std::to_string(m.id));
        }
        page.raw("</tr>\n");
    }
    if (open) page.raw("</table>\n");
    if (reports.empty()) page.none("No report has arrived.");
    pageLinks(page, query, &AdminQuery::before, nextBefore, "reports");
}

}  // namespace

const std::string& adminPagePolicy() {
    static const std::string policy = [] {
        const Sha256Digest digest = sha256(pageScript());
        // Names the hash of the script, so the browser runs no other script on the page.
        // connect-src 'self' is needed for the script's own fetch, and 'unsafe-inline' for the
        // style element; default-src 'none' shuts out the kinds of content not named.
        return "default-src 'none'; style-src 'unsafe-inline'; connect-src 'self'; script-src 'sha256-" +
               base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
    }();
    return policy;
}

Result<std::string> renderAdminPage(Store& store, const AdminQuery& query) {
    // The reads come before the first piece of HTML, so a failure can still be returned as an
    // error.
    auto nodes = store.nodes();
    if (!nodes.ok()) return nodes.error();
    auto work = workPage(store, query);
    if (!work.ok()) return work.error();
    auto notQueued = store.reportedProjectsNotQueued();
    if (!notQueued.ok()) return notQueued.error();
    auto activity = store.projectActivity();
    if (!activity.ok()) return activity.error();
    auto applications = store.applications(std::nullopt);
    if (!applications.ok()) return applications.error();
    auto assignments = store.computeAssignments(std::nullopt);
    if (!assignments.ok()) return assignments.error();
    MessageFilter withoutHeartbeats;
    // Heartbeats are left out of the reports; the nodes table shows what the latest one said.
    withoutHeartbeats.heartbeats = false;
    auto reports = messagePage(store, withoutHeartbeats, query.before, pageSize(query, reportsPerPage));
    if (!reports.ok()) return reports.error();
    // Needs the reports' page already cut, so that pictures are drawn just for designs that are
    // shown.
    auto pictures = designPictures(store, reports->messages);
    if (!pictures.ok()) return pictures.error();
    auto groups = store.computeGroups();
    if (!groups.ok()) return groups.error();
    // Read without messagePage and so without a page size, since the groups it is matched with are
    // not paged either. The body limit leaves a long index empty, which renderComputeGroups turns
    // into a link.
    MessageFilter tensorIndexes;
    tensorIndexes.kind = "TENSOR_INDEX";
    tensorIndexes.reportsOnly = false;
    tensorIndexes.bodyLimit = listedBodyBytes;
    auto submissions = store.messages(tensorIndexes);
    if (!submissions.ok()) return submissions.error();

    Page page;
    page.raw("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tessary devplane</title><style>");
    page.raw(style);
    page.raw("</style></head><body>\n<h1>Tessary devplane</h1>\n<p>As of ");
    page.text(now());
    page.raw(" (renewed every " + std::to_string(refreshSeconds) + " s)</p>\n");
    renderNodes(page, *nodes);
    renderProjects(page, *work, *notQueued, timelines(*activity), query);
    renderWork(page, *work, *applications, query);
    renderComputeGroups(page, *groups, *submissions);
    renderComputeAssignments(page, *assignments);
    // Moves the messages out, so nothing after this may read them. The position is a member of its
    // own and is not touched by the move.
    renderReports(page, std::move(reports->messages), *pictures, work->projects, query, reports->nextBefore);
    page.raw("<script>");
    // The hash covers exactly what stands between the script tags, so not even a line break may be
    // added around this text.
    page.raw(pageScript());
    page.raw("</script></body></html>\n");
    return page.take();
}

}  // namespace tessary::devplane
