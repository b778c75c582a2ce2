// The Windows backend of the process layer, driven through windows_child.exe (see there for
// its modes) and small batch files.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// The build has to define the macro. Tests compare error messages with this exact text, so
// runProcess must report the program in the spelling given here.
const std::string childProgram = TESSARY_WINDOWS_CHILD;

// A fresh directory, removed with everything in it.
struct TempDir {
    // The process id keeps simultaneous test processes apart and the tick count keeps successive
    // directories apart. Two objects made within one tick would share a directory, so a test holds
    // a single one.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("tessary-winproc-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                  std::to_string(::GetTickCount64()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() {
        // With an error code, a failed removal (a file still held open, say) leaves the directory
        // behind instead of throwing from a destructor, which would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // An empty name gives the directory itself. It is handled apart because path / "" would add a
    // trailing separator.
    std::string str(const std::string& name = "") const { return pathText(name.empty() ? path : path / name); }
    std::string write(const std::string& name, const std::string& content) const {
        std::filesystem::create_directories((path / name).parent_path());
        // Binary mode keeps the \r\n of batch files as written; text mode would turn it into
        // \r\r\n. The temporary stream closes at the end of the statement, so the file is complete
        // before its path is returned.
        std::ofstream(path / name, std::ios::binary) << content;
        return str(name);
    }
    std::string copyChild(const std::string& name) const {
        std::filesystem::create_directories((path / name).parent_path());
        // Without copy options this throws if the target exists, so a name can be copied once per
        // directory.
        std::filesystem::copy_file(fsPath(childProgram), path / name);
        return str(name);
    }
};

// Leaves the output sinks unset. run() fills in both, while tests that call runProcess themselves
// set out alone.
Command command(std::string program, std::vector<std::string> args = {}, std::vector<std::string> env = {},
                std::string dir = "", std::string input = "") {
    Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.env = std::move(env);
    c.dir = std::move(dir);
    c.input = std::move(input);
    return c;
}

Command child(std::vector<std::string> args, std::vector<std::string> env = {}, std::string input = "") {
    return command(childProgram, std::move(args), std::move(env), "", std::move(input));
}

// A program that ran and failed still has an exit here, with its code inside; an error in exit
// means that the run was refused or could not start.
struct Outcome {
    Result<ProcessExit> exit;
    std::string out, err;
};

// Takes the command by value because it points the sinks at buffers that live only as long as this
// call. When combined, both pointers name the same buffer, so err comes back empty. The 8 MiB
// limit leaves ample room for the largest output tested, 1 MiB.
Outcome run(Command c, bool combined = false, const Context& ctx = Context::background()) {
    CapturedOutput out(std::size_t{8} << 20), err(std::size_t{8} << 20);
    c.out = &out;
    c.err = combined ? &out : &err;
    auto exit = runProcess(ctx, c);
    return {std::move(exit), out.bytes(), err.bytes()};
}

// Whether the process still runs two seconds after it should have gone.
bool running(const std::string& pidText) {
    // std::stoul throws on text without a number, so a missing line has to be caught before this
    // is called. An id that can no longer be opened counts as gone.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pidText)));
    if (process == nullptr) return false;
    // Opening can succeed for a process that has already ended while somebody holds a handle to
    // it, so the wait decides. Termination is also asynchronous, hence the two seconds of grace.
    const bool stillRunning = ::WaitForSingleObject(process, 2000) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return stillRunning;
}

// The first line of the child's output (the grandchild's id in "spawn" mode), and a hook called
// once it has come.
struct FirstLine {
    std::string line;
    // Does nothing by default. A test must set it before the run starts, since it is called while
    // output is being delivered.
    std::function<void()> onLine = [] {};
    // The lambda keeps a pointer to this object, so the object must stay where it is, and alive,
    // until the run is over. Later lines are dropped once line is filled.
    LineOutput sink{[this](std::string_view l) {
        if (line.empty()) {
            // Stored before the hook runs, so whatever the hook wakes or cancels can rely on the
            // id being there.
            line = l;
            onLine();
        }
    }};
};

