// Whether a research project asks for a physical object (and so gets spatial design work and
// design-oriented search queries).
#pragma once

#include "core/project.h"

namespace tessary {

// True when project_kind, trimmed, is SPATIAL_INVENTION in any letter case, or when the
// lower-cased name + " " + objective contains one of the spatial keywords (English,
// Traditional and Simplified Chinese words for 3D, CAD, tool, object, mechanism, fixture,
// device and product design) as a plain substring. Pure.
bool isSpatialObjective(const ResearchProject& project);

}  // namespace tessary
