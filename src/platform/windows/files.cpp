/*
 * Reads, replaces and locks files and creates directories through wide-character Windows calls.
 * Paths are widened at the call, and a failed call becomes an Error that names the operation and
 * the path. Both replace functions go through writeAndRename, which fills a neighbouring .tmp file
 * and renames it over the target; they differ only in whether they wait for the disk. lockFile
 * passes its open handle on to a FileLock, and the lock lasts as long as that handle.
 */
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/own_directory.h"
#include "platform/paths.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace tessary {
namespace {

// A missing file and a missing parent directory both give ErrorKind::NotFound, so a caller can
// tell absence from failures such as denied access, which are Other.
Error osError(const std::string& op, const std::string& path, DWORD code) {
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return Error(op + " " + path + ": " + windowsErrorText(code), missing ? ErrorKind::NotFound : ErrorKind::Other);
}
// Call it straight after the failing call, since a later Windows call may replace the thread's
// error code.
Error lastError(const std::string& op, const std::string& path) { return osError(op, path, ::GetLastError()); }

DWORD attributesOf(const std::string& path) { return ::GetFileAttributesW(widen(path).c_str()); }
// INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so it must be ruled out first
// or a missing path would count as a directory.
bool isDirectory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status writeAll(HANDLE file, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so a write is capped at 1 GiB: 2.5 GiB goes out as 1, 1
        // and 0.5 GiB when each write is complete.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return lastError("write", path);
        bytes.remove_prefix(written);
    }
    return {};
}

// The temporary file is opened without sharing, so nothing reads it half written; the rename
// replaces the target in one step and, with write-through, is on disk when it returns.
Status writeAndRename(const std::string& path, std::string_view bytes, bool flush) {
    const std::string tmp = path + ".tmp";
    {
        // The inner block closes the handle before the rename, which would otherwise fail on a
        // file opened without sharing. CREATE_ALWAYS empties a .tmp file left by an earlier
        // failure.
        Handle file(::CreateFileW(widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.valid()) return lastError("open", tmp);
        if (auto s = writeAll(file.get(), bytes, tmp); !s.ok()) return s;
        // The bytes are flushed before the rename, so the target's name does not come to stand for
        // content that is not on disk yet.
        if (flush && !::FlushFileBuffers(file.get())) return lastError("sync", tmp);
    }
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0);
    if (!::MoveFileExW(widen(tmp).c_str(), widen(path).c_str(), flags)) return lastError("rename " + tmp, path);
    return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t limit) {
    // Sharing read, write and delete lets other processes go on writing, renaming or deleting the
    // file while it is read.
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return lastError("open", path);
    // Devices and pipes can be opened by name too; a read from one could block or never end.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return Error("read " + path + ": not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return lastError("stat", path);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error("read " + path + ": not a regular file");
    std::string content;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return lastError("read", path);
        if (n == 0) break;
        // The limit applies to bytes actually read, so a file that grows meanwhile is caught as
        // well. The content never exceeds the limit, so the subtraction cannot wrap: with a limit
        // of 100000, a first read of 65536 leaves 34464, and a second read of 40000 is refused.
        if (n > limit - content.size())
            return Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
        content.append(buf, n);
    }
    return content;
}

Status makeDirs(const std::string& path) {
    std::filesystem::path current;
    for (const auto& part : fsPath(path)) {
        current /= part;
        if (current.empty() || current == current.root_name() || part == current.root_directory()) continue;
        const std::string text = pathText(current);
        if (::CreateDirectoryW(widen(text).c_str(), nullptr)) continue;
        const DWORD code = ::GetLastError();
        // An existing directory is fine, also when another process made it a moment ago. A link to
        // a directory carries the directory bit and passes too, unlike in makeOwnDirectory.
        if (code == ERROR_ALREADY_EXISTS && isDirectory(attributesOf(text))) continue;
        if (code == ERROR_ALREADY_EXISTS) return Error("mkdir " + text + ": Not a directory");
        return osError("mkdir", text, code);
    }
    // Covers paths for which the loop created nothing, such as a bare drive root that does not
    // exist.
    const DWORD attributes = attributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastError("stat", path);
    if (!isDirectory(attributes)) return Error("mkdir " + path + ": Not a directory");
    return {};
}

// Creates the last component only, so the parent must exist; a directory already there is
// accepted.
Status makeOwnDirectory(const std::string& path) {
    if (!::CreateDirectoryW(widen(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return lastError("mkdir", path);
    const DWORD attributes = attributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastError("stat", path);
    // The attributes are those of the link itself, not of its target. This test comes before the
    // directory test because a link to a directory would pass that one.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Error("mkdir " + path + ": a symbolic link, not a directory");
    if (!isDirectory(attributes)) return Error("mkdir " + path + ": Not a directory");
    return {};
}

Status replaceFile(const std::string& path, std::string_view bytes, DirectorySync) {
    // The rename is written through: there is no directory to flush on Windows.
    return writeAndRename(path, bytes, true);
}

// Gives up durability only: the target is still replaced by a rename, but a power failure may lose
// the new content.
Status replaceFileUnsynced(const std::string& path, std::string_view bytes) { return writeAndRename(path, bytes, false); }

void syncDirectory(const std::string&) {}

// The source is left with noHandle, so its destructor does not close the handle and release the
// lock under the new owner.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, noHandle)), holder_(other.holder_) {}

FileLock::~FileLock() {
    if (handle_ != noHandle) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The lock covers a byte far past the id, so that other processes can still read the id.
Result<FileLock> lockFile(const std::string& path) {
    // Delete sharing is left out, so the lock file cannot be deleted or renamed while a holder has
    // it open, which would let a second process lock a new file of the same name.
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return lastError("open", path);
    OVERLAPPED lockedByte{};
    // Windows allows locking a range past the end of a file, and doing so does not make the file
    // grow.
    lockedByte.Offset = 0xFFFFFFF0u;
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lockedByte)) {
        const DWORD code = ::GetLastError();
        // These codes mean that another handle has the lock; any other is a real failure.
        if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) return osError("lock", path, code);
        // One byte stays zero to end the text for atol: "4321\n" gives 4321. A holder that has not
        // written its id yet gives 0.
        char text[32] = {};
        DWORD n = 0;
        (void)::ReadFile(file.get(), text, sizeof text - 1, &n, nullptr);
        // A lock held elsewhere is not an Error: the result is a FileLock without a handle that
        // carries the holder's id.
        return FileLock(FileLock::noHandle, std::atol(text));
    }
    const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
    // The old id is cut off only once the lock is held, so a process that loses the race never
    // erases the holder's id. On failure the local handle closes, which gives up the lock.
    if (::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !::SetEndOfFile(file.get()))
        return lastError("truncate", path);
    if (auto s = writeAll(file.get(), pid, path); !s.ok()) return s.error();
    // release() keeps the local Handle from closing the file, and with it the lock, on return.
    return FileLock(reinterpret_cast<FileLock::Handle>(file.release()), 0);
}

// Windows keeps no permission bits: a file the node can write reads as 0600, one it can only
// read as 0400, a directory as 0700.
int fileMode(const std::string& path) {
    const DWORD attributes = attributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
    // Tested before the read-only attribute, so a directory marked read-only still gives 0700.
    if (isDirectory(attributes)) return 0700;
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : 0600;
}

}  // namespace tessary
