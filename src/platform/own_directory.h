// One directory level made by each platform's backend. Used only inside the platform layer.
#pragma once

#include <string>

#include "base/result.h"

namespace tessary {

// Creates path (private to its owner) unless it exists, and checks that it is a directory itself:
// a symbolic link there, wherever it points, is an error ("mkdir PATH: a symbolic link, not a
// directory"), as is anything else that is not a directory ("mkdir PATH: Not a directory").
Status makeOwnDirectory(const std::string& path);

}  // namespace tessary
