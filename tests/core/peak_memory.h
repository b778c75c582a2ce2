// Measures how much resident memory a piece of work needs at its peak: the work runs in a
// forked child that does nothing else, whose peak resident set is reset before the work and
// read after it. Linux only (/proc/self/clear_refs and /proc/self/status).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace tessary::test {

// Sanitizers keep freed memory in quarantine and add shadow memory, so a peak measured under
// them says little about a release build; the bench scripts check those peaks instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool peaksAreMeaningful = false;
#else
inline constexpr bool peaksAreMeaningful = true;
#endif

// The value in kB of a "Name:  1234 kB" line of /proc/self/status, in bytes.
inline std::int64_t statusBytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with(name + ":")) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        std::int64_t kB = -1;
        fields >> kB;
        return kB * 1024;
    }
    return -1;
}

// How far the peak resident set of a child running work rose above its resident set just
// before: none when the child could not run or work returned false.
inline std::optional<std::int64_t> peakGrowthOf(const std::function<bool()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current resident set
        const std::int64_t before = statusBytes("VmRSS");
        const bool done = work();
        const std::int64_t growth = statusBytes("VmHWM") - before;
        if (done && ::write(fds[1], &growth, sizeof growth) != sizeof growth) ::_exit(2);
        ::_exit(done ? 0 : 1);  // no destructors, no leak check: the parent's objects are not ours
    }
    ::close(fds[1]);
    std::int64_t growth = 0;
    const bool got = ::read(fds[0], &growth, sizeof growth) == sizeof growth;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return growth;
}

}  // namespace tessary::test
