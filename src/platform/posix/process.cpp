#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/posix/descendants.h"
#include "platform/posix/fd.h"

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

// The open-file limit the node's children start with: the one this process was given, before
// the node raised its own (a child may still count on select()).
rlimit childFileLimit() {
    static const rlimit limit = [] {
        rlimit l{};
        ::getrlimit(RLIMIT_NOFILE, &l);
        return l;
    }();
    return limit;
}

// Everything the new process needs, made before the fork: after it, the child may only make
// system calls.
struct ChildSetup {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* dir = nullptr;  // null keeps the working directory
    int streams[3] = {-1, -1, -1};  // what becomes descriptors 0, 1 and 2; -1 for /dev/null
    rlimit files{};
    pid_t parent = 0;
    int report = -1;  // where the child writes why its start failed
};

// Which step of a child's start failed, and its errno.
struct StartFailure {
    int step;
    int err;
};
enum StartStep { bindStep = 1, streamStep, dirStep, execStep };

[[noreturn]] void failStart(const ChildSetup& setup, int step) {
    const StartFailure failure{step, errno};
    (void)!::write(setup.report, &failure, sizeof failure);
    ::_exit(127);
}

// Runs in the new process between fork and exec. The child dies with the thread that started it
// (which waits for it), leads a process group of its own, blocks no signal, takes the default
// action on a broken pipe, creates private files, and keeps only descriptors 0 to 2.
[[noreturn]] void execChild(const ChildSetup& setup) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != setup.parent) failStart(setup, bindStep);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaults, nullptr);
    ::umask(077);
    ::setrlimit(RLIMIT_NOFILE, &setup.files);
    // Each stream is copied above 2 first, so that placing one cannot overwrite another's source.
    int moved[3];
    for (int target = 0; target < 3; ++target) {
        const int source = setup.streams[target] >= 0 ? setup.streams[target]
                                                       : ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        moved[target] = ::fcntl(source, F_DUPFD, 3);
        if (moved[target] < 0) failStart(setup, streamStep);
    }
    for (int target = 0; target < 3; ++target)
        if (::dup2(moved[target], target) < 0) failStart(setup, streamStep);
    // Everything above 2 closes on exec, whatever flags it was opened with; the report pipe
    // with it, which tells the parent that exec succeeded.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < static_cast<int>(std::min<rlim_t>(setup.files.rlim_max, 1 << 20)); ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (setup.dir != nullptr && ::chdir(setup.dir) != 0) failStart(setup, dirStep);
    ::execve(setup.path, setup.argv, setup.envp);
    failStart(setup, execStep);
}

Error startError(const Command& command, const StartFailure& failure) {
    const std::string what = "start " + command.program;
    switch (failure.step) {
    case dirStep: return systemError(what + ": chdir " + command.dir, failure.err);
    case streamStep: return systemError(what + ": standard streams", failure.err);
    case bindStep: return Error(what + ": the node ended while it started");
    default: return systemError(what, failure.err);
    }
}