TEST(WindowsProcess, ArgumentsArriveAsWritten) {
    // The values press on the Windows quoting rules, where one command line is split again by the
    // child. An empty argument vanishes unless quoted, and a trailing backslash inside quotes must
    // be doubled or it would escape the closing quote. Shell characters, %PATH% and * must pass as
    // plain text.
    const std::vector<std::string> args{"plain", "a b", "", "say \"hi\"", "\"", "trail\\", "trail space\\",
                                        "\\\\server\\share\\", "back\\\\\"slash", "tab\there", "Jörg 東京",
                                        "x & echo injected", "%PATH%", "*"};
    std::vector<std::string> childArgs{"args"};
    childArgs.insert(childArgs.end(), args.begin(), args.end());
    auto got = run(child(childArgs));
    ASSERT_TRUE(got.exit.ok()) << got.exit.error().message();
    std::string expected;
    // One line per argument, so an argument that was split, joined or dropped changes the text.
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(got.out, expected);
}

TEST(WindowsProcess, StreamsAndExitCodes) {
    // Both sizes exceed what a pipe usually buffers. A run that finished feeding input, or
    // draining one stream, before it turned to the other could block for good.
    const std::string big(std::size_t{1} << 20, 'i');
    const std::string noise(100000, 'x');
    struct Case {
        const char* name;
        Command command;
        bool combined;
        // Unsigned because exit codes use all 32 bits: 3221225477 would read as -1073741819 in a
        // signed field.
        std::uint32_t code;
        // With combined set, err stays empty and out holds both streams. The noise is a single
        // repeated letter, so the order in which the two interleave does not matter.
        std::string out, err;
    };
    const Case cases[] = {
        {"input fed, output read", child({"echo"}, {}, "hello\n"), false, 0, "hello\n", ""},
        {"a megabyte in and out at once", child({"echo"}, {}, big), false, 0, big, ""},
        {"both streams past the pipe buffer", child({"noise", "100000"}), false, 0, noise, noise},
        {"one sink, one pipe", child({"noise", "100000"}), true, 0, noise + noise, ""},
        {"no input is the end of input", child({"echo"}), false, 0, "", ""},
        {"an exit code", child({"exit", "7"}), false, 7, "", ""},
        {"a crash's code, unsigned", child({"exit", "3221225477"}), false, 3221225477u, "", ""},
    };
    for (const auto& c : cases) {
        auto got = run(c.command, c.combined);
        ASSERT_TRUE(got.exit.ok()) << c.name << ": " << got.exit.error().message();
        EXPECT_EQ(got.exit->code, c.code) << c.name;
        // The background context never ends, so a non-zero code must not be mistaken for a stopped
        // run.
        EXPECT_FALSE(got.exit->stopped.has_value()) << c.name;
        EXPECT_EQ(got.out.size(), c.out.size()) << c.name;
        // The contents are compared inside EXPECT_TRUE so that a mismatch does not print a
        // megabyte; the size check above gives the useful number.
        EXPECT_TRUE(got.out == c.out) << c.name;
        EXPECT_TRUE(got.err == c.err) << c.name;
    }
}

// Runs on several threads at once each get their own pipes.
TEST(WindowsProcess, ConcurrentRunsKeepTheirStreams) {
    std::vector<std::string> inputs;
    // All inputs have the same length and differ in their letter, so a mix-up between runs shows
    // in the content.
    for (char c : {'a', 'b', 'c', 'd'}) inputs.emplace_back(200000, c);
    // Placeholders give every thread its own slot. The vector is not resized while the threads
    // run, and it is read after all of them have been joined.
    std::vector<Outcome> got(inputs.size(), Outcome{Error("not run"), "", ""});
    std::vector<std::thread> runners;
    // The index is captured by value because the loop moves on while the threads run.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        runners.emplace_back([&, i] { got[i] = run(child({"echo"}, {}, inputs[i])); });
    for (auto& r : runners) r.join();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_TRUE(got[i].exit.ok()) << got[i].exit.error().message();
        EXPECT_TRUE(got[i].out == inputs[i]) << "run " << i << " got " << got[i].out.size() << " bytes";
    }
}

