// The real tessary-devplane program, started with arguments, for tests that talk to it over HTTP.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tessary::devplane {

using tessary::test::TempDir;

// tessary-devplane with the given arguments, its standard error kept in a file of dir.
class DevplaneProcess {
public:
    DevplaneProcess(const TempDir& dir, std::vector<std::string> args, const std::string& logName = "devplane.log")
        : log_(dir.str(logName)) {
        args.insert(args.begin(), TESSARY_DEVPLANE_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~DevplaneProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The port named by the "listening on" line, or 0 when none came in time.
    int port() const {
        const std::string marker = "listening on http://127.0.0.1:";
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
            std::string text = log();
            if (auto at = text.find(marker); at != std::string::npos) return std::atoi(text.c_str() + at + marker.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    // Exit status after sig, or -1.
    int stop(int sig) {
        kill(pid_, sig);
        int status = 0;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < until;) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace tessary::devplane
