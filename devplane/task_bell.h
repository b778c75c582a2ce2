// Wakes worker polls that wait for a task (long polls) as soon as one may be free to lease.
//
// A waiting poll takes a Waiter, tries to lease, and waits until the bell rings or its time is
// up, then tries again. The bell rings when the watched version (Store::queueVersion: a task
// queued or given back in this process, or a commit by another process such as the
// add-inference-task command) changes. The version is read every `interval` while at least
// one poll waits, and not at all otherwise.
//
// Thread safety: every method may be called from any thread. The bell must outlive its
// waiters; close() releases them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"

namespace tessary::devplane {

// How often a bell with waiting polls reads the queue version.
inline constexpr std::chrono::milliseconds queueWatchInterval{5};

class TaskBell {
public:
    using Version = std::function<Result<std::uint64_t>()>;
    using TimePoint = std::chrono::steady_clock::time_point;

    // How many polls may wait at once: in all, and of one node, so that one node cannot take
    // every place.
    struct Capacity {
        std::size_t total;
        std::size_t perNode;
    };

    TaskBell(Version version, Capacity capacity, std::chrono::milliseconds interval = queueWatchInterval);
    ~TaskBell();
    TaskBell(const TaskBell&) = delete;
    TaskBell& operator=(const TaskBell&) = delete;

    // One waiting poll. Rings before its first wait count: it tries to lease after it is taken.
    class Waiter {
    public:
        Waiter(Waiter&& other) noexcept;
        Waiter& operator=(Waiter&&) = delete;
        ~Waiter();
        // True when the bell rang since the last wait (or since the waiter was taken); false
        // when the deadline passed or the bell was closed first.
        bool wait(TimePoint deadline);

    private:
        friend class TaskBell;
        Waiter(TaskBell* bell, std::string node, std::uint64_t seen) : bell_(bell), node_(std::move(node)), seen_(seen) {}
        TaskBell* bell_;
        std::string node_;
        std::uint64_t seen_;
    };

    // A place to wait for the node's poll; none when every place, or every place the node may
    // take, is taken, or the bell is closed.
    std::optional<Waiter> enter(const std::string& node);
    // Wakes every waiting poll.
    void ring();
    // Releases every waiter and refuses new ones (the server is stopping).
    void close();

private:
    void watch(std::optional<std::uint64_t> last);

    Version version_;
    const Capacity capacity_;
    const std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::condition_variable rung_;     // waiters wait here
    std::condition_variable waiting_;  // the watcher sleeps here while nobody waits
    std::uint64_t rings_ = 0;
    std::size_t waiters_ = 0;
    std::map<std::string, std::size_t> waitersByNode_;
    bool closed_ = false;
    std::thread watcher_;
};

}  // namespace tessary::devplane
