/*
 * Starts the program under test with fork and execve, then follows it by polling waitpid and
 * rereading its captured standard error. pid_ is positive while the child has not been reaped and
 * becomes -1 once waitForLog or wait has collected it, so later calls and the destructor leave
 * alone a pid the system may have reused. status_ keeps the result for a wait() that comes after.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tessary::test {

AgentProcess::AgentProcess(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                           unsigned long openFiles) {
    // The child sees only these variables and PATH. The list is complete before pointers into it
    // are taken, since growing it could move the strings.
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    if (const char* path = getenv("PATH")) envStrings.push_back(std::string("PATH=") + path);
    std::vector<char*> envp, argv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = TESSARY_AGENT_BINARY;
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string out = dir_.str("stdout"), err = dir_.str("stderr");
    pid_ = fork();
    if (pid_ == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        rlimit files{};
        if (openFiles != 0 && getrlimit(RLIMIT_NOFILE, &files) == 0) {
            // Only the soft limit changes; the hard one goes back as getrlimit reported it.
            files.rlim_cur = openFiles;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
}

AgentProcess::~AgentProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool AgentProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (stderrText().find(text) != std::string::npos) return true;
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            // The child may have written the text between the last read and its end, so the log is
            // read once more.
            return stderrText().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int AgentProcess::wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void AgentProcess::signal(int sig) {
    // The check matters beyond a dead child: kill with pid -1 would signal every process the user
    // may signal.
    if (pid_ > 0) kill(pid_, sig);
}

}  // namespace tessary::test
