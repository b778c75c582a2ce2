// One research project from its first phase to its last.
#pragma once

#include "base/result.h"
#include "core/app.h"
#include "core/project.h"

namespace tessary {

// Walks the project through discovery, the candidate reports, capture of the best candidates
// (at most budget.max_sources, 200 when unset or above 500), synthesis (or a fallback
// conclusion), an experiment when the project allows code execution and a launcher is set,
// design artifacts when the project asks for a physical object and spatial design is enabled,
// a dataset of the licence-eligible sources when its mode and policy allow training
// candidates, and completion, announcing each phase and reporting every record it makes.
// budget.max_runtime_seconds bounds every outside request, the experiment launcher and OpenSCAD from
// discovery on; the reports are not bounded by it. A failed capture, candidate report or
// synthesis is logged and passed over, as are dataset files that cannot be written; any other
// failure ends the run with its error, leaving the last phase in the state.
// On completion the state records the success and is saved. The agent's cancellation does not
// interrupt a run.
Status runProject(App& app, ResearchProject project);

// The number of leading candidates a run tries to capture.
std::size_t captureCap(std::int64_t maxSources, std::size_t candidates);

}  // namespace tessary
