// The directory a stage keeps one project's files in: home/<area>/<project id>.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessary {

// The path of the project's directory under home/area, or the error "project id %q is not a
// plain directory name" for an id that could name another place (empty, "." or "..", or
// holding a slash, backslash, colon or NUL byte). Creates nothing.
Result<std::string> projectDirectory(const std::string& home, std::string_view area, const std::string& projectID);

}  // namespace tessary
