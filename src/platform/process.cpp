#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/fd.h"

extern char** environ;

namespace tessary {
namespace {

constexpr std::size_t readChunk = 65536;
constexpr auto cancelCheckInterval = std::chrono::milliseconds(50);
// Without a process descriptor to wait on, the end of the program is looked for this often.
constexpr auto exitCheckInterval = std::chrono::milliseconds(5);

Error systemError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> childEnvironment(const std::vector<std::string>& added) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& entry : added) {
        std::erase_if(env, [&](const std::string& e) { return nameOf(e) == nameOf(entry); });
        env.push_back(entry);
    }
    return env;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Relative PATH entries are passed over: they would run whatever the working directory holds.
Result<std::string> findProgram(const std::string& program, const std::vector<std::string>& env) {
    if (program.empty()) return Error("start: no program named");
    if (program.find('/') != std::string::npos) return program;
    std::string_view path;
    for (const auto& e : env)
        if (nameOf(e) == "PATH") path = std::string_view(e).substr(5);
    while (!path.empty()) {
        std::string_view dir = path.substr(0, path.find(':'));
        path.remove_prefix(std::min(path.size(), dir.size() + 1));
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = std::string(dir) + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
    }
    return Error("start " + program + ": executable file not found in PATH");
}

struct Pipe {
    Fd read, write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe", errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The attributes and file actions of one spawn, and the child's ends of its pipes, which close
// when the setup goes (after the spawn).
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // The child leads a new process group, blocks no signal (the agent's threads block the
        // termination signals) and takes the default action on a broken pipe.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // A pipe whose child end becomes descriptor target in the child; returns the parent's end,
    // non-blocking.
    Result<Fd> pipeTo(int target, bool childReads) {
        auto pipe = makePipe();
        if (!pipe.ok()) return pipe.error();
        childEnds_.push_back(std::move(childReads ? pipe->read : pipe->write));
        posix_spawn_file_actions_adddup2(&actions, childEnds_.back().get(), target);
        Fd parentEnd = std::move(childReads ? pipe->write : pipe->read);
        setNonBlocking(parentEnd.get());
        return parentEnd;
    }
    // Descriptor target in the child shares the pipe made last.
    void alsoTo(int target) { posix_spawn_file_actions_adddup2(&actions, childEnds_.back().get(), target); }
    void nowhere(int target, int flags) { posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0); }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

private:
    std::vector<Fd> childEnds_;
};

// One running child and the parent's ends of its pipes.
class Child {
public:
    static Result<Child> spawn(const std::string& path, const Command& command, const std::vector<std::string>& env);
    Result<ProcessExit> wait(const Context& ctx, const Command& command);

private:
    bool ended();
    void pump(const Context& ctx, std::string_view& input, const Command& command);
    void feed(std::string_view& input);
    void drain(Fd& stream, OutputSink* sink);
    void drainBuffered(Fd& stream, OutputSink* sink);

    pid_t pid_ = -1;
    Fd exited_;  // a process descriptor, readable once the child has ended; invalid without kernel support
    Fd input_, out_, err_;
    std::optional<Error> stopped_;
};

Result<Child> Child::spawn(const std::string& path, const Command& command, const std::vector<std::string>& env) {
    SpawnSetup setup;
    Child child;
    auto connect = [&](Fd& parentEnd, int target, bool childReads) -> Status {
        auto fd = setup.pipeTo(target, childReads);
        if (!fd.ok()) return fd.error();
        parentEnd = std::move(*fd);
        return {};
    };
    if (command.input.empty()) setup.nowhere(STDIN_FILENO, O_RDONLY);
    else if (auto s = connect(child.input_, STDIN_FILENO, true); !s.ok()) return s.error();
    if (command.out == nullptr) setup.nowhere(STDOUT_FILENO, O_WRONLY);
    else if (auto s = connect(child.out_, STDOUT_FILENO, false); !s.ok()) return s.error();
    if (command.err == nullptr) setup.nowhere(STDERR_FILENO, O_WRONLY);
    else if (command.err == command.out) setup.alsoTo(STDERR_FILENO);
    else if (auto s = connect(child.err_, STDERR_FILENO, false); !s.ok()) return s.error();
    if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, command.dir.c_str());

    std::vector<char*> argv{const_cast<char*>(command.program.c_str())};
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    if (int rc = ::posix_spawn(&child.pid_, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()); rc != 0)
        return systemError("start " + command.program, rc);
    child.exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0)));
    return child;
}

