// Child processes on Windows: CreateProcessW with an explicit environment and command line,
// standard streams on pipes this process serves with overlapped I/O (so one thread, the
// caller's, feeds the input, hands the output to the sinks and waits for the end), and a job
// object for each run, which holds the child and everything it starts.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/paths.h"
#include "platform/windows/command_line.h"
#include "platform/windows/handle.h"
#include "platform/windows/last_error.h"
#include "platform/windows/pipes.h"
#include "platform/windows/program_environment.h"
#include "platform/windows/wide.h"

namespace tessary {
namespace {

constexpr auto cancelCheckInterval = std::chrono::milliseconds(50);
// What a program ends with when its run's job is terminated (as with taskkill /f).
constexpr UINT killedExitCode = 1;

// A relative path is taken from the child's working directory, as on POSIX.
std::string programPath(const std::string& found, const std::string& dir) {
    const auto path = fsPath(found);
    if (dir.empty() || path.has_root_name() || path.has_root_directory()) return found;
    return joinPath(dir, found);
}

std::string systemCmd() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    return narrow(std::wstring_view(dir, n)) + "\\cmd.exe";
}

// What CreateProcessW starts: the program itself, or cmd.exe running a batch file.
struct Launch {
    std::string application;
    std::string commandLine;
};

Result<Launch> launchFor(const std::string& path, const Command& command) {
    if (!isBatchFile(path)) return Launch{path, commandLine(command.program, command.args)};
    const std::string cmd = systemCmd();
    auto line = batchCommandLine(cmd, path, command.args);
    if (!line.ok()) return line.error().wrap("start " + command.program);
    return Launch{cmd, *line};
}

Status checkDirectory(const Command& command) {
    if (command.dir.empty()) return {};
    const DWORD attributes = ::GetFileAttributesW(widen(command.dir).c_str());
    const std::string what = "start " + command.program + ": chdir " + command.dir;
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastError(what);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error(what + ": " + windowsErrorText(ERROR_DIRECTORY));
    return {};
}

// The attribute that limits what a child inherits to the handles listed.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        std::sort(handles_.begin(), handles_.end());
        handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size / sizeof(std::uint64_t) + 1);
        initialized_ = ::InitializeProcThreadAttributeList(list(), 1, 0, &size);
        ready_ = initialized_ && ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                             handles_.data(), handles_.size() * sizeof(HANDLE),
                                                             nullptr, nullptr);
    }
    ~InheritedHandles() {
        if (initialized_) ::DeleteProcThreadAttributeList(list());
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    bool ready() const { return ready_; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    std::vector<HANDLE> handles_;
    std::vector<std::uint64_t> storage_;  // the list, aligned for its pointers
    bool initialized_ = false;
    bool ready_ = false;
};

// The jobs of the runs in progress. A job is closed with its run, and the system closes it when
// this process ends however it ends, which kills everything in it: no child outlives the node.
class RunJobs {
public:
    static RunJobs& instance() {
        static RunJobs* jobs = new RunJobs();  // never destroyed: runs may end during exit
        return *jobs;
    }

    // Creates the job of a new run, has create start the child suspended, puts it in the job
    // and lets it run; refused once endAll has run.
    Result<Handle> start(const std::string& program, const std::function<Result<PROCESS_INFORMATION>()>& create,
                         Handle& process) {
        std::lock_guard lock(mu_);
        if (closed_) return Error("start " + program + ": the node is shutting down");
        auto job = makeJob();
        if (!job.ok()) return job.error().wrap("start " + program);
        auto created = create();
        if (!created.ok()) return created.error();
        process.reset(created->hProcess);
        Handle thread(created->hThread);
        if (!::AssignProcessToJobObject(job->get(), process.get())) {
            auto error = lastError("start " + program + ": job");
            ::TerminateProcess(process.get(), killedExitCode);
            return error;
        }
        ::ResumeThread(thread.get());
        live_.insert(job->get());
        return job;
    }

    // Kills what is left in the job of a run that has ended, and forgets the job.
    void end(HANDLE job) {
        std::lock_guard lock(mu_);
        ::TerminateJobObject(job, killedExitCode);
        live_.erase(job);
    }

    void endAll() {
        std::lock_guard lock(mu_);
        closed_ = true;
        for (HANDLE job : live_) ::TerminateJobObject(job, killedExitCode);
    }

private:
    static Result<Handle> makeJob() {
        Handle job(::CreateJobObjectW(nullptr, nullptr));
        if (!job.valid()) return lastError("job");
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
            return lastError("job");
        return job;
    }

    std::mutex mu_;
    std::set<HANDLE> live_;
    bool closed_ = false;
};

// How long to wait for the next event: until the deadline, and no longer than it takes to
// notice a cancellation. Once the job has been killed the deadline no longer counts.
DWORD waitTimeoutMs(const Context& ctx, bool killed) {
    auto wait = std::chrono::milliseconds(cancelCheckInterval);
    if (auto deadline = ctx.deadline(); deadline && !killed) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return static_cast<DWORD>(wait.count());
}

// One running child, its job and this process's ends of its pipes. Stays where it was made.
class Child {
public:
    Child() = default;
    ~Child() {
        if (job_.valid()) RunJobs::instance().end(job_.get());
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    Status start(const Launch& launch, const Command& command, const std::vector<std::wstring>& env);
    Result<ProcessExit> wait(const Context& ctx, const Command& command);

private:
    // The handles the child's three streams become; they close here once it has started.
    struct ChildStreams {
        Handle ends[3];
        Handle nul;
        HANDLE handles[3] = {};
    };
    Result<ChildStreams> connectStreams(const Command& command);
    Result<PROCESS_INFORMATION> create(const Launch& launch, const Command& command,
                                       const std::vector<std::wstring>& env, ChildStreams& streams);
    void pump(const Context& ctx);

    Handle process_, job_;
    InputPipe input_;
    OutputPipe out_, err_;
    std::optional<Error> stopped_;
};

// A pipe for each stream that is fed or read, the NUL device for the others; the same sink for
// output and errors gives them one pipe.
Result<Child::ChildStreams> Child::connectStreams(const Command& command) {
    ChildStreams streams;
    auto connect = [&](PipeEnd& parentEnd, int target) -> Status {
        auto pipe = makePipe(target == 0);
        if (!pipe.ok()) return pipe.error();
        streams.ends[target] = std::move(pipe->childEnd);
        streams.handles[target] = streams.ends[target].get();
        return parentEnd.open(std::move(pipe->parentEnd));
    };
    if (!command.input.empty())
        if (auto s = connect(input_, 0); !s.ok()) return s.error();
    if (command.out != nullptr)
        if (auto s = connect(out_, 1); !s.ok()) return s.error();
    if (command.err != nullptr && command.err == command.out) streams.handles[2] = streams.handles[1];
    else if (command.err != nullptr)
        if (auto s = connect(err_, 2); !s.ok()) return s.error();
    if (std::find(std::begin(streams.handles), std::end(streams.handles), nullptr) != std::end(streams.handles)) {
        auto nul = openNulDevice();
        if (!nul.ok()) return nul.error();
        streams.nul = std::move(*nul);
        for (HANDLE& h : streams.handles)
            if (h == nullptr) h = streams.nul.get();
    }
    return streams;
}

Result<PROCESS_INFORMATION> Child::create(const Launch& launch, const Command& command,
                                          const std::vector<std::wstring>& env, ChildStreams& streams) {
    InheritedHandles inherited({streams.handles[0], streams.handles[1], streams.handles[2]});
    if (!inherited.ready()) return lastError("start " + command.program + ": handle list");
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams.handles[0];
    startup.StartupInfo.hStdOutput = streams.handles[1];
    startup.StartupInfo.hStdError = streams.handles[2];
    startup.lpAttributeList = inherited.list();
    std::wstring line = widen(launch.commandLine);
    std::wstring block = environmentBlock(env);
    const std::wstring dir = widen(command.dir);
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(widen(launch.application).c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                          dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info))
        return lastError("start " + command.program);
    return info;
}

Status Child::start(const Launch& launch, const Command& command, const std::vector<std::wstring>& env) {
    auto streams = connectStreams(command);
    if (!streams.ok()) return streams.error().wrap("start " + command.program);
    auto job = RunJobs::instance().start(
        command.program, [&] { return create(launch, command, env, *streams); }, process_);
    if (!job.ok()) return job.error();
    job_ = std::move(*job);
    return {};
}

void Child::pump(const Context& ctx) {
    const PipeEnd* pipes[] = {&input_, &out_, &err_};
    HANDLE waitFor[1 + std::size(pipes)] = {process_.get()};
    DWORD n = 1;
    for (const PipeEnd* pipe : pipes)
        if (pipe->active()) waitFor[n++] = pipe->event();
    ::WaitForMultipleObjects(n, waitFor, FALSE, waitTimeoutMs(ctx, stopped_.has_value()));
    if (input_.ready()) input_.service();
    if (out_.ready()) out_.service();
    if (err_.ready()) err_.service();
}

Result<ProcessExit> Child::wait(const Context& ctx, const Command& command) {
    input_.start(command.input);
    out_.start(command.out);
    err_.start(command.err);
    while (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
        if (auto e = ctx.err(); e && !stopped_) {
            stopped_ = *e;
            ::TerminateJobObject(job_.get(), killedExitCode);
        }
        pump(ctx);
    }
    RunJobs::instance().end(job_.get());  // whatever the program left running
    input_.close();
    out_.drainBuffered();
    err_.drainBuffered();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return lastError("wait " + command.program);
    ProcessExit exit;
    exit.code = code;
    exit.stopped = stopped_;
    return exit;
}

}  // namespace

Result<std::string> findProgram(const std::string& program) { return findProgram(program, inheritedEnvironment()); }

// A crashing child reports through its exit code, never through a dialog nobody will close.
void prepareNodeProcess() { ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX); }

// Nothing to do: each run's job is killed when its handle closes, and the system closes every
// handle of this process when it ends, SIGKILL's equivalent included, so no earlier instance
// can leave children behind and no ledger is needed.
Status superviseChildren(const std::string&) { return {}; }

void endAllChildren() { RunJobs::instance().endAll(); }

Result<ProcessExit> runProcess(const Context& ctx, const Command& command) {
    if (auto e = ctx.err()) return e->wrap("start " + command.program);
    const auto env = childEnvironment(command.env);
    auto found = findProgram(command.program, env);
    if (!found.ok()) return found.error();
    if (auto s = checkDirectory(command); !s.ok()) return s.error();
    auto launch = launchFor(programPath(*found, command.dir), command);
    if (!launch.ok()) return launch.error();
    Child child;
    if (auto s = child.start(*launch, command, env); !s.ok()) return s.error();
    return child.wait(ctx, command);
}

}  // namespace tessary
