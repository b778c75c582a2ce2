// File system access for the layers above. Directories are created 0700 and files written
// 0600. Errors name the operation and the path ("open /x/state.json: No such file or
// directory"); a missing file has kind NotFound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessary {

// Reads the whole file; one larger than limit bytes is an error ("read PATH: larger than N
// bytes") and is not read past the limit.
Result<std::string> readFile(const std::string& path, std::size_t limit = SIZE_MAX);

// Creates path and its missing parents; something other than a directory on the way is an
// error ("mkdir PATH: Not a directory").
Status makeDirs(const std::string& path);

// Creates root as makeDirs does, then each "/"-separated component of relative below it, and
// returns the path made (root and the non-empty components joined by "/"). Below root nothing is followed: every component must be a
// directory itself, and a symbolic link there, wherever it points, is an error ("mkdir PATH: a
// symbolic link, not a directory"), as is a "." or ".." component. For directories a stage
// keeps under the home, so that a link planted there cannot lead its files elsewhere.
Result<std::string> makeDirsBelow(const std::string& root, std::string_view relative);

// Replaces path with bytes so that a crash leaves the old or the new content, never a torn
// file: writes path + ".tmp", flushes it to disk, renames it over path and, unless the caller
// will do it once for several files (syncDirectory), flushes the directory so the rename
// lasts. After a failed rename the temporary file stays behind. Callers that may replace the
// same path from several threads must serialise those calls.
enum class DirectorySync { now, byCaller };
Status replaceFile(const std::string& path, std::string_view bytes, DirectorySync sync = DirectorySync::now);
// Flushes the directory that holds path, so renames inside it survive a crash.
void syncDirectory(const std::string& path);

// Permission bits of path (for tests and checks), or -1.
int fileMode(const std::string& path);

}  // namespace tessary
