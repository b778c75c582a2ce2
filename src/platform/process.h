// Child processes: a program started directly, never through a shell, with explicit arguments
// and environment, bound to a Context and to the node's life. Callers see only these
// declarations: posix/process.cpp implements them with fork and exec (posix/descendants.cpp
// tracks what children leave behind), windows/process.cpp with CreateProcessW, pipes and job
// objects. The output sinks are shared (output_sinks.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/context.h"

namespace tessary {

// Receives one output stream of a child as it arrives, in pieces of any size, on the thread
// that runs the child. A sink bounds what it keeps; the process layer keeps nothing. Splitting
// a stream into lines with a line-length limit is one more sink.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(std::string_view bytes) = 0;
};

inline constexpr std::size_t defaultOutputLimit = std::size_t{1} << 20;

// Keeps the first limit bytes of a stream; the rest is counted and dropped.
class CapturedOutput final : public OutputSink {
public:
    explicit CapturedOutput(std::size_t limit = defaultOutputLimit) : limit_(limit) {}
    void write(std::string_view bytes) override;

    const std::string& bytes() const { return bytes_; }
    std::uint64_t total() const { return total_; }
    bool truncated() const { return total_ > bytes_.size(); }

private:
    std::size_t limit_;
    std::string bytes_;
    std::uint64_t total_ = 0;
};

// Keeps the last limit bytes of a stream (where a program usually says why it failed); what came
// before is counted and dropped.
class TailOutput final : public OutputSink {
public:
    explicit TailOutput(std::size_t limit = defaultOutputLimit) : limit_(limit) {}
    void write(std::string_view bytes) override;

    // The kept bytes, oldest first.
    std::string bytes() const;
    std::uint64_t total() const { return total_; }
    bool truncated() const { return total_ > limit_; }

private:
    std::size_t limit_;
    std::string ring_;  // grows to limit_, then is overwritten from start_ on
    std::size_t start_ = 0;
    std::uint64_t total_ = 0;
};

inline constexpr std::size_t defaultLineLimit = std::size_t{4} << 20;
inline constexpr std::size_t defaultLineBuffer = std::size_t{64} << 10;

// Splits a stream into lines and hands each to onLine as soon as it is complete: a line feed
// ends a line, a carriage return just before it is dropped, and after finish() the last line
// needs no line feed. A line longer than limit bytes stops the splitting for good: nothing more
// reaches onLine, the rest of the stream is taken and discarded (so the writer is never
// blocked), and overflowed() says so. The buffer starts at bufferSize bytes and grows up to the
// limit.
class LineOutput final : public OutputSink {
public:
    using LineHandler = std::function<void(std::string_view line)>;
    explicit LineOutput(LineHandler onLine, std::size_t limit = defaultLineLimit,
                        std::size_t bufferSize = defaultLineBuffer);
    void write(std::string_view bytes) override;
    // Hands over the last line when the stream ended without a line feed.
    void finish();

    bool overflowed() const { return overflowed_; }

private:
    void emit(std::string_view line);
    void overflow();

    LineHandler onLine_;
    std::size_t limit_;
    std::string pending_;  // the start of a line whose line feed has not arrived yet
    bool overflowed_ = false;
};

struct Command {
    // A path (a relative one is taken from the working directory below), or a bare name
    // looked up in the absolute directories of PATH as the child's environment gives it.
    std::string program;
    std::vector<std::string> args;  // after the program's own name
    // "NAME=value" entries added to the inherited environment; each replaces an inherited or
    // earlier entry of the same name.
    std::vector<std::string> env;
    std::string dir;    // working directory; empty keeps the caller's
    std::string input;  // all of standard input; empty gives end of input at once
    // Where standard output and standard error go; null discards the stream. The same sink for
    // both gives them one pipe, so their bytes arrive in the order they were written.
    OutputSink* out = nullptr;
    OutputSink* err = nullptr;
};

struct ProcessExit {
    std::uint32_t code = 0;  // the exit code; 128 + the signal number when a signal ended the program
    std::optional<Error> stopped;  // the context's error when the program was killed because it ended
};

// Runs the program to its end: starts it as the leader of a process group of its own, feeds
// its input, hands its output to the sinks and reaps it. The program inherits nothing of this
// process but its environment and the three standard streams (every other descriptor is closed,
// whatever flags it was opened with), creates private files (umask 077), and dies with the thread
// that started it. When ctx ends first (cancellation is noticed within 50 ms, a deadline at
// once) the whole group is killed. When the program ends, whatever it or its descendants left
// running is killed too, inside its group or not (a descendant that cleared its environment
// can only be found while the node supervises its children), and output that such a
// descendant still holds open is not waited for. Errors: the program cannot be found or
// started (not executable, working directory missing, ctx already ended, the node shutting
// down), or cannot be waited for.
Result<ProcessExit> runProcess(const Context& ctx, const Command& command);

// Prepares the node's own process: files it creates are private (umask 077), its open-file
// limit is raised as far as it may go (its children still start with the limit it was given),
// and large freed blocks return to the system at once.
// Call first thing, before any thread starts.
void prepareNodeProcess();

// Binds the node's child processes, and everything they start, to the node's life. Call once
// at start, before the first child: ends what an earlier instance recorded in ledgerPath left
// running (a SIGKILL gives an instance no chance to end its own), makes this process the reaper
// of its orphaned descendants, and records its children in ledgerPath from now on. Once this
// has been called, every child of this process must be started by runProcess. Errors: this
// process cannot reap its descendants, or the ledger cannot be written.
Status superviseChildren(const std::string& ledgerPath);

// Ends every child process and all their descendants, and refuses new children from now on:
// the runs in progress return as their program was killed. For shutdown.
void endAllChildren();

// The path runProcess would start for a bare program name, looked up in the absolute
// directories of this process's PATH; a name with a slash is returned as it is. Errors: no
// executable file of that name.
Result<std::string> findProgram(const std::string& program);

}  // namespace tessary