// Forks and execs the child; returns its id once exec has succeeded, or why it failed.
Result<pid_t> forkExec(ChildSetup setup, const Command& command) {
    auto report = makePipe();
    if (!report.ok()) return report.error();
    setup.report = report->write.get();
    setup.parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return systemError("start " + command.program, errno);
    if (pid == 0) execChild(setup);
    report->write.reset();
    StartFailure failure{};
    ssize_t n;
    do n = ::read(report->read.get(), &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    if (n == 0) return pid;  // the report pipe closed on exec
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return startError(command, failure);
}

// One running child and the parent's ends of its pipes.
class Child {
public:
    // env holds mark, the entry that marks every process of this run.
    static Result<Child> spawn(const std::string& path, const Command& command, const std::vector<std::string>& env,
                               std::string mark);
    Result<ProcessExit> wait(const Context& ctx, const Command& command);

private:
    bool ended();
    void pump(const Context& ctx, std::string_view& input, const Command& command);
    void feed(std::string_view& input);
    void drain(Fd& stream, OutputSink* sink);
    void drainBuffered(Fd& stream, OutputSink* sink);

    pid_t pid_ = -1;
    std::string mark_;
    Fd exited_;  // a process descriptor, readable once the child has ended; invalid without kernel support
    Fd input_, out_, err_;
    std::optional<Error> stopped_;
};

Result<Child> Child::spawn(const std::string& path, const Command& command, const std::vector<std::string>& env,
                           std::string mark) {
    Child child;
    child.mark_ = std::move(mark);
    ChildSetup setup;
    setup.path = path.c_str();
    setup.dir = command.dir.empty() ? nullptr : command.dir.c_str();
    setup.files = childFileLimit();
    // A pipe for each stream that is fed or read; the child's ends close here once it has started.
    Fd childEnds[3];
    auto connect = [&](Fd& parentEnd, int target) -> Status {
        auto pipe = makePipe();
        if (!pipe.ok()) return pipe.error();
        const bool childReads = target == STDIN_FILENO;
        childEnds[target] = std::move(childReads ? pipe->read : pipe->write);
        setup.streams[target] = childEnds[target].get();
        parentEnd = std::move(childReads ? pipe->write : pipe->read);
        setNonBlocking(parentEnd.get());
        return {};
    };
    if (!command.input.empty())
        if (auto s = connect(child.input_, STDIN_FILENO); !s.ok()) return s.error();
    if (command.out != nullptr)
        if (auto s = connect(child.out_, STDOUT_FILENO); !s.ok()) return s.error();
    if (command.err != nullptr && command.err == command.out) setup.streams[STDERR_FILENO] = setup.streams[STDOUT_FILENO];
    else if (command.err != nullptr)
        if (auto s = connect(child.err_, STDERR_FILENO); !s.ok()) return s.error();

    std::vector<char*> argv{const_cast<char*>(command.program.c_str())};
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    setup.argv = argv.data();
    setup.envp = envp.data();

    auto pid = Descendants::instance().start(command.program, [&] { return forkExec(setup, command); });
    if (!pid.ok()) return pid.error();
    child.pid_ = *pid;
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
    Descendants::instance().endRun(pid_, mark_);  // whatever the program left running
    input_.reset();
    drainBuffered(out_, command.out);
    drainBuffered(err_, command.err);
    int status = 0;
    pid_t reaped;
    do reaped = ::waitpid(pid_, &status, 0);
    while (reaped < 0 && errno == EINTR);
    const int err = errno;
    Descendants::instance().forget(pid_);
    if (reaped != pid_) return systemError("wait " + command.program, err);
    ProcessExit exit;
    exit.stopped = stopped_;
    if (WIFEXITED(status)) exit.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) exit.code = 128 + static_cast<std::uint32_t>(WTERMSIG(status));
    return exit;
}

}  // namespace

Result<std::string> findProgram(const std::string& program) { return findProgram(program, childEnvironment({})); }

void prepareNodeProcess() {
    ::umask(077);
    // Blocks of a megabyte or more (meshes, large report bodies) are mapped on their own and go
    // back to the system when freed, instead of staying in the heap after the stage that used them.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    rlimit files = childFileLimit();
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

Status superviseChildren(const std::string& ledgerPath) { return Descendants::instance().supervise(ledgerPath); }

void endAllChildren() { Descendants::instance().endAll(); }

Result<ProcessExit> runProcess(const Context& ctx, const Command& command) {
    if (auto e = ctx.err()) return e->wrap("start " + command.program);
    std::string mark = Descendants::instance().newRunMark();
    auto added = command.env;
    added.push_back(mark);
    const auto env = childEnvironment(added);
    auto path = findProgram(command.program, env);
    if (!path.ok()) return path.error();
    auto child = Child::spawn(*path, command, env, std::move(mark));
    if (!child.ok()) return child.error();
    return child->wait(ctx, command);
}

}  // namespace tessary
