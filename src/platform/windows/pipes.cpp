/*
 * Creates the pipes of a child's standard streams and moves bytes through this process's ends, one
 * overlapped operation at a time per pipe. open() comes first, then start() issues the first read
 * or write; whenever the event fires, service() collects the result and issues the next. A failed
 * operation closes the pipe, which then counts as inactive.
 */
#include "platform/windows/pipes.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/windows/last_error.h"

namespace tessary {
namespace {

constexpr DWORD ioChunk = 65536;

}  // namespace

// A named pipe of one instance, since anonymous pipes have no overlapped I/O. Only this user
// (and the administrators) may open it, no other machine may, and the child's end is opened
// before anyone else can take the one instance.
Result<Pipe> makePipe(bool childReads) {
    static std::atomic<unsigned> pipes{0};
    const std::wstring name = L"\\\\.\\pipe\\tessary-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(pipes.fetch_add(1));
    // The direction is seen from this process: it writes the pipe that the child reads.
    const DWORD direction = childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    Handle parentEnd(::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                        1, ioChunk, ioChunk, 0, nullptr));
    if (!parentEnd.valid()) return lastError("pipe");
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD access = childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    Handle childEnd(::CreateFileW(name.c_str(), access, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!childEnd.valid()) return lastError("pipe");
    return Pipe{std::move(parentEnd), std::move(childEnd)};
}

Result<Handle> openNulDevice() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr));
    if (!nul.valid()) return lastError("open NUL");
    return nul;
}

Status PipeEnd::open(Handle pipe) {
    // The event is manual-reset because it is looked at more than once: the wait that wakes the
    // thread must leave it set for ready() to see.
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.valid()) return lastError("pipe event");
    pipe_ = std::move(pipe);
    return {};
}

bool PipeEnd::ready() const { return pending_ && ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

void PipeEnd::close() {
    // Canceling only asks. complete() then waits until the system has let go of overlapped_ and
    // the buffer, which must not be reused or freed before.
    if (pending_) {
        ::CancelIoEx(pipe_.get(), &overlapped_);
        complete();
    }
    pipe_.reset();
}

OVERLAPPED* PipeEnd::fresh() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    return &overlapped_;
}

void PipeEnd::started(BOOL done) {
    // An end that was never opened also stops here: the call on its null handle fails, and the
    // pipe stays inactive.
    if (!done && ::GetLastError() != ERROR_IO_PENDING) return close();
    pending_ = true;
}

std::optional<DWORD> PipeEnd::complete() {
    DWORD n = 0;
    const BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
    // Cleared before close(), which would otherwise call complete() again.
    pending_ = false;
    if (!ok) {
        close();
        return std::nullopt;
    }
    return n;
}

void InputPipe::start(std::string_view input) {
    rest_ = input;
    writeNext();
}

void InputPipe::service() {
    if (auto n = complete()) {
        // Only the bytes the pipe took are dropped, so a short write goes on where it stopped.
        rest_.remove_prefix(*n);
        writeNext();
    }
}

void InputPipe::writeNext() {
    if (rest_.empty()) return close();
    // An input of 150000 bytes goes out as 65536, 65536 and 18928, if each write is taken whole.
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(rest_.size(), ioChunk));
    started(::WriteFile(pipe_.get(), rest_.data(), n, nullptr, fresh()));
}

void OutputPipe::start(OutputSink* sink) {
    sink_ = sink;
    // Sized once and not resized by later reads, since the system writes into it while a read is
    // in flight.
    buffer_.resize(ioChunk);
    readNext();
}

void OutputPipe::service() {
    if (auto n = complete()) {
        deliver(*n);
        readNext();
    }
}

// Everything the program wrote before it ended is in the pipe, and a writer outside the job
// could go on for ever: what the pipe holds now, and what the read in flight took, is all.
void OutputPipe::drainBuffered() {
    if (!active()) return;
    DWORD buffered = 0;
    ::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &buffered, nullptr);
    // With 100000 bytes in the pipe the allowance is 165536: 65536 for a full read already
    // completed, then 65536 and 34464 from the pipe.
    std::uint64_t left = std::uint64_t{buffered} + ioChunk;
    while (active() && left > 0) {
        // A read still waiting is canceled so that complete() cannot block on a writer that stays
        // silent.
        if (!ready()) ::CancelIoEx(pipe_.get(), nullptr);
        const auto n = complete();
        if (!n) break;
        deliver(*n);
        // An empty read counts as one byte, so a stream of empty writes cannot keep the loop going
        // for ever.
        left -= std::min<std::uint64_t>(left, std::max<DWORD>(*n, 1));
        readNext();
    }
    close();
}

void OutputPipe::readNext() { started(::ReadFile(pipe_.get(), buffer_.data(), ioChunk, nullptr, fresh())); }

void OutputPipe::deliver(DWORD n) {
    if (n > 0) sink_->write(std::string_view(buffer_.data(), n));
}

}  // namespace tessary
