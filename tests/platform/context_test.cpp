/*
 * Checks that cancels and deadlines end a context, wake its sleepers and pass from parent to
 * child. Sleepers ask for an hour while the end comes within milliseconds, so a lost wake-up shows
 * as a hang.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessary {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakesSleepers) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withTimeout(parent, 1h);
    EXPECT_FALSE(child.err());
    // The init-capture gives the thread its own copy of the cancel function.
    std::thread canceler([cancel = cancelParent] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    EXPECT_FALSE(child.sleepFor(1h));  // woken by the parent's cancel, not the hour
    canceler.join();
    ASSERT_TRUE(child.err());
    EXPECT_EQ(child.err()->message(), "context canceled");
    EXPECT_TRUE(child.err()->is(ErrorKind::Canceled));
    auto [late, cancelLate] = Context::withCancel(parent);  // a child of an ended context ends at once
    EXPECT_TRUE(late.done());
    cancelChild();
    cancelLate();
}

TEST(Context, DeadlineEndsContextAndIsInherited) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 10ms);
    EXPECT_FALSE(ctx.sleepFor(1h));
    ASSERT_TRUE(ctx.err());
    EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
    auto [child, cancelChild] = Context::withTimeout(ctx, 1h);
    // The child asks for an hour, but the parent's earlier deadline, already past, stays in force.
    EXPECT_EQ(child.deadline(), ctx.deadline());
    EXPECT_TRUE(child.err()->is(ErrorKind::DeadlineExceeded));
    EXPECT_TRUE(Context::background().sleepFor(1ms));
    cancel();
    cancelChild();
}

}  // namespace
}  // namespace tessary
