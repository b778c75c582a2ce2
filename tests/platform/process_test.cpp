/*
 * Runs small shell scripts as child processes and checks what comes back: exit codes, captured
 * bytes, the reason for a stop and the text of start errors. Most tests write a script with
 * Scripts, build a Command with command() and pass it to run(), which attaches the outputs and
 * returns an Outcome. Others feed TailOutput or LineOutput directly, or look in /proc for
 * processes that should have ended. Order matters near the end: after endAllChildren a new run is
 * refused, so the tests that need runProcess come before it, and the supervision test after it
 * forks its own processes.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/files.h"

#include "support/temp_dir.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Small programs written by the test.
struct Scripts {
    test::TempDir dir;
    // Puts the shebang line ahead of body and returns the path to run. The name may hold a
    // subdirectory, as in bin/tool. chmod sets the mode outright, whatever the umask, so a case
    // can ask for a file that is not executable.
    std::string write(const std::string& name, const std::string& body, bool executable = true) const {
        dir.write(name, "#!/bin/sh\n" + body);
        ::chmod(dir.str(name).c_str(), executable ? 0755 : 0644);
        return dir.str(name);
    }
};

// Leaves out and err alone: run() sets both, and a test that calls runProcess itself attaches its
// own.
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

// exit holds an error when the program could not be started; otherwise it holds the code and, if
// the context ended the run, the reason in stopped.
struct Outcome {
    Result<ProcessExit> exit;
    std::string out, err;
};

// Takes the command by value because it points out and err at buffers local to this call. In a
// combined run both streams share one buffer and Outcome::err stays empty.
Outcome run(Command command, bool combined = true, const Context& ctx = Context::background()) {
    CapturedOutput out, err;
    command.out = &out;
    command.err = combined ? &out : &err;
    auto exit = runProcess(ctx, command);
    return {std::move(exit), out.bytes(), err.bytes()};
}

// Whether the process still runs a second after it should have gone (a zombie has gone).
bool alive(const std::string& pidText) {
    // atoi stops at the line feed that echo leaves at the end of a pid file.
    const std::string stat = "/proc/" + std::to_string(std::atoi(pidText.c_str())) + "/stat";
    // A hundred looks 10 ms apart give a killed process time to go; one that is expected to live
    // costs the full second.
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(stat);
        std::string line;
        // The state follows the command name in parentheses, so a zombie reads like "12 (sleep)
        // Z". When the process is gone the file cannot be opened, getline fails and the answer is
        // false.
        if (!std::getline(in, line) || line.find(") Z") != std::string::npos) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(Process, ExitCodesAndOutput) {
    Scripts s;
    struct Case {
        const char* name;
        std::string body;
        bool combined;
        std::uint32_t code;
        std::string out, err;
    };
    // Death by a signal is reported as 128 plus its number, so SIGTERM, 15, gives 143. The write
    // order case alternates between the two streams, an order that two separate pipes could not
    // promise.
    const Case cases[] = {
        {"success", "echo hi\n", true, 0, "hi\n", ""},
        {"exit 3", "exit 3\n", true, 3, "", ""},
        {"exit 255", "echo x >&2; exit 255\n", true, 255, "x\n", ""},
        {"killed by a signal", "kill -TERM $$\n", true, 128 + SIGTERM, "", ""},
        {"combined in write order", "echo a; echo b >&2; echo c; echo d >&2\n", true, 0, "a\nb\nc\nd\n", ""},
        {"apart", "echo a; echo b >&2; echo c\n", false, 0, "a\nc\n", "b\n"},
        {"invalid UTF-8 passes as bytes", "printf '\\377\\376x'\n", true, 0, "\xff\xfex", ""},
    };
    for (const auto& c : cases) {
        auto got = run(command(s.write("p.sh", c.body)), c.combined);
        ASSERT_TRUE(got.exit.ok()) << c.name << ": " << got.exit.error().message();
        EXPECT_EQ(got.exit->code, c.code) << c.name;
        // stopped is for runs that the context ended, so a script that kills itself must leave it
        // empty.
        EXPECT_FALSE(got.exit->stopped) << c.name;
        EXPECT_EQ(got.out, c.out) << c.name;
        EXPECT_EQ(got.err, c.err) << c.name;
    }
}

TEST(Process, ArgumentsGoAsWrittenWithoutAShell) {
    Scripts s;
    // Each of these would change if a shell read the command line: $HOME would expand, "a b" would
    // split in two, the semicolon would start a second command, the empty string would vanish and
    // * would list files.
    const std::vector<std::string> args{"$HOME", "a b", "x; echo injected", "", "*"};
    auto got = run(command(s.write("args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"), args));
    ASSERT_TRUE(got.exit.ok());
    EXPECT_EQ(got.out, "[$HOME][a b][x; echo injected][][*]");
}

TEST(Process, ProgramLookup) {
    Scripts s;
    s.write("bin/tool", "echo found\n");
    s.write("bin/plain", "echo no\n", false);
    s.write("rel/reltool", "echo relative\n");
    // The first entry does not exist, so finding bin/tool also shows that the lookup goes on past
    // it.
    const std::string path = "PATH=" + s.dir.str("missing") + ":" + s.dir.str("bin");
    struct Case {
        const char* name;
        Command command;
        // An empty error marks a case that must start; otherwise it is the whole expected message.
        std::string out, error;
    };
    // A name without a slash is looked up in the PATH given to the child, and there a file without
    // the execute bit counts as not found. A name with a slash skips the lookup, so the same file
    // bin/plain gives "Permission denied" instead. The PATH=rel case runs in the directory that
    // holds rel/reltool, so it would succeed if relative entries were honoured.
    const Case cases[] = {
        {"bare name on the child's PATH", command("tool", {}, {path}), "found\n", ""},
        {"not on PATH", command("absent-tool", {}, {path}), "", "start absent-tool: executable file not found in PATH"},
        {"not executable on PATH", command("plain", {}, {path}), "", "start plain: executable file not found in PATH"},
        {"relative PATH entries are passed over", command("reltool", {}, {"PATH=rel"}, s.dir.str()), "",
         "start reltool: executable file not found in PATH"},
        {"a path that does not exist", command(s.dir.str("nope")), "",
         "start " + s.dir.str("nope") + ": No such file or directory"},
        {"a path that is not executable", command(s.dir.str("bin/plain")), "",
         "start " + s.dir.str("bin/plain") + ": Permission denied"},
        {"a relative path from the working directory", command("./rel/reltool", {}, {}, s.dir.str()), "relative\n", ""},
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
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    Scripts s;
    ::setenv("TESSARY_PROCESS_TEST_INHERITED", "kept", 1);
    ::setenv("TESSARY_PROCESS_TEST_REPLACED", "inherited", 1);
    // The three variables show one rule each: what is not named in env is inherited, env wins over
    // an inherited value, and the last of two entries with the same name wins.
    auto got = run(command(s.write("env.sh", "echo $TESSARY_PROCESS_TEST_INHERITED $TESSARY_PROCESS_TEST_REPLACED "
                                             "$TESSARY_PROCESS_TEST_ADDED; pwd\n"),
                           {},
                           {"TESSARY_PROCESS_TEST_REPLACED=added", "TESSARY_PROCESS_TEST_ADDED=first",
                            "TESSARY_PROCESS_TEST_ADDED=second"},
                           s.dir.str()));
    ::unsetenv("TESSARY_PROCESS_TEST_INHERITED");
    ::unsetenv("TESSARY_PROCESS_TEST_REPLACED");
    ASSERT_TRUE(got.exit.ok());
    // The path is made canonical because pwd may print it with symbolic links resolved, and the
    // plain temporary path could then differ.
    EXPECT_EQ(got.out, "kept added second\n" + std::filesystem::canonical(s.dir.path()).string() + "\n");
}

TEST(Process, StandardInput) {
    Scripts s;
    const std::string cat = s.write("cat.sh", "cat\n");
    const std::string big(512 << 10, 'x');  // larger than the pipe buffers both ways
    struct Case {
        const char* name;
        std::string program, input, out;
    };
    // With big through cat, input must be written while output is read: if all 524288 bytes were
    // written first, cat would block on its full output pipe and neither side would move. deaf.sh
    // ends with its input unread, and the run must still count as a success.
    const Case cases[] = {
        {"empty input ends at once", cat, "", ""},
        {"bytes fed", cat, "one\ntwo", "one\ntwo"},
        {"large input while the output is read", cat, big, big},
        {"a child that never reads its input", s.write("deaf.sh", "echo done\n"), big, "done\n"},
    };
    for (const auto& c : cases) {
        auto got = run(command(c.program, {}, {}, "", c.input));
        ASSERT_TRUE(got.exit.ok()) << c.name;
        EXPECT_EQ(got.exit->code, 0u) << c.name;
        // Compared inside EXPECT_TRUE so that a failure prints the size, not half a megabyte of
        // text.
        EXPECT_TRUE(got.out == c.out) << c.name << ": " << got.out.size() << " bytes";
    }
}

TEST(Process, TailOutputKeepsTheLastBytes) {
    struct Case {
        std::size_t limit;
        std::vector<std::string> pieces;
        std::string kept;
    };
    // With limit 4 and the pieces abc, defgh, i, the tail is efgh after the second piece, and i
    // pushes out the e to leave fghi. A limit of 0 keeps nothing but still counts the bytes.
    const Case cases[] = {
        {4, {"ab"}, "ab"},
        {4, {"ab", "cd", "ef"}, "cdef"},
        {4, {"abc", "defgh", "i"}, "fghi"},
        {4, {"abcdefgh"}, "efgh"},
        {4, {"a", "b", "c", "d", "e", "f", "g"}, "defg"},
        {0, {"abc"}, ""},
    };
    for (const auto& c : cases) {
        TailOutput tail(c.limit);
        std::uint64_t total = 0;
        for (const auto& p : c.pieces) {
            tail.write(p);
            total += p.size();
        }
        EXPECT_EQ(tail.bytes(), c.kept) << c.pieces.size();
        EXPECT_EQ(tail.total(), total);
        // Filling the limit exactly is not truncation; one byte more is.
        EXPECT_EQ(tail.truncated(), total > c.limit);
    }
}

TEST(Process, LineOutputSplitsLinesUpToItsLimit) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        bool overflowed;
    };
    // The limit applies to a line without its ending: with limit 4, abcd and its CR LF pass, while
    // the fifth byte of abcde sets overflowed. After that no line is delivered, not even a short
    // one, though earlier lines stay. One carriage return is dropped right before a line feed or
    // at the very end, so two of them before a line feed leave one.
    const Case cases[] = {
        {"one piece", 8, {"a\nb\n"}, {"a", "b"}, false},
        {"a line across pieces", 8, {"ab", "c", "d\ne"}, {"abcd", "e"}, false},
        {"carriage return before the line feed", 8, {"a\r\n", "b\r", "\n"}, {"a", "b"}, false},
        {"carriage return elsewhere kept", 8, {"a\rb\n\r\r\n"}, {"a\rb", "\r"}, false},
        {"empty lines", 8, {"\n\n"}, {"", ""}, false},
        {"last line without a line feed", 8, {"a\nbc"}, {"a", "bc"}, false},
        {"last line ends in a carriage return", 8, {"a\r"}, {"a"}, false},
        {"exactly the limit", 4, {"abcd\r\nefgh\n"}, {"abcd", "efgh"}, false},
        {"one byte over in one piece", 4, {"ok\nabcde\nlater\n"}, {"ok"}, true},
        {"over the limit across pieces", 4, {"ab", "cd", "e", "\nlater\n"}, {}, true},
        {"over the limit without a line feed", 4, {"abcdef"}, {}, true},
        {"a carriage return does not count", 4, {"abcd\r"}, {"abcd"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        LineOutput out([&](std::string_view line) { lines.emplace_back(line); }, c.limit, 2);
        for (const auto& p : c.pieces) out.write(p);
        // Only here is it known that no more bytes follow, so a last line without a line feed can
        // be delivered, such as bc after "a\nbc".
        out.finish();
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(out.overflowed(), c.overflowed) << c.name;
    }
}

// An over-long line does not stop the reading: the program writes far more than a pipe holds and
// still ends, and what it wrote to standard error arrives whole.
TEST(Process, LineOutputDrainsAfterAnOverlongLine) {
    Scripts s;
    std::vector<std::string> lines;
    LineOutput out([&](std::string_view line) { lines.emplace_back(line); }, 1024);
    CapturedOutput err;
    // The 3000000 zero bytes hold no line feed, so they make one line far over the limit of 1024,
    // and "after", written behind it, must not be delivered.
    Command c = command(s.write("long.sh", "echo first\nhead -c 3000000 /dev/zero\necho\necho after\necho done >&2\n"));
    c.out = &out;
    c.err = &err;
    auto exit = runProcess(Context::background(), c);
    ASSERT_TRUE(exit.ok());
    EXPECT_EQ(exit->code, 0u);
    out.finish();
    EXPECT_EQ(lines, std::vector<std::string>{"first"});
    EXPECT_TRUE(out.overflowed());
    EXPECT_EQ(err.bytes(), "done\n");
}

TEST(Process, FindsProgramsOnThePath) {
    auto sh = findProgram("sh");
    ASSERT_TRUE(sh.ok());
    // A bare name comes back as an absolute path, while a name that holds a slash is returned as
    // given, although the test creates no such file.
    EXPECT_EQ(sh->front(), '/');
    EXPECT_EQ(*findProgram("./relative/name"), "./relative/name");
    EXPECT_FALSE(findProgram("no-such-program-here").ok());
}

TEST(Process, CapturedOutputKeepsItsLimit) {
    Scripts s;
    CapturedOutput out(1000);
    Command many = command(s.write("many.sh", "head -c 300000 /dev/zero\n"));
    many.out = &out;
    auto exit = runProcess(Context::background(), many);
    ASSERT_TRUE(exit.ok());
    EXPECT_EQ(out.bytes(), std::string(1000, '\0'));
    // All 300000 bytes are counted though 1000 are kept, so the child is read to its end and does
    // not block on a full pipe.
    EXPECT_EQ(out.total(), 300000u);
    EXPECT_TRUE(out.truncated());
}

TEST(Process, TheContextEndsTheWholeGroup) {
    Scripts s;
    const std::string pidFile = s.dir.str("grandchild.pid");
    // The shell puts sleep in the background, records its id from $! and waits. The sleep holds
    // the output pipe as well, so killing the shell alone would leave the pipe open for 30 s.
    const std::string program = s.write("slow.sh", "sleep 30 & echo $! > " + pidFile + "\necho started\nwait\n");

    auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    auto got = run(command(program), true, ctx);
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A run that is cut short is not a start error: exit is ok, the code is 128 + 9 = 137, and
    // stopped carries the context's message.
    ASSERT_TRUE(got.exit.ok());
    EXPECT_EQ(got.exit->code, 128u + SIGKILL);
    ASSERT_TRUE(got.exit->stopped);
    EXPECT_EQ(got.exit->stopped->message(), "context deadline exceeded");
    EXPECT_EQ(got.out, "started\n");
    EXPECT_FALSE(alive(s.dir.read("grandchild.pid"))) << "the grandchild went with the group";

    auto [canceled, stop] = Context::withCancel(Context::background());
    // The cancel has to come from a second thread, since run() blocks this one until the child has
    // ended.
    std::thread stopper([stop = stop] {
        std::this_thread::sleep_for(100ms);
        stop();
    });
    got = run(command(program), true, canceled);
    // Joined before the checks: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable calls std::terminate.
    stopper.join();
    ASSERT_TRUE(got.exit.ok());
    ASSERT_TRUE(got.exit->stopped);
    EXPECT_EQ(got.exit->stopped->message(), "context canceled");

    auto [ended, end] = Context::withCancel(Context::background());
    // This context ends before the start, so the result is a start error and not an exit with
    // stopped set. The missing file "ran" shows that the script did not run.
    end();
    got = run(command(s.write("never.sh", "touch " + s.dir.str("ran") + "\n")), true, ended);
    ASSERT_FALSE(got.exit.ok());
    EXPECT_EQ(got.exit.error().message(), "start " + s.dir.str("never.sh") + ": context canceled");
    EXPECT_FALSE(std::filesystem::exists(s.dir.str("ran")));
}

TEST(Process, DescendantsDoNotHoldTheRunOpen) {
    Scripts s;
    // One child stays in the group and is killed when the program ends; one leaves the group
    // and keeps the output pipe open, and is not waited for.
    const std::string inGroup = s.dir.str("in-group.pid"), escaped = s.dir.str("escaped.pid");
    // setsid gives the second sleep a session and group of its own, and exec keeps the id that
    // echo $$ has written. The loop holds the parent until that file has content, so bye cannot
    // come before the escaped process exists.
    const std::string program = s.write(
        "parent.sh", "sleep 30 & echo $! > " + inGroup + "\nsetsid sh -c 'echo $$ > " + escaped +
                         "; exec sleep 30' &\nwhile [ ! -s " + escaped + " ]; do sleep 0.01; done\necho bye\n");
    auto start = std::chrono::steady_clock::now();
    auto got = run(command(program));
    // Both sleeps inherit the output pipe, so a run that waited for its end of file would take 30
    // s and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(got.exit.ok());
    EXPECT_EQ(got.exit->code, 0u);
    EXPECT_EQ(got.out, "bye\n");
    EXPECT_FALSE(alive(s.dir.read("in-group.pid")));
    EXPECT_FALSE(alive(s.dir.read("escaped.pid"))) << "a descendant that left the group and session ends with the run";
}

// Nothing of the node reaches a child but its standard streams: not a descriptor opened without
// close-on-exec (as libraries do), not a listening socket.
TEST(Process, ChildrenInheritOnlyTheStandardStreams) {
    Scripts s;
    const int file = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Numbers below 3 would be those of the standard streams, and the listing could not then tell
    // a leaked descriptor from them.
    ASSERT_GE(file, 3);
    ASSERT_GE(listener, 3);
    // exec makes ls take the place of the shell, so the listing is of the descriptors handed to
    // the child.
    auto got = run(command(s.write("fds.sh", "exec ls /proc/self/fd\n")));
    ::close(file);
    ::close(listener);
    ASSERT_TRUE(got.exit.ok());
    EXPECT_EQ(got.out, "0\n1\n2\n3\n");  // 3 is the directory ls reads
}

TEST(Process, WhatChildrenWriteIsPrivate) {
    Scripts s;
    // Under 022 the file would get mode 0644 and the directory 0755. The 0600 and 0700 expected
    // below mean that the child does not take over this umask.
    const mode_t old = ::umask(022);
    auto got = run(command(s.write("write.sh", "echo x > out.txt; mkdir sub\n"), {}, {}, s.dir.str()));
    ::umask(old);
    ASSERT_TRUE(got.exit.ok());
    EXPECT_EQ(fileMode(s.dir.str("out.txt")), 0600);
    EXPECT_EQ(fileMode(s.dir.str("sub")), 0700);
}

// Once every child is ended for shutdown, a run in progress returns as killed, descendants that
// left its group included, and no new child starts.
TEST(Process, EndAllChildrenEndsEveryRunAndRefusesNewOnes) {
    Scripts s;
    const std::string escaped = s.dir.str("escaped.pid");
    const std::string program =
        s.write("long.sh", "setsid sh -c 'echo $$ > " + escaped + "; exec sleep 30' &\nexec sleep 30\n");
    // Empty until the runner thread fills it, and read only after join, so the two threads do not
    // touch it at once.
    std::optional<Outcome> got;
    std::thread runner([&] { got = run(command(program)); });
    while (!std::filesystem::exists(escaped) || s.dir.read("escaped.pid").empty()) std::this_thread::sleep_for(10ms);
    // By now the escaped id is on disk, so there is a process outside the group for this call to
    // end.
    endAllChildren();
    runner.join();
    ASSERT_TRUE(got->exit.ok());
    EXPECT_EQ(got->exit->code, 128u + SIGKILL);
    EXPECT_FALSE(alive(s.dir.read("escaped.pid")));
    // The refusal comes back as a start error, in the same form as for a context that has already
    // ended.
    auto refused = run(command(program));
    ASSERT_FALSE(refused.exit.ok());
    EXPECT_EQ(refused.exit.error().message(), "start " + program + ": the node is shutting down");
}

// A process started outside the process layer, as a killed instance's leftovers would be.
pid_t startLeftover(const std::string& envEntry) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        char* envp[] = {const_cast<char*>(envEntry.c_str()), nullptr};
        ::execve("/bin/sleep", argv, envp);
        ::_exit(127);
    }
    return pid;
}

std::string startTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name may itself hold spaces or parentheses, so counting starts after the last
    // closing one. The + 2 skips it and the space and lands on the state, field 3; twenty reads
    // from there end on field 22, the start time.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i) fields >> field;  // state … start time
    return field;
}

// The ledger of an instance that a SIGKILL ended names it and its children: what carries its
// mark and the recorded children still running end; a recorded id that now names another
// process (another start time) is left alone.
TEST(Process, SupervisionEndsWhatAKilledInstanceLeft) {
    Scripts s;
    // The mark of this process belongs to instance 1-2, the one in the ledger. The mark 1-20.7
    // below begins with the same characters but belongs to another instance, so comparing the bare
    // prefix 1-2 would end the wrong process.
    const pid_t marked = startLeftover("ZELK_TESSARY_RUN=1-2.7");
    const pid_t recorded = startLeftover("OTHER=1");
    const pid_t reused = startLeftover("OTHER=2");
    const pid_t unrelated = startLeftover("ZELK_TESSARY_RUN=1-20.7");
    // Until execve has run, a forked child still has the test program's environment, and its mark
    // could not be seen.
    std::this_thread::sleep_for(100ms);  // each has become sleep
    const std::string ledger = s.dir.str("ledger");
    // recorded is listed with its real start time and must end; reused is listed with start time
    // 1, which does not match, and must live. marked and unrelated are not listed, so only their
    // environment tells them apart.
    s.dir.write("ledger", "instance 1-2\nchild " + std::to_string(recorded) + " " + startTimeOf(recorded) +
                              "\nchild " + std::to_string(reused) + " 1\n");
    ASSERT_TRUE(superviseChildren(ledger).ok());
    // This process is the parent of all four, so an ended one can remain as a zombie until waitpid
    // below; alive() counts that as gone.
    EXPECT_FALSE(alive(std::to_string(marked)));
    EXPECT_FALSE(alive(std::to_string(recorded)));
    EXPECT_TRUE(alive(std::to_string(reused)));
    EXPECT_TRUE(alive(std::to_string(unrelated)));
    // Cleans up all four, ended or not, as the two survivors would otherwise sleep on after the
    // test.
    for (pid_t p : {marked, recorded, reused, unrelated}) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    // The old ledger has been replaced by one that names this process, so its own children can be
    // found in the same way.
    EXPECT_TRUE(s.dir.read("ledger").starts_with("instance " + std::to_string(::getpid()) + "-")) << s.dir.read("ledger");
}

}  // namespace
}  // namespace tessary
