// A small static web site served beside the control plane, so a demo project has pages to
// capture and search answers to read without leaving the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace tessary::devplane {

// The answer to a GET of path (the request target without its query) from the files under
// dir: "/site/<relative path>" is the file, "/robots.txt" is dir's robots.txt. None for any
// other path. Only plain relative paths of letters, digits and "-_./" are looked up, never a
// segment that is empty or begins with "."; the path is resolved, symbolic links included, and
// must end at a regular file inside dir. Anything else, and a missing file, is a 404. The media
// type follows the file's extension.
std::optional<ServerResponse> siteFile(const std::string& dir, std::string_view path);

}  // namespace tessary::devplane
