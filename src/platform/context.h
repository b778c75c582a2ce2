// Context: cancellation and an optional deadline, passed to every network call and child
// process that may have to stop early. Copies share one state; all members are thread safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"

namespace tessary {

class Context {
public:
    using Clock = std::chrono::steady_clock;
    using CancelFunc = std::function<void()>;

    // Never canceled, no deadline.
    static Context background();
    // A child that ends when cancel is called or when the parent ends.
    static std::pair<Context, CancelFunc> withCancel(const Context& parent);
    // As withCancel, and also ends at the deadline (or the parent's, if earlier).
    static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
    static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

    std::optional<Clock::time_point> deadline() const;
    // "context canceled" or "context deadline exceeded" once the context has ended.
    std::optional<Error> err() const;
    bool done() const { return err().has_value(); }
    // Sleeps for d or until the context ends, whichever comes first; returns false when the
    // context ended.
    bool sleepFor(Clock::duration d) const;

    struct State;

private:
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

Error canceledError();
Error deadlineExceededError();

}  // namespace tessary
