// The node's watch over its child processes and everything they start (Linux, through /proc).
// Used only by the process layer.
//
// Every child carries a mark in its environment, one per run, which its descendants inherit
// whether or not they leave its process group or session. When a run ends, every process still
// carrying its mark is killed; at shutdown, every process carrying any mark of this instance;
// at the start of a supervised instance, every process carrying a mark of the instance a
// SIGKILL ended before it could end its own. Thread safety: every member may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessary {

class Descendants {
public:
    static Descendants& instance();

    // The environment entry ("NAME=value") that marks the processes of one new run.
    std::string newRunMark();
    // Runs spawn, which starts one child and returns its id, so that no sweep can take the child
    // for a leftover before it is registered; then registers it. Refused once endAll has run.
    Result<pid_t> start(const std::string& program, const std::function<Result<pid_t>()>& spawn);
    // After the child of a run has ended (not yet reaped): ends its process group and every
    // process that still carries the run's mark, and reaps leftovers handed to this process.
    void endRun(pid_t child, const std::string& mark);
    // After the child has been reaped.
    void forget(pid_t child);

    // Makes this process the reaper of its orphaned descendants, ends what the instance recorded
    // in the ledger left behind, and records this instance and its children there from now on.
    Status supervise(const std::string& ledgerPath);
    // Ends every child and every marked descendant, and refuses new children from now on.
    void endAll();

private:
    Descendants();
    void sweep(std::string_view prefix, std::uint64_t since);  // under mu_
    std::string ledgerText() const;  // under mu_
    void recordLedger();             // under mu_

    std::mutex mu_;
    std::string instance_;  // this process's id and start time, unique across reboots of ids
    std::uint64_t runs_ = 0;
    std::map<pid_t, std::uint64_t> children_;  // the live children and their start times
    std::string ledgerPath_;                   // empty while not supervising
    bool closed_ = false;
};

}  // namespace tessary
