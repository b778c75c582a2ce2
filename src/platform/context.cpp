/*
 * Models contexts as a tree of shared State nodes, with cancellation passed down from parent to
 * child. Deadlines are not passed on later: a child takes the earlier of its own and its parent's
 * when made, and err() compares that with the clock, so no timer runs. Each node's mutex guards
 * its canceled flag and child list.
 */
#include "platform/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tessary {

struct Context::State {
    // Keeps the ancestors alive. Parents hold children weakly, so a dropped middle context would
    // otherwise cut its descendants off from a cancel further up.
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool canceled = false;
    std::vector<std::weak_ptr<State>> children;

    void cancel() {
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lock(mu);
            if (canceled) return;
            canceled = true;
            kids.swap(children);
        }
        cv.notify_all();
        for (auto& weak : kids)
            if (auto child = weak.lock()) child->cancel();
    }
};

Error canceledError() { return Error("context canceled", ErrorKind::Canceled); }
Error deadlineExceededError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

Context Context::background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
    auto state = std::make_shared<State>();
    state->parent = parent.state_;
    state->deadline = parent.state_->deadline ? std::min(*parent.state_->deadline, deadline) : deadline;
    bool parentCanceled;
    {
        // The flag is read and the child added under one lock, so a concurrent cancel is either
        // seen here or finds the child in the list.
        std::lock_guard lock(parent.state_->mu);
        parentCanceled = parent.state_->canceled;
        if (!parentCanceled) {
            // Children that are gone are dropped here, so a long-lived parent that hands out a
            // context every tick does not grow without end.
            auto& children = parent.state_->children;
            std::erase_if(children, [](const std::weak_ptr<State>& child) { return child.expired(); });
            children.push_back(state);
        }
    }
    if (parentCanceled) state->cancel();
    return {Context(state), [state] { state->cancel(); }};
}

std::pair<Context, Context::CancelFunc> Context::withCancel(const Context& parent) {
    auto pair = withDeadline(parent, Clock::time_point::max());
    // Without a parent deadline, withDeadline stored time_point::max(); this puts back nullopt, so
    // deadline() reports none.
    pair.first.state_->deadline = parent.state_->deadline;
    return pair;
}

std::pair<Context, Context::CancelFunc> Context::withTimeout(const Context& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Error> Context::err() const {
    {
        std::lock_guard lock(state_->mu);
        if (state_->canceled) return canceledError();
    }
    if (state_->deadline && Clock::now() >= *state_->deadline) return deadlineExceededError();
    return std::nullopt;
}

bool Context::sleepFor(Clock::duration d) const {
    // The cap of 100 years keeps now + d from overflowing when d is as large as duration::max().
    auto until = Clock::now() + std::min(d, std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 100)));
    if (state_->deadline) until = std::min(until, *state_->deadline);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->canceled; });
    // done() locks the same mutex through err(), so holding it here would deadlock.
    lock.unlock();
    return !done();
}

}  // namespace tessary