// Whether the child has ended, without reaping it: its process id, and with it the process
// group, stay reserved until the group has been killed.
bool Child::ended() {
    if (exited_.valid()) {
        pollfd p{exited_.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// Writes to a pipe whose reader has gone raise SIGPIPE, which would end the agent: the signal
// is held back for this thread and discarded, and the write fails with EPIPE instead.
ssize_t writeWithoutSigpipe(int fd, std::string_view bytes) {
    sigset_t pipeSignal, old, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int err = errno;
    if (n < 0 && err == EPIPE && !alreadyPending) {
        timespec zero{};
        sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

void Child::feed(std::string_view& input) {
    ssize_t n = writeWithoutSigpipe(input_.get(), input.substr(0, readChunk));
    if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
    if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) input_.reset();  // done, or the reader left
}

void Child::drain(Fd& stream, OutputSink* sink) {
    char buf[readChunk];
    ssize_t n = ::read(stream.get(), buf, sizeof buf);
    if (n > 0) sink->write(std::string_view(buf, static_cast<std::size_t>(n)));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) stream.reset();
}

// Takes what the pipe holds now and no more: everything the program wrote before it ended is
// there, and a writer that escaped the group could go on for ever.
void Child::drainBuffered(Fd& stream, OutputSink* sink) {
    if (!stream.valid()) return;
    int available = 0;
    if (::ioctl(stream.get(), FIONREAD, &available) != 0) return;
    char buf[readChunk];
    while (available > 0) {
        ssize_t n = ::read(stream.get(), buf, std::min(sizeof buf, static_cast<std::size_t>(available)));
        if (n <= 0) break;
        sink->write(std::string_view(buf, static_cast<std::size_t>(n)));
        available -= static_cast<int>(n);
    }
    stream.reset();
}

// How long to wait for the next event: until the deadline, and no longer than it takes to
// notice a cancellation or, without a process descriptor, the end of the program. Once the
// group has been killed the deadline no longer counts.
int pollTimeoutMs(const Context& ctx, bool exitDescriptor, bool killed) {
    auto wait = exitDescriptor ? std::chrono::milliseconds(cancelCheckInterval) : exitCheckInterval;
    if (auto deadline = ctx.deadline(); deadline && !killed) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return static_cast<int>(wait.count());
}

void Child::pump(const Context& ctx, std::string_view& input, const Command& command) {
    pollfd fds[4];
    nfds_t n = 0;
    auto watch = [&](const Fd& fd, short events) {
        if (fd.valid()) fds[n++] = pollfd{fd.get(), events, 0};
    };
    watch(input_, POLLOUT);
    watch(out_, POLLIN);
    watch(err_, POLLIN);
    watch(exited_, POLLIN);
    if (::poll(fds, n, pollTimeoutMs(ctx, exited_.valid(), stopped_.has_value())) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == input_.get()) feed(input);
        else if (fds[i].fd == out_.get()) drain(out_, command.out);
        else if (fds[i].fd == err_.get()) drain(err_, command.err);
    }
}

Result<ProcessExit> Child::wait(const Context& ctx, const Command& command) {
    std::string_view input = command.input;
    while (!ended()) {
        if (auto e = ctx.err(); e && !stopped_) {
            stopped_ = *e;
            ::kill(-pid_, SIGKILL);
        }
        pump(ctx, input, command);
    }
    ::kill(-pid_, SIGKILL);  // whatever the program left running in its group
    input_.reset();
    drainBuffered(out_, command.out);
    drainBuffered(err_, command.err);
    int status = 0;
    pid_t reaped;
    do reaped = ::waitpid(pid_, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (reaped != pid_) return systemError("wait " + command.program, errno);
    ProcessExit exit;
    exit.stopped = stopped_;
    if (WIFEXITED(status)) exit.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) exit.code = 128 + static_cast<std::uint32_t>(WTERMSIG(status));
    return exit;
}

}  // namespace

void CapturedOutput::write(std::string_view bytes) {
    total_ += bytes.size();
    if (bytes_.size() < limit_) bytes_.append(bytes.substr(0, limit_ - bytes_.size()));
}

void TailOutput::write(std::string_view bytes) {
    total_ += bytes.size();
    if (limit_ == 0) return;
    if (bytes.size() >= limit_) {
        ring_.assign(bytes.substr(bytes.size() - limit_));
        start_ = 0;
        return;
    }
    if (ring_.size() < limit_) {
        const std::size_t room = limit_ - ring_.size();
        ring_.append(bytes.substr(0, room));
        bytes.remove_prefix(std::min(room, bytes.size()));
    }
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), limit_ - start_);
        ring_.replace(start_, n, bytes.substr(0, n));
        start_ = (start_ + n) % limit_;
        bytes.remove_prefix(n);
    }
}

std::string TailOutput::bytes() const { return ring_.substr(start_) + ring_.substr(0, start_); }

LineOutput::LineOutput(LineHandler onLine, std::size_t limit, std::size_t bufferSize)
    : onLine_(std::move(onLine)), limit_(limit) {
    pending_.reserve(std::min(bufferSize, limit));
}

void LineOutput::overflow() {
    overflowed_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
}

void LineOutput::emit(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > limit_) return overflow();
    onLine_(line);
}

void LineOutput::write(std::string_view bytes) {
    while (!overflowed_ && !bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // One byte more than the limit may wait: it can be the carriage return that is dropped.
        if (pending_.size() + piece.size() > limit_ + 1) return overflow();
        if (end == std::string_view::npos) {
            pending_.append(piece);
            return;
        }
        bytes.remove_prefix(end + 1);
        if (pending_.empty()) {
            emit(piece);
        } else {
            pending_.append(piece);
            emit(pending_);
            pending_.clear();
        }
    }
}

void LineOutput::finish() {
    if (overflowed_ || pending_.empty()) return;
    emit(pending_);
    pending_.clear();
}

Result<std::string> findProgram(const std::string& program) { return findProgram(program, childEnvironment({})); }

Result<ProcessExit> runProcess(const Context& ctx, const Command& command) {
    if (auto e = ctx.err()) return e->wrap("start " + command.program);
    const auto env = childEnvironment(command.env);
    auto path = findProgram(command.program, env);
    if (!path.ok()) return path.error();
    auto child = Child::spawn(*path, command, env);
    if (!child.ok()) return child.error();
    return child->wait(ctx, command);
}

}  // namespace tessary
