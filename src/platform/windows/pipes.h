// The pipes of a child's standard streams. This process's ends do overlapped I/O, so that one
// thread can feed the input, read both outputs and watch the child at once. Used only by the
// process layer.
#pragma once

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"
#include "platform/windows/handle.h"

namespace tessary {

struct Pipe {
    Handle parentEnd;  // overlapped, not inherited
    Handle childEnd;   // inheritable
};

// A pipe the child reads (childReads) or writes.
Result<Pipe> makePipe(bool childReads);
// The NUL device, inheritable, for a stream that is neither fed nor read.
Result<Handle> openNulDevice();

// This process's end of one pipe, and the overlapped read or write in flight on it. It stays
// where it is while an operation is in flight: the system writes to its OVERLAPPED.
class PipeEnd {
public:
    PipeEnd() = default;
    ~PipeEnd() { close(); }
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    Status open(Handle pipe);
    bool active() const { return pipe_.valid(); }
    // Signaled when the operation in flight completes.
    HANDLE event() const { return event_.get(); }
    // Whether the operation in flight has completed.
    bool ready() const;
    // Cancels what is in flight and closes the pipe.
    void close();

protected:
    OVERLAPPED* fresh();
    // Takes the outcome of ReadFile or WriteFile: in flight (or done at once, which also sets
    // the event), or failed, which ends the pipe.
    void started(BOOL done);
    // Waits for the operation in flight to end; the bytes it moved, or nothing when it failed
    // (the other end closed, or it was canceled), which ends the pipe.
    std::optional<DWORD> complete();

    Handle pipe_;

private:
    Handle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

// Feeds standard input, a chunk at a time; closes the pipe, which ends the input, when all is
// written or the child stopped reading. input must outlive the pipe.
class InputPipe final : public PipeEnd {
public:
    void start(std::string_view input);
    // After event() fired.
    void service();

private:
    void writeNext();
    std::string_view rest_;
};

// Reads one output stream into its sink.
class OutputPipe final : public PipeEnd {
public:
    void start(OutputSink* sink);
    // After event() fired.
    void service();
    // Takes what the pipe holds now and no more, then closes it.
    void drainBuffered();

private:
    void readNext();
    void deliver(DWORD n);

    OutputSink* sink_ = nullptr;
    std::string buffer_;
};

}  // namespace tessary
