/*
 * Walks relative one component at a time from root, stopping at the first error and leaving the
 * directories already made in place.
 */
#include "platform/files.h"

#include <algorithm>

#include "platform/own_directory.h"
#include "platform/paths.h"

namespace tessary {

Result<std::string> makeDirsBelow(const std::string& root, std::string_view relative) {
    if (auto s = makeDirs(root); !s.ok()) return s.error();
    std::string current = root;
    while (!relative.empty()) {
        const std::string_view part = relative.substr(0, relative.find('/'));
        // The last part has no slash after it: for "b", size + 1 is 2, and min limits the cut to
        // 1.
        relative.remove_prefix(std::min(relative.size(), part.size() + 1));
        if (part.empty()) continue;
        current = joinPath(current, part);
        if (part == "." || part == "..") return Error("mkdir " + current + ": a dot component");
        if (auto s = makeOwnDirectory(current); !s.ok()) return s.error();
    }
    return current;
}

}  // namespace tessary
