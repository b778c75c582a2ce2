// The research project as the control plane hands it out. When the node writes it again the
// members keep this order and these omission rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace tessary {

// Which sources a project may use. The order of the calls in fields is the order of the members in
// the JSON, so moving a line there changes what the node writes.
struct ResearchSourcePolicy {
    // Optional so that null and an empty list stay distinct when the project is written again:
    // none becomes null, an empty vector becomes [].
    std::optional<std::vector<std::string>> allowed_schemes;  // absent is written null
    std::vector<std::string> allowed_domains;
    std::vector<std::string> denied_domains;
    std::vector<std::string> preferred_source_types;
    bool respect_robots = false;
    bool require_license_metadata = false;
    bool allow_code_execution = false;
    bool allow_training_candidate = false;

    template <class V> void fields(V& v) {
        using json::omitEmpty;
        // Carries no omitEmpty, unlike the three lists below, so the member is written even when
        // there is no value.
        v("allowed_schemes", allowed_schemes);
        v("allowed_domains", allowed_domains, omitEmpty);
        v("denied_domains", denied_domains, omitEmpty);
        v("preferred_source_types", preferred_source_types, omitEmpty);
        // The four switches are written even when false, so a reader can see a refusal spelled
        // out.
        v("respect_robots", respect_robots);
        v("require_license_metadata", require_license_metadata);
        v("allow_code_execution", allow_code_execution);
        v("allow_training_candidate", allow_training_candidate);
    }
};

// Numeric limits of a project. Each of the ten is written even at 0, which is also the value a
// member keeps when nothing sets it, so 0 does not tell an absent limit from one given as 0.
struct ResearchBudget {
    std::int64_t max_sources = 0;
    std::int64_t max_bytes = 0;
    std::int64_t max_tokens = 0;
    std::int64_t max_runtime_seconds = 0;
    std::int64_t max_gpu_seconds = 0;
    std::int64_t max_experiments = 0;
    std::int64_t max_search_queries = 0;
    std::int64_t max_results_per_query = 0;
    std::int64_t max_discovered_candidates = 0;
    std::int64_t max_search_requests = 0;

    template <class V> void fields(V& v) {
        v("max_sources", max_sources);
        v("max_bytes", max_bytes);
        v("max_tokens", max_tokens);
        v("max_runtime_seconds", max_runtime_seconds);
        v("max_gpu_seconds", max_gpu_seconds);
        v("max_experiments", max_experiments);
        v("max_search_queries", max_search_queries);
        v("max_results_per_query", max_results_per_query);
        v("max_discovered_candidates", max_discovered_candidates);
        v("max_search_requests", max_search_requests);
    }
};

// The project record itself, with the policy and the budget nested as objects. A new member needs
// both a declaration and a line in fields, at the place where it should appear in the JSON.
struct ResearchProject {
    std::string id;
    std::string name;
    std::string objective;
    std::vector<std::string> questions;
    std::vector<std::string> seed_urls;
    std::string project_kind;
    std::string mode;
    std::string status;
    std::int64_t priority = 0;
    std::vector<std::string> assigned_node_ids;
    std::string current_phase;
    ResearchSourcePolicy source_policy;
    ResearchBudget budget;

    // Four members are left out when empty: questions, seed_urls, project_kind and
    // assigned_node_ids. A default-constructed project is thus written with the other nine, among
    // them priority 0 and empty strings for id and name.
    template <class V> void fields(V& v) {
        using json::omitEmpty;
        v("id", id);
        v("name", name);
        v("objective", objective);
        v("questions", questions, omitEmpty);
        v("seed_urls", seed_urls, omitEmpty);
        v("project_kind", project_kind, omitEmpty);
        v("mode", mode);
        v("status", status);
        v("priority", priority);
        v("assigned_node_ids", assigned_node_ids, omitEmpty);
        v("current_phase", current_phase);
        v("source_policy", source_policy);
        v("budget", budget);
    }
};

}  // namespace tessary
