// Runs the built zelk-tessary program as a child process with a given environment, its
// standard output and error captured in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tessary::test {

class AgentProcess {
public:
    // openFiles, when not 0, is the soft open-file limit the program starts with.
    AgentProcess(const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {},
                 unsigned long openFiles = 0);
    // Kills the process if it still runs.
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Waits until standard error holds text; false on timeout or when the process ended first.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the process to end and returns its exit status (-1 when killed or on timeout).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void signal(int sig);
    pid_t pid() const { return pid_; }

    std::string stdoutText() const { return dir_.read("stdout"); }
    std::string stderrText() const { return dir_.read("stderr"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace tessary::test
