// One research project from its first phase to its last.
#pragma once

#include "base/result.h"
#include "core/app.h"
#include "core/project.h"

namespace tessary {

// Runs the project under its own deadline; on success it has recorded the success in the
// state. The agent's cancellation does not interrupt it.
Status runProject(App& app, ResearchProject project);

}  // namespace tessary
