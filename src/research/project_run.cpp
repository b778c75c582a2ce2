#include "research/project_run.h"

namespace tessary {

Status runProject(App&, ResearchProject project) {
    return Error("run project " + project.id + ": the research pipeline is not part of this build yet");
}

}  // namespace tessary
