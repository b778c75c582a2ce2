/*
 * Exchanges the agent's state with the control plane over HTTP. The heartbeat copies config and
 * state under a shared lock, signs a payload built from them and posts it, while the poll fetches
 * projects and keeps the first. A phase report is sent before the shared state changes, and what
 * it stores there is what later heartbeats announce as current project and phase.
 */
#include "core/cycle.h"

#include <map>

#include "core/control_plane.h"
#include "core/text.h"

namespace tessary {
namespace {

json::Value texts(const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& s : list) out.emplace_back(s);
    return out;
}

// The sandbox and design entries follow the config, while the others are fixed. The two list
// entries pass through filterEmpty, so an unset URL or launcher gives an empty list, not a list
// holding an empty string.
json::Value capabilities(const LocalConfig& config) {
    return json::Value::fromMap({
        {"web_collection", true},
        {"rss_collection", true},
        {"paper_analysis", true},
        {"code_analysis", true},
        {"experiment_sandbox", !config.experiment_launcher.empty()},
        {"dataset_distillation", true},
        {"microadapter_training", false},
        {"search_discovery", true},
        {"query_expansion", true},
        {"spatial_design", config.spatial_design_enabled},
        {"parametric_cad", config.spatial_design_enabled},
        {"model_endpoints", texts(filterEmpty({config.research_model_url}))},
        {"sandbox_backends", texts(filterEmpty({config.experiment_launcher}))},
    });
}

struct ProjectPollAnswer {
    std::vector<ResearchProject> projects;
    template <class V> void fields(V& v) { v("projects", projects); }
};

}  // namespace

std::vector<std::string> filterEmpty(const std::vector<std::string>& texts) {
    std::vector<std::string> kept;
    for (const auto& t : texts)
        if (!trimSpace(t).empty()) kept.push_back(t);
    return kept;
}

Status heartbeat(App& app) {
    LocalConfig config;
    LocalState state;
    {
        // Copying under the lock and releasing it at the end of this block keeps signing and the
        // network call from holding up writers such as phase.
        std::shared_lock lock(app.mu);
        config = app.config;
        state = app.state;
    }
    auto payload = json::Value::fromMap({
        {"display_name", app.companion.display_name + " Tessary"},
        {"mode", config.mode},
        {"status", "ONLINE"},
        {"version", versionText},
        {"region", app.companion.region},
        {"current_project_id", state.current_project_id},
        {"current_phase", state.current_phase},
        {"last_error", state.last_error},
        {"capabilities", capabilities(config)},
    });
    // A failed signing returns here, before anything is posted.
    auto report = signedReport(app, "HEARTBEAT", payload);
    if (!report.ok()) return report.error();
    return apiJSON(*app.client, "POST", apiURL(app.companion, "/api/v1/tessary/heartbeat"), app.companion.auth_token,
                   *report);
}

Result<std::optional<ResearchProject>> pollProject(App& app) {
    std::string url =
        apiURL(app.companion, "/api/v1/tessary/projects/poll?node_id=") + queryEscape(app.companion.node_id);
    ProjectPollAnswer answer;
    if (auto s = apiJSON(*app.client, "GET", url, app.companion.auth_token, NoBody{}, &answer); !s.ok())
        return s.error();
    // No project is a success holding an empty optional, so callers can tell it from a failed
    // request.
    if (answer.projects.empty()) return std::optional<ResearchProject>();
    return std::optional<ResearchProject>(std::move(answer.projects.front()));
}

void phase(App& app, const std::string& name, const std::string& status, const std::string& message,
           const ResearchProject& project) {
    std::map<std::string, std::string> payload{
        {"project_id", project.id}, {"phase", name}, {"status", status}, {"message", message}};
    (void)report(app, "PROJECT_PHASE", payload);
    {
        // Both fields change under one exclusive lock, so a heartbeat can't copy the new project
        // with the old phase.
        std::unique_lock lock(app.mu);
        app.state.current_project_id = project.id;
        app.state.current_phase = name;
    }
    (void)app.save();
}

}  // namespace tessary