TEST(WindowsProcess, TheContextEndsTheWholeTree) {
    struct Case {
        const char* name;
        bool cancel;
        const char* error;
    };
    const Case cases[] = {{"deadline", false, "context deadline exceeded"}, {"cancel", true, "context canceled"}};
    for (const auto& c : cases) {
        // The cancel case ends its context from the output hook, when the grandchild's id has just
        // arrived. The deadline case depends on that id arriving within the second, which the
        // check for a non-empty line covers.
        auto [ctx, end] = c.cancel ? Context::withCancel(Context::background())
                                   : Context::withTimeout(Context::background(), 1s);
        FirstLine pid;
        if (c.cancel) pid.onLine = end;
        Command spawner = child({"spawn", "600000"});
        spawner.out = &pid.sink;
        auto exit = runProcess(ctx, spawner);
        // Called in both cases, so after a cancel this is a second call on the same context and
        // has to be harmless.
        end();
        ASSERT_TRUE(exit.ok()) << c.name << ": " << exit.error().message();
        // A run that began and was then stopped is a result with a reason, not an error.
        ASSERT_TRUE(exit->stopped.has_value()) << c.name;
        EXPECT_EQ(exit->stopped->message(), c.error) << c.name;
        // A killed run must not look like a success to code that reads just the exit code.
        EXPECT_NE(exit->code, 0u) << c.name;
        ASSERT_FALSE(pid.line.empty()) << c.name;
        EXPECT_FALSE(running(pid.line)) << c.name << ": the grandchild went with the job";
    }

    // A context that ended before the start gives an error instead, because there is no process to
    // report on.
    auto [ended, end] = Context::withCancel(Context::background());
    end();
    auto refused = run(child({"exit", "0"}), false, ended);
    ASSERT_FALSE(refused.exit.ok());
    EXPECT_EQ(refused.exit.error().message(), "start " + childProgram + ": context canceled");
}

// The child ends at once; the grandchild it leaves holds the output pipe open, and is killed
// rather than waited for.
TEST(WindowsProcess, LeftoversDoNotHoldTheRunOpen) {
    FirstLine pid;
    Command spawner = child({"spawn", "0"});
    spawner.out = &pid.sink;
    const auto start = std::chrono::steady_clock::now();
    auto exit = runProcess(Context::background(), spawner);
    // A loose bound: it leaves room for a slow machine and still fails if the run hangs on the
    // open pipe.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    // The code is the child's own; killing the leftover does not change it.
    EXPECT_EQ(exit->code, 0u);
    ASSERT_FALSE(pid.line.empty());
    EXPECT_FALSE(running(pid.line));
}

