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

// Reads the whole of a regular file; a FIFO, device or directory is refused before anything
// is read ("read PATH: not a regular file"), and one larger than limit bytes is an error ("read PATH: larger than N
// bytes") and is not read past the limit.
Result<std::string> readFile(const std::string& path, std::size_t limit = SIZE_MAX);

// Creates path and its missing parents; something other than a directory on the way is an
// error ("mkdir PATH: Not a directory").
Status makeDirs(const std::string& path);

// Creates root as makeDirs does, then each "/"-separated component of relative below it, and
// returns the path made (root and the non-empty components joined by the platform's separator).
// Below root nothing is followed: every component must be a directory itself, and a symbolic
// link there (a reparse point on Windows), wherever it points, is an error ("mkdir PATH: a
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
// Replaces path as replaceFile does but flushes nothing: the new content outlives a crash of
// this process, not of the machine. For what matters only while the machine runs.
Status replaceFileUnsynced(const std::string& path, std::string_view bytes);
// Flushes the directory that holds path, so renames inside it survive a crash.
void syncDirectory(const std::string& path);

// An exclusive lock on a file, held until the object goes or the process ends, whichever
// comes first; or, when another process held it, that process's id.
class FileLock {
public:
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

    bool acquired() const { return handle_ != noHandle; }
    // The id the holding process wrote into the file, when the lock was not acquired (0 when unreadable).
    long holder() const { return holder_; }

private:
    friend Result<FileLock> lockFile(const std::string& path);
    // A descriptor, or a Windows handle.
    using Handle = std::intptr_t;
    static constexpr Handle noHandle = -1;
    FileLock(Handle handle, long holder) : handle_(handle), holder_(holder) {}
    Handle handle_;
    long holder_;
};

// Takes the lock on path without waiting, creating the file (0600) when missing, and writes
// this process's id into it. Errors: the file cannot be opened or locked for another reason.
Result<FileLock> lockFile(const std::string& path);

// Permission bits of path (for tests and checks), or -1.
int fileMode(const std::string& path);

}  // namespace tessary
