// Child processes on Windows: CreateProcessW with an explicit environment and command line,
// standard streams on named pipes this process serves with overlapped I/O (so one thread, the
// caller's, feeds the input, hands the output to the sinks and waits for the end), and a job
// object for each run, which holds the child and everything it starts.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/paths.h"
#include "platform/windows/command_line.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace tessary {
namespace {

constexpr DWORD ioChunk = 65536;
constexpr auto cancelCheckInterval = std::chrono::milliseconds(50);
// What a program ends with when its run's job is terminated (as with taskkill /f).
constexpr UINT killedExitCode = 1;
constexpr std::wstring_view defaultPathExt = L".COM;.EXE;.BAT;.CMD";

Error lastError(const std::string& what) { return Error(what + ": " + windowsErrorText(::GetLastError())); }

// Environment names are compared as Windows compares them: by code unit, ignoring case.
int compareNames(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}
bool sameName(std::wstring_view a, std::wstring_view b) { return compareNames(a, b) == CSTR_EQUAL; }

// The name of an entry; a hidden entry such as "=C:=C:\dir" has a name that starts with '='.
std::wstring_view nameOf(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

std::vector<std::wstring> inheritedEnvironment() {
    std::vector<std::wstring> env;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += env.back().size() + 1) env.emplace_back(e);
    ::FreeEnvironmentStringsW(block);
    return env;
}

std::vector<std::wstring> childEnvironment(const std::vector<std::string>& added) {
    auto env = inheritedEnvironment();
    for (const auto& entry : added) {
        std::wstring wide = widen(entry);
        std::erase_if(env, [&](const std::wstring& e) { return sameName(nameOf(e), nameOf(wide)); });
        env.push_back(std::move(wide));
    }
    return env;
}

// The block CreateProcessW takes: entries sorted by name, each ended by a NUL, and one more NUL.
std::wstring environmentBlock(std::vector<std::wstring> env) {
    std::stable_sort(env.begin(), env.end(), [](const std::wstring& a, const std::wstring& b) {
        return compareNames(nameOf(a), nameOf(b)) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : env) block.append(e).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

std::wstring variable(const std::vector<std::wstring>& env, std::wstring_view name) {
    for (const auto& e : env)
        if (sameName(nameOf(e), name)) return e.substr(std::min(e.size(), name.size() + 1));
    return {};
}

std::vector<std::wstring> splitList(std::wstring_view list) {
    std::vector<std::wstring> items;
    while (!list.empty()) {
        const std::wstring_view item = list.substr(0, list.find(L';'));
        if (!item.empty()) items.emplace_back(item);
        list.remove_prefix(std::min(list.size(), item.size() + 1));
    }
    return items;
}

bool hasDirectory(std::string_view program) {
    return program.find_first_of("/\\") != std::string_view::npos || (program.size() >= 2 && program[1] == ':');
}

bool endsWith(std::wstring_view text, std::wstring_view suffix) {
    return text.size() >= suffix.size() && sameName(text.substr(text.size() - suffix.size()), suffix);
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The names to try in each directory: the name as it is when it already ends in one of the
// executable extensions, else the name with each of them in turn.
std::vector<std::wstring> candidateNames(const std::wstring& name, const std::vector<std::wstring>& env) {
    std::wstring pathExt = variable(env, L"PATHEXT");
    const auto extensions = splitList(pathExt.empty() ? defaultPathExt : pathExt);
    if (std::any_of(extensions.begin(), extensions.end(), [&](const auto& ext) { return endsWith(name, ext); }))
        return {name};
    std::vector<std::wstring> names;
    for (const auto& ext : extensions) names.push_back(name + ext);
    return names;
}

// Relative Path entries are passed over: they would run whatever the working directory holds.
Result<std::string> findProgram(const std::string& program, const std::vector<std::wstring>& env) {
    if (program.empty()) return Error("start: no program named");
    if (hasDirectory(program)) return program;
    const auto names = candidateNames(widen(program), env);
    for (auto dir : splitList(variable(env, L"PATH"))) {
        if (!fsPath(narrow(dir)).is_absolute()) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
        for (const auto& name : names)
            if (isFile(dir + name)) return narrow(dir + name);
    }
    return Error("start " + program + ": executable file not found in PATH");
}

// A relative path is taken from the child's working directory, as on POSIX.
std::string programPath(const std::string& found, const std::string& dir) {
    const auto path = fsPath(found);
    if (dir.empty() || path.has_root_name() || path.has_root_directory()) return found;
    return joinPath(dir, found);
}

bool isBatchFile(const std::string& path) {
    const std::wstring wide = widen(path);
    return endsWith(wide, L".bat") || endsWith(wide, L".cmd");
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

struct Pipe {
    Handle parentEnd;  // overlapped, not inherited
    Handle childEnd;   // inheritable
};

// A named pipe of one instance, since anonymous pipes have no overlapped I/O. Only this user
// (and the administrators) may open it, no other machine may, and the child's end is opened
// before anyone else can take the one instance.
Result<Pipe> makePipe(bool childReads) {
    static std::atomic<unsigned> pipes{0};
    const std::wstring name = L"\\\\.\\pipe\\tessary-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(pipes.fetch_add(1));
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

// The attribute that limits what a child inherits to the handles listed.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        std::sort(handles_.begin(), handles_.end());
        handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size / sizeof(std::uint64_t) + 1);
        if (::InitializeProcThreadAttributeList(list(), 1, 0, &size))
            ready_ = ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                                 handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~InheritedHandles() { ::DeleteProcThreadAttributeList(list()); }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    bool ready() const { return ready_; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    std::vector<HANDLE> handles_;
    std::vector<std::uint64_t> storage_;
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

// This process's end of one pipe, and the overlapped read or write in flight on it. It stays
// where it is while an operation is in flight: the system writes to its OVERLAPPED.
class PipeEnd {
public:
    PipeEnd() = default;
    ~PipeEnd() { close(); }
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;

    Status open(Handle pipe) {
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_.valid()) return lastError("pipe event");
        pipe_ = std::move(pipe);
        return {};
    }
    bool active() const { return pipe_.valid(); }
    HANDLE event() const { return event_.get(); }
    // Whether the operation in flight has completed.
    bool ready() const { return pending_ && ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

    // Cancels what is in flight and closes the pipe.
    void close() {
        if (pending_) {
            ::CancelIoEx(pipe_.get(), &overlapped_);
            complete();
        }
        pipe_.reset();
    }

protected:
    OVERLAPPED* fresh() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        return &overlapped_;
    }
    // Takes the outcome of ReadFile or WriteFile: in flight (or done at once, which also sets
    // the event), or failed, which ends the pipe.
    void started(BOOL done) {
        if (!done && ::GetLastError() != ERROR_IO_PENDING) return close();
        pending_ = true;
    }
    // Waits for the operation in flight to end; the bytes it moved, or nothing when it failed
    // (the other end closed, or it was canceled), which ends the pipe.
    std::optional<DWORD> complete() {
        DWORD n = 0;
        const BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
        pending_ = false;
        if (!ok) {
            close();
            return std::nullopt;
        }
        return n;
    }

    Handle pipe_;

private:
    Handle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

// Feeds standard input, a chunk at a time; closes the pipe, which ends the input, when all is
// written or the child stopped reading.
class InputPipe final : public PipeEnd {
public:
    void start(std::string_view input) {
        rest_ = input;
        writeNext();
    }
    void service() {
        if (auto n = complete()) {
            rest_.remove_prefix(*n);
            writeNext();
        }
    }

private:
    void writeNext() {
        if (rest_.empty()) return close();
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(rest_.size(), ioChunk));
        started(::WriteFile(pipe_.get(), rest_.data(), n, nullptr, fresh()));
    }
    std::string_view rest_;
};

// Reads one output stream into its sink.
class OutputPipe final : public PipeEnd {
public:
    void start(OutputSink* sink) {
        sink_ = sink;
        buffer_.resize(ioChunk);
        readNext();
    }
    void service() {
        if (auto n = complete()) {
            deliver(*n);
            readNext();
        }
    }

    // Takes what the pipe holds now and no more: everything the program wrote before it ended
    // is there, and a writer outside the job could go on for ever.
    void drainBuffered() {
        if (!active()) return;
        DWORD buffered = 0;
        ::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &buffered, nullptr);
        std::uint64_t left = std::uint64_t{buffered} + ioChunk;  // and what the read in flight took
        while (active() && left > 0) {
            if (!ready()) ::CancelIoEx(pipe_.get(), nullptr);
            const auto n = complete();
            if (!n) break;
            deliver(*n);
            left -= std::min<std::uint64_t>(left, std::max<DWORD>(*n, 1));
            readNext();
        }
        close();
    }

private:
    void readNext() { started(::ReadFile(pipe_.get(), buffer_.data(), ioChunk, nullptr, fresh())); }
    void deliver(DWORD n) {
        if (n > 0) sink_->write(std::string_view(buffer_.data(), n));
    }

    OutputSink* sink_ = nullptr;
    std::string buffer_;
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
    Result<PROCESS_INFORMATION> create(const Launch& launch, const Command& command, const std::vector<std::wstring>& env,
                                       ChildStreams& streams);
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
    HANDLE waitFor[3] = {process_.get()};
    DWORD n = 1;
    for (const PipeEnd* pipe : {static_cast<PipeEnd*>(&input_), static_cast<PipeEnd*>(&out_), static_cast<PipeEnd*>(&err_)})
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