TEST(WindowsProcess, ProgramLookup) {
    TempDir d;
    // The .exe and the .cmd share a stem in one directory, so the order in PATHEXT decides which
    // of them a bare "tool" starts.
    d.copyChild("bin\\tool.exe");
    d.write("bin\\tool.cmd", "@echo batch\r\n");
    // This program really exists below the directory used as working directory, so failing to find
    // it through PATH=rel shows that the entry was skipped.
    d.copyChild("rel\\reltool.exe");
    // The match lies in the last entry, behind a missing directory, an empty entry and a relative
    // one. The variable is spelled "Path" to show that its letter case is ignored.
    const std::string path = "Path=" + d.str("missing") + ";;rel;" + d.str("bin");
    struct Case {
        const char* name;
        Command command;
        // An empty error means that the run must succeed and print out.
        std::string out, error;
    };
    const Case cases[] = {
        {"bare name, first PATHEXT match", command("tool", {"args", "exe"}, {path}), "exe\n", ""},
        {"PATHEXT order", command("tool", {}, {path, "pathext=.CMD;.EXE"}), "batch\r\n", ""},
        {"an extension already given", command("tool.cmd", {}, {path}), "batch\r\n", ""},
        {"any letter case of PATH", command("TOOL", {"args", "upper"}, {"PATH=" + d.str("bin")}), "upper\n", ""},
        {"not on PATH", command("absent", {}, {path}), "", "start absent: executable file not found in PATH"},
        {"relative PATH entries are passed over", command("reltool", {}, {"PATH=rel"}, d.str()), "",
         "start reltool: executable file not found in PATH"},
        {"a relative path from the working directory", command("bin\\tool.exe", {"args", "rel"}, {}, d.str()),
         "rel\n", ""},
        {"no program", command(""), "", "start: no program named"},
    };
    for (const auto& c : cases) {
        auto got = run(c.command);
        if (c.error.empty()) {
            ASSERT_TRUE(got.exit.ok()) << c.name << ": " << got.exit.error().message();
            EXPECT_EQ(got.out, c.out) << c.name;
        } else {
            ASSERT_FALSE(got.exit.ok()) << c.name;
            EXPECT_EQ(got.exit.error().message(), c.error) << c.name;
        }
    }

    // findProgram takes no environment, so the test changes this process's own PATH. It is put
    // back before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // leak the change into later ones.
    const std::wstring savedPath = _wgetenv(L"PATH") != nullptr ? _wgetenv(L"PATH") : L"";
    ::SetEnvironmentVariableW(L"PATH", (L"rel;" + fsPath(d.str("bin")).wstring()).c_str());
    auto found = findProgram("tool");
    auto missing = findProgram("reltool");
    ::SetEnvironmentVariableW(L"PATH", savedPath.c_str());
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(*found, d.str("bin\\tool.exe"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "start reltool: executable file not found in PATH");
}

TEST(WindowsProcess, StartErrors) {
    TempDir d;
    const std::string missingDir = d.str("missing");
    auto noDir = run(command(childProgram, {}, {}, missingDir));
    ASSERT_FALSE(noDir.exit.ok());
    // rfind with position 0 tests for a prefix. The rest of the message is left open, since system
    // error texts can differ between machines.
    EXPECT_EQ(noDir.exit.error().message().rfind("start " + childProgram + ": chdir " + missingDir + ": ", 0), 0u)
        << noDir.exit.error().message();

    const std::string missingProgram = d.str("nope.exe");
    auto noProgram = run(command(missingProgram));
    ASSERT_FALSE(noProgram.exit.ok());
    EXPECT_EQ(noProgram.exit.error().message().rfind("start " + missingProgram + ": ", 0), 0u)
        << noProgram.exit.error().message();
}

TEST(WindowsProcess, EnvironmentAndWorkingDirectory) {
    TempDir d;
    ::SetEnvironmentVariableW(L"TESSARY_WINPROC_INHERITED", L"kept");
    ::SetEnvironmentVariableW(L"TESSARY_WINPROC_REPLACED", L"inherited");
    // Windows ignores letter case in variable names, so an added entry has to replace an inherited
    // or earlier one spelled differently; otherwise the child would hold two of the same name.
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string variable, value;
    };
    const Case cases[] = {
        {"inherited", {}, "TESSARY_WINPROC_INHERITED", "kept"},
        {"replaced in another letter case", {"tessary_winproc_replaced=added"}, "TESSARY_WINPROC_REPLACED", "added"},
        {"the last of two wins", {"TESSARY_WINPROC_ADDED=first", "Tessary_Winproc_Added=second"},
         "TESSARY_WINPROC_ADDED", "second"},
        {"Unicode", {"TESSARY_WINPROC_ADDED=Jörg 東京"}, "TESSARY_WINPROC_ADDED", "Jörg 東京"},
    };
    for (const auto& c : cases) {
        auto got = run(child({"env", c.variable}, c.env));
        ASSERT_TRUE(got.exit.ok()) << c.name << ": " << got.exit.error().message();
        EXPECT_EQ(got.out, c.value) << c.name;
    }
    ::SetEnvironmentVariableW(L"TESSARY_WINPROC_INHERITED", nullptr);
    ::SetEnvironmentVariableW(L"TESSARY_WINPROC_REPLACED", nullptr);

    auto cwd = run(command(childProgram, {"cwd"}, {}, d.str()));
    ASSERT_TRUE(cwd.exit.ok()) << cwd.exit.error().message();
    // Compared as paths, so the style of separator does not matter.
    EXPECT_EQ(fsPath(cwd.out), d.path);
}

