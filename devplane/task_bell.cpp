#include "devplane/task_bell.h"

#include <utility>

#include "platform/log.h"

namespace tessary::devplane {

TaskBell::TaskBell(Version version, Capacity capacity, std::chrono::milliseconds interval)
    : version_(std::move(version)), capacity_(capacity), interval_(interval) {
    std::optional<std::uint64_t> before;  // read before anyone can wait
    if (auto v = version_(); v.ok()) before = *v;
    watcher_ = std::thread([this, before] { watch(before); });
}

TaskBell::~TaskBell() {
    close();
    watcher_.join();
}

TaskBell::Waiter::Waiter(Waiter&& other) noexcept
    : bell_(std::exchange(other.bell_, nullptr)), node_(std::move(other.node_)), seen_(other.seen_) {}

TaskBell::Waiter::~Waiter() {
    if (!bell_) return;
    std::lock_guard lock(bell_->mu_);
    --bell_->waiters_;
    auto it = bell_->waitersByNode_.find(node_);
    if (--it->second == 0) bell_->waitersByNode_.erase(it);
}

bool TaskBell::Waiter::wait(TimePoint deadline) {
    std::unique_lock lock(bell_->mu_);
    bell_->rung_.wait_until(lock, deadline, [&] { return bell_->closed_ || bell_->rings_ != seen_; });
    if (bell_->closed_ || bell_->rings_ == seen_) return false;
    seen_ = bell_->rings_;
    return true;
}

std::optional<TaskBell::Waiter> TaskBell::enter(const std::string& node) {
    std::lock_guard lock(mu_);
    if (closed_ || waiters_ >= capacity_.total) return std::nullopt;
    auto [it, fresh] = waitersByNode_.try_emplace(node, 0);
    if (it->second >= capacity_.perNode) return std::nullopt;
    ++it->second;
    if (waiters_++ == 0) waiting_.notify_one();
    return Waiter(this, node, rings_);
}

void TaskBell::ring() {
    {
        std::lock_guard lock(mu_);
        ++rings_;
    }
    rung_.notify_all();
}

void TaskBell::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    rung_.notify_all();
    waiting_.notify_all();
}

// Each change is seen by the first read after it, compared with a read from before it (the
// first of all happens before anyone can wait). A waiter that tried to lease before the change is
// rung; one that tried after it found the task. The version is read outside the lock: reading
// takes the store's own lock.
void TaskBell::watch(std::optional<std::uint64_t> last) {
    std::unique_lock lock(mu_);
    while (!closed_) {
        if (waiters_ == 0) {
            waiting_.wait(lock, [&] { return closed_ || waiters_ > 0; });
            continue;
        }
        lock.unlock();
        auto version = version_();
        if (!version.ok()) logLine("devplane: watch task queue: " + version.error().message());
        const bool changed = version.ok() && last && *version != *last;
        if (version.ok()) last = *version;
        if (changed) ring();
        lock.lock();
        waiting_.wait_for(lock, interval_, [&] { return closed_; });
    }
}

}  // namespace tessary::devplane
