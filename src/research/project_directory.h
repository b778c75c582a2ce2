// The directory a stage keeps one project's files in: home/<area>/<project id>.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tessary {

// Makes the directory a stage keeps one project's files in, home/area/<project id>, and sub
// below it when sub is not empty, and returns its path. The error "project id %q is not a
// plain directory name" refuses, before anything is made, an id that could name another place or that some platform would
// not keep as written: empty, "." or "..", holding a slash, backslash, colon or control
// character, ending in a dot or a blank, or a device name of Windows (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9 and COM or LPT with a superscript 1 to 3; alone, before a dot and in any
// letter case). Refused on every platform, so a project behaves the same everywhere. Below home
// no symbolic link is followed (makeDirsBelow): a link there is an error naming its path.
Result<std::string> makeProjectDirectory(const std::string& home, std::string_view area, const std::string& projectID,
                                         std::string_view sub = {});

}  // namespace tessary