// Nothing of the node reaches a child but its standard streams, not even a handle made
// inheritable (as libraries and other threads' runs do).
TEST(WindowsProcess, ChildrenInheritOnlyTheStandardStreams) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // A manual-reset event stays set once signalled, so a signal from the child would still be
    // visible after the run.
    HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_TRUE(event != nullptr);
    // An inherited handle has the same value in the child, so passing the number is enough for the
    // child to set the event if the handle did get through.
    auto got = run(child({"signal", std::to_string(reinterpret_cast<std::uintptr_t>(event))}));
    // The run is over, so a poll without waiting suffices. The handle is closed before the checks,
    // which may leave the test early.
    const bool reached = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    ::CloseHandle(event);
    ASSERT_TRUE(got.exit.ok()) << got.exit.error().message();
    EXPECT_FALSE(reached) << "the child could set the node's event";
}

// Batch files run through cmd.exe, which reads its command line for & | < > ^ as well: those are
// quoted, and what quoting cannot keep from cmd.exe is refused.
TEST(WindowsProcess, BatchFiles) {
    TempDir d;
    // The space in the file name makes the script's own path need quotes. %~1 strips the quotes
    // from an argument, while %2 and %3 show it exactly as it was passed.
    const std::string script = d.write("show args.cmd", "@echo off\r\necho [%~1] [%2] [%3]\r\n");
    auto got = run(command(script, {"a b", "x&y|z<>^", "trail\\"}));
    ASSERT_TRUE(got.exit.ok()) << got.exit.error().message();
    // The second argument has no blank and is still quoted because of its special characters. The
    // third keeps a single backslash before the closing quote, unlike the doubling an .exe needs.
    EXPECT_EQ(got.out, "[a b] [\"x&y|z<>^\"] [\"trail\\\"]\r\n");

    const std::string injected = d.str("injected");
    // If either & reached cmd.exe unquoted, it would start a second command that creates the file.
    auto quoted = run(command(script, {"& echo x > " + injected, "^& echo x > " + injected}));
    ASSERT_TRUE(quoted.exit.ok()) << quoted.exit.error().message();
    EXPECT_FALSE(std::filesystem::exists(fsPath(injected)));

    // Quotes do not stop % from expanding, a quote would end the quoting, ! matters under delayed
    // expansion, and a line break or NUL would cut the command short. The explicit length 4 keeps
    // the NUL in the string.
    const std::string unsafeArgs[] = {"%PATH%", "a\"b", "!x!", "line\nbreak", std::string("nul\0", 4)};
    for (const auto& unsafe : unsafeArgs) {
        // One bad argument refuses the whole run, even after a good one.
        auto refused = run(command(script, {"fine", unsafe}));
        ASSERT_FALSE(refused.exit.ok()) << unsafe;
        EXPECT_EQ(refused.exit.error().message(), "start " + script + ": argument unsafe for a batch file");
    }
}

// Last: no child starts in this process once every child has been ended.
TEST(WindowsProcess, EndAllChildrenEndsEveryRunAndRefusesNewOnes) {
    FirstLine pid;
    // Atomic because the hook may run on another thread than the one polling it.
    std::atomic<bool> started = false;
    pid.onLine = [&] { started = true; };
    Command spawner = child({"spawn", "600000"});
    spawner.out = &pid.sink;
    // Empty until the runner thread assigns it, and read after the join, so it needs no lock.
    std::optional<Result<ProcessExit>> exit;
    std::thread runner([&] { exit = runProcess(Context::background(), spawner); });
    while (!started) std::this_thread::sleep_for(10ms);
    // Called from a second thread while runProcess is still waiting; the join returns once that
    // run has ended.
    endAllChildren();
    runner.join();
    ASSERT_TRUE(exit->ok()) << exit->error().message();
    // The context did not end, so the shutdown is not reported as a stop.
    EXPECT_FALSE((*exit)->stopped.has_value());
    EXPECT_FALSE(running(pid.line));
    // The refusal lasts for the rest of the process. Googletest runs a suite's tests in the order
    // they are defined unless it shuffles them, so a new test that starts a child belongs above
    // this one.
    auto refused = run(child({"exit", "0"}));
    ASSERT_FALSE(refused.exit.ok());
    EXPECT_EQ(refused.exit.error().message(), "start " + childProgram + ": the node is shutting down");
}

}  // namespace
}  // namespace tessary

#endif  // _WIN32
