#include "platform/posix/descendants.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/files.h"

namespace tessary {
namespace {

constexpr std::string_view markName = "ZELK_TESSARY_RUN=";
// A sweep repeats while it still finds marked processes (what they forked meanwhile, or what
// has not died yet), this many times at most, this far apart.
constexpr int sweepRounds = 200;
constexpr auto sweepPause = std::chrono::milliseconds(1);
constexpr std::size_t environLimit = std::size_t{16} << 20;

// What /proc/<pid>/stat says of one process.
struct ProcessStat {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = 0;
    std::uint64_t start = 0;  // clock ticks after boot: with the id, names a process for good
};

Result<std::string> readProcFile(pid_t pid, const char* name, std::size_t limit) {
    return readFile("/proc/" + std::to_string(pid) + "/" + name, limit);
}

std::optional<ProcessStat> readStat(pid_t pid) {
    auto text = readProcFile(pid, "stat", 4096);
    if (!text.ok()) return std::nullopt;
    // The command name in parentheses may hold anything; the fields after it are numbers.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    ProcessStat stat{.pid = pid};
    std::string skip;
    fields >> stat.state >> stat.ppid;
    for (int i = 0; i < 17; ++i) fields >> skip;  // process group … interval timer
    fields >> stat.start;
    if (!fields) return std::nullopt;
    return stat;
}

std::vector<ProcessStat> listProcesses() {
    std::vector<ProcessStat> all;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return all;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name = entry->d_name;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size()) continue;
        if (auto stat = readStat(pid)) all.push_back(*stat);
    }
    ::closedir(proc);
    return all;
}

// Whether the environment the process started with holds an entry that begins with prefix.
bool environHas(pid_t pid, std::string_view prefix) {
    auto environ = readProcFile(pid, "environ", environLimit);
    if (!environ.ok()) return false;
    const std::string_view text = *environ;
    if (text.starts_with(prefix)) return true;
    std::string needle(1, '\0');
    needle += prefix;
    return text.find(needle) != std::string_view::npos;
}

bool isLive(const ProcessStat& p) { return p.state != 'Z' && p.state != 'X'; }

// A child leads its own process group: both go.
void killChildAndGroup(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

std::uint64_t startTime(pid_t pid) {
    auto stat = readStat(pid);
    return stat ? stat->start : 0;
}

}  // namespace

Descendants& Descendants::instance() {
    static Descendants* descendants = new Descendants();  // never destroyed: children may end during exit
    return *descendants;
}

Descendants::Descendants() : instance_(std::to_string(::getpid()) + "-" + std::to_string(startTime(::getpid()))) {}

std::string Descendants::newRunMark() {
    std::lock_guard lock(mu_);
    return std::string(markName) + instance_ + "." + std::to_string(++runs_);
}

Result<pid_t> Descendants::start(const std::string& program, const std::function<Result<pid_t>()>& spawn) {
    std::lock_guard lock(mu_);
    if (closed_) return Error("start " + program + ": the node is shutting down");
    auto pid = spawn();
    if (!pid.ok()) return pid;
    children_[*pid] = startTime(*pid);
    recordLedger();
    return pid;
}

void Descendants::forget(pid_t child) {
    std::lock_guard lock(mu_);
    children_.erase(child);
    recordLedger();
}

// Kills every live process, started no earlier than since, whose environment holds an entry
// beginning with prefix, until none is left; reaps what of them was handed to this process.
// Under mu_.
void Descendants::sweep(std::string_view prefix, std::uint64_t since) {
    const pid_t self = ::getpid();
    for (int round = 0; round < sweepRounds; ++round) {
        bool found = false;
        for (const auto& p : listProcesses()) {
            if (p.pid == self || children_.contains(p.pid)) continue;
            if (!isLive(p)) {
                // A leftover handed to this process as its reaper has ended: take its status.
                if (p.ppid == self && !ledgerPath_.empty()) ::waitpid(p.pid, nullptr, WNOHANG);
                continue;
            }
            if (p.start < since || !environHas(p.pid, prefix)) continue;
            ::kill(p.pid, SIGKILL);
            found = true;
        }
        if (!found) return;
        std::this_thread::sleep_for(sweepPause);
    }
}

void Descendants::endRun(pid_t child, const std::string& mark) {
    std::lock_guard lock(mu_);
    ::kill(-child, SIGKILL);
    const auto found = children_.find(child);
    sweep(mark + '\0', found == children_.end() ? 0 : found->second);
}

Status Descendants::supervise(const std::string& ledgerPath) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Error(std::string("become the reaper of descendants: ") + std::strerror(errno));
    std::lock_guard lock(mu_);
    if (auto earlier = readFile(ledgerPath, 1 << 20); earlier.ok()) {
        std::istringstream lines(*earlier);
        std::string kind, id;
        std::uint64_t start = 0;
        while (lines >> kind) {
            if (kind == "instance" && lines >> id) {
                sweep(std::string(markName) + id + ".", 0);
            } else if (kind == "child" && lines >> id >> start) {
                const pid_t pid = std::atoi(id.c_str());
                if (pid > 0 && startTime(pid) == start) killChildAndGroup(pid);
            }
        }
    }
    ledgerPath_ = ledgerPath;
    if (auto s = replaceFileUnsynced(ledgerPath_, ledgerText()); !s.ok()) return s.error().wrap("record child processes");
    return {};
}

void Descendants::endAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [pid, start] : children_) killChildAndGroup(pid);
    sweep(std::string(markName) + instance_ + ".", 0);
}

std::string Descendants::ledgerText() const {
    std::string text = "instance " + instance_ + "\n";
    for (const auto& [pid, start] : children_) text += "child " + std::to_string(pid) + " " + std::to_string(start) + "\n";
    return text;
}

// Best effort: a ledger that cannot be written costs only the cleanup after a SIGKILL.
void Descendants::recordLedger() {
    if (!ledgerPath_.empty()) (void)replaceFileUnsynced(ledgerPath_, ledgerText());
}

}  // namespace tessary
