#include "research/project_directory.h"

namespace tessary {

Result<std::string> projectDirectory(const std::string& home, std::string_view area, const std::string& projectID) {
    const bool plain = !projectID.empty() && projectID != "." && projectID != ".." &&
                       projectID.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
    if (!plain) return Error("project id \"" + projectID + "\" is not a plain directory name");
    return home + "/" + std::string(area) + "/" + projectID;
}

}  // namespace tessary
