/*
 * Reads whole files, creates directories, replaces files and takes lock files through POSIX calls.
 * A replacement is written to a temporary file and renamed over the target, so a reader finds
 * either the old content or the new, not a part. Descriptors are opened close-on-exec, so programs
 * started later do not inherit them, and their owner closes them on an early return.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/own_directory.h"
#include "platform/posix/fd.h"

namespace tessary {
namespace {

Error osError(const std::string& op, const std::string& path, int err) {
    // A missing file gets its own kind, so that a caller can tell it from other failures.
    return Error(op + " " + path + ": " + std::strerror(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", path, errno);
        }
        // A write may take fewer bytes than it was given; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status writeAndRename(const std::string& path, std::string_view bytes, bool flush) {
    // In the target's own directory, because a rename cannot cross file systems.
    std::string tmp = path + ".tmp";
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return osError("open", tmp, errno);
        // The mode given to open counts for a new file alone and is cut by the umask; this also
        // sets it on a leftover temporary file.
        if (::fchmod(fd.get(), 0600) != 0) return osError("chmod", tmp, errno);
        if (auto s = writeAll(fd.get(), bytes, tmp); !s.ok()) return s;
        // Flushed before the rename, or a crash could leave the new name on content that never
        // reached the disk.
        if (flush && ::fsync(fd.get()) != 0) return osError("sync", tmp, errno);
        // Closed by hand because close can still report a failed write; release() keeps the owner
        // from closing the number a second time.
        if (::close(fd.release()) != 0) return osError("close", tmp, errno);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return osError("rename " + tmp, path, errno);
    return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t limit) {
    // Opened without waiting, so that a FIFO named here cannot hold the reader until a writer
    // comes; only a regular file is read.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return osError("open", path, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("read", path, errno);
        }
        if (n == 0) break;
        // The content never exceeds the limit, so the subtraction cannot wrap: with a limit of 10
        // and 8 bytes held, 2 more are taken and 3 refused.
        if (static_cast<std::size_t>(n) > limit - content.size())
            return Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

Status makeDirs(const std::string& path) {
    std::filesystem::path p(path);
    std::filesystem::path current;
    // Parents come first: "a/b/c" tries "a", "a/b" and "a/b/c".
    for (const auto& part : p) {
        current /= part;
        if (current.empty() || part == current.root_path()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        const int err = errno;
        std::error_code ec;
        // An existing directory is accepted here, also one reached through a symbolic link, unlike
        // in makeOwnDirectory.
        if (err == EEXIST && std::filesystem::is_directory(current, ec)) continue;
        return osError("mkdir", current.string(), err == EEXIST ? ENOTDIR : err);
    }
    // Also covers a path for which the loop made nothing, such as "/" or an empty one, which fails
    // here.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
    if (!S_ISDIR(st.st_mode)) return osError("mkdir", path, ENOTDIR);
    return {};
}

Status makeOwnDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
    struct stat st{};
    // lstat looks at the entry itself; stat would follow a link and report the directory behind
    // it.
    if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
    if (S_ISLNK(st.st_mode)) return Error("mkdir " + path + ": a symbolic link, not a directory");
    if (!S_ISDIR(st.st_mode)) return osError("mkdir", path, ENOTDIR);
    return {};
}

Status replaceFile(const std::string& path, std::string_view bytes, DirectorySync sync) {
    if (auto s = writeAndRename(path, bytes, true); !s.ok()) return s;
    // The rename changes the directory, which the file's own sync does not cover.
    if (sync == DirectorySync::now) syncDirectory(path);
    return {};
}

Status replaceFileUnsynced(const std::string& path, std::string_view bytes) { return writeAndRename(path, bytes, false); }

void syncDirectory(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent part, so the working directory is synced.
    Fd dirFd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());  // best effort: the rename itself has happened
}

// The source is left with noHandle, so its destructor does not close the descriptor that holds the
// lock.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, noHandle)), holder_(other.holder_) {}

FileLock::~FileLock() {
    if (handle_ != noHandle) ::close(static_cast<int>(handle_));
}

Result<FileLock> lockFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return osError("open", path, errno);
    // Does not wait: a lock held elsewhere is reported at once.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return osError("lock", path, errno);
        char text[32] = {};
        (void)!::pread(fd.get(), text, sizeof text - 1, 0);
        // Not an error: the result has no handle and carries the process id read from the file, or
        // 0 if the file is still empty.
        return FileLock(FileLock::noHandle, std::atol(text));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied under the lock rather than at open, so a failed attempt leaves the holder's id in
    // place. Without this, "99" written over "12345" would leave stray digits behind it.
    if (::ftruncate(fd.get(), 0) != 0) return osError("truncate", path, errno);
    if (auto s = writeAll(fd.get(), pid, path); !s.ok()) return s.error();
    return FileLock(fd.release(), 0);
}

int fileMode(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Keeps the permission bits with set-user-id, set-group-id and sticky, and drops the file
    // type.
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace tessary
