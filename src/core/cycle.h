// The three exchanges that frame every research cycle: the signed heartbeat, the project poll
// and the phase report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app.h"
#include "core/project.h"

namespace tessary {

// Signs and posts a heartbeat announcing the node, its mode and its capabilities.
Status heartbeat(App& app);

// Asks the control plane for research work; the first project answered, if any.
Result<std::optional<ResearchProject>> pollProject(App& app);

// Reports that the project entered a phase (a lost report is not retried) and records the
// project and phase in the state, which is then saved.
void phase(App& app, const std::string& name, const std::string& status, const std::string& message,
           const ResearchProject& project);

// The texts whose trimmed form is not empty, unchanged and in order.
std::vector<std::string> filterEmpty(const std::vector<std::string>& texts);

}  // namespace tessary
