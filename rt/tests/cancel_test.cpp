/*
 * Exercises the ways a wait can be cut short: by cancelling a token, by a deadline, or by aborting
 * the task around it. The token tests build parent and child tokens, cancel one and look at who
 * notices, both by polling and through waiters and callbacks. The later tests wrap channel
 * receives and sleeps in until_cancelled and with_timeout, where an outer error means the wait was
 * stopped and the inner value is what the operation itself returned. The last ones check the
 * periodic and inbox timers against the steady clock, with wide margins so that a loaded machine
 * does not fail them.
 */
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/task_set.hpp"
#include "rt/tests/fixture.hpp"

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace quorvel::rt::testing {
namespace {

using Cancel = RuntimeTest;
using Timeout = RuntimeTest;

TEST_F(Cancel, CancellationFlowsDownTheTreeNeverUp) {
    CancellationToken root;
    auto child = root.child_token();
    auto sibling = root.child_token();
    auto grandchild = child.child_token();
    auto great = grandchild.child_token();

    child.cancel();
    // Holds the token by reference, so the table must not outlive the tokens declared above it.
    struct Case {
        const char* name;
        const CancellationToken& token;
        bool cancelled;
    };
    const std::array cases = {
        Case{"root", root, false},           Case{"child", child, true},
        Case{"sibling", sibling, false},     Case{"grandchild", grandchild, true},
        Case{"great-grandchild", great, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.token.is_cancelled(), c.cancelled);
    }
    EXPECT_TRUE(child.child_token().is_cancelled());  // born cancelled

    // The second cancel starts above a branch that is already cancelled and must still reach the
    // sibling that the first one left alone.
    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
}

TEST_F(Cancel, WaitersAndCallbacksFireOnceAndUnregisteredOnesNot) {
    run([&]() -> asio::awaitable<void> {
        CancellationToken root;
        auto leaf = root.child_token().child_token();  // the middle token is dropped
        std::atomic<int> calls{0};
        std::atomic<int> unregistered_calls{0};
        // The registration lasts as long as the returned handle, so this one has to stay in scope
        // until the cancel. The handle in the block below is destroyed first, and its callback
        // must never run.
        auto kept = leaf.on_cancel([&] { ++calls; });
        {
            auto dropped = leaf.on_cancel([&] { ++unregistered_calls; });
        }
        auto ex = co_await asio::this_coro::executor;
        auto waiter = spawn(ex, leaf.cancelled());
        // Besides showing that nothing is cancelled yet, this wait gives the spawned waiter time
        // to park, so the cancel below has to wake it.
        auto pending = co_await stays_pending(leaf.cancelled());
        EXPECT_TRUE(pending);
        std::thread canceller([&] { root.cancel(); });
        auto woken = co_await waiter.join();
        // Once the thread is joined, root.cancel() has returned, so the callback count read below
        // can no longer change because of it.
        canceller.join();
        EXPECT_TRUE(woken);
        // Cancelling again must not run the callback a second time, so the count stays at 1.
        root.cancel();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(unregistered_calls.load(), 0);
        auto late = leaf.on_cancel([&] { ++calls; });  // runs at once
        EXPECT_EQ(calls.load(), 2);
        co_await leaf.cancelled();
    }());
}

TEST_F(Cancel, DropGuardCancelsUnlessDisarmed) {
    CancellationToken a, b;
    {
        auto guard = a.drop_guard();
        // Moving hands the duty to cancel over to the new guard, which carries it out at the end
        // of this block.
        auto moved = std::move(guard);
    }
    {
        auto guard = b.drop_guard();
        // Disarming gives the token back and leaves the guard nothing to do, so b stays
        // uncancelled when both are destroyed.
        auto token = guard.disarm();
    }
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
}

TEST_F(Cancel, ChildrenComeAndGoWhileAnotherThreadCancels) {
    for (int round = 0; round < 20; ++round) {
        CancellationToken root;
        // Holds the new thread back until just before the cancel, so that making children and
        // cancelling overlap. Twenty rounds give the race different timings.
        std::atomic<bool> go{false};
        std::thread maker([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                auto child = root.child_token();
                auto grandchild = child.child_token();
                // The root is read first on purpose. Once it shows as cancelled, a grandchild made
                // before that read must show it too, so a cancel that became visible at the root
                // before it reached the descendants could fail here.
                if (root.is_cancelled()) {
                    EXPECT_TRUE(grandchild.is_cancelled());
                }
            }
        });
        go.store(true);
        root.cancel();
        maker.join();
        EXPECT_TRUE(root.child_token().child_token().is_cancelled());
    }
}

TEST_F(Cancel, UntilCancelledReturnsTheValueOrCancelled) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = unbounded_channel<int>();
        CancellationToken token;
        EXPECT_TRUE(tx.try_send(1));
        auto ready = co_await until_cancelled(token, rx.recv());
        CO_ASSERT_TRUE(ready);
        EXPECT_EQ(*ready, 1);

        // The delay lets the receive find the queue empty and wait before the cancel arrives. The
        // thread uses the token by reference and is joined before the token goes out of scope.
        std::thread canceller([&] {
            std::this_thread::sleep_for(2ms);
            token.cancel();
        });
        auto stopped = co_await until_cancelled(token, rx.recv());
        canceller.join();
        CO_ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().message(), "cancelled");

        // The stopped receive took nothing; an already cancelled token stops at once.
        EXPECT_TRUE(tx.try_send(2));
        // Both sides are ready here, with a 2 in the queue and the token cancelled. The cancel
        // must win without consuming the item, which the try_recv below then finds.
        auto again = co_await until_cancelled(token, rx.recv());
        EXPECT_FALSE(again);
        auto kept = rx.try_recv();
        EXPECT_EQ(kept, 2);
    }());
}

asio::awaitable<int> fails() {
    // Suspends first, so the exception comes out of a resumed coroutine and has to travel through
    // the timeout to the caller.
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
}

TEST_F(Timeout, ValueInTimeElapsedOtherwiseAndErrorsPassThrough) {
    run([&]() -> asio::awaitable<void> {
        auto fast = co_await with_timeout(1s, sleep_for(1ms));
        EXPECT_TRUE(fast);
        auto slow = co_await with_timeout(2ms, sleep_for(10s));
        CO_ASSERT_FALSE(slow);
        EXPECT_EQ(slow.error().message(), "deadline has elapsed");
        bool thrown = false;
        try {
            co_await with_timeout(1s, fails());
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "boom";
        }
        EXPECT_TRUE(thrown);
    }());
}

// Takes the receiver by reference, so the caller must keep it alive until this task has ended, as
// the test below does by joining it.
asio::awaitable<void> wait_with_inner_timeout(Receiver<int>& rx) {
    auto r = co_await with_timeout(10s, rx.recv());
    (void)r;
}

TEST_F(Timeout, CancellingTheCallerStopsTheInnerWait) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = unbounded_channel<int>();
        auto ex = co_await asio::this_coro::executor;
        auto task = spawn(ex, wait_with_inner_timeout(rx));
        // Gives the task time to get into its inner wait, so the abort has to pass through
        // with_timeout to stop it.
        co_await sleep_for(2ms);
        auto started = std::chrono::steady_clock::now();
        task.abort();
        auto result = co_await task.join();
        // The inner timeout is 10 s, so an abort that did not reach the receive would keep the
        // join waiting far beyond this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        CO_ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().cancelled);
    }());
}

TEST_F(Timeout, IntervalTicksAtOnceThenEveryPeriod) {
    run([&]() -> asio::awaitable<void> {
        Interval interval(co_await asio::this_coro::executor, 50ms);
        auto start = std::chrono::steady_clock::now();
        auto first = co_await interval.tick();
        // The bound is below the 50 ms period, so a first tick that waited a whole period would
        // fail.
        EXPECT_LT(first - start, 40ms);
        auto second = co_await interval.tick();
        EXPECT_GE(second - first, 50ms);
    }());
}

}  // namespace
}  // namespace quorvel::rt::testing

#include "rt/inbox_timer.hpp"

namespace quorvel::rt::testing {
namespace {

using InboxTimerTest = RuntimeTest;

TEST_F(InboxTimerTest, ReArmReplacesTheDeadlineAndAFullInboxDelaysButKeepsTheTick) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        auto ex = co_await asio::this_coro::executor;
        int ticks = 0;
        // The message is the number of times this was called, so the test can tell which arms
        // fired: the two arms below yield only 1, the disarmed one yields nothing, and the last
        // one yields 2.
        InboxTimer<int> timer(ex, tx, [&ticks] { return ++ticks; });
        auto now = std::chrono::steady_clock::now();
        timer.arm(now + 10s);
        timer.arm(now + 2ms);  // replaces the far deadline
        // The result has two layers: the outer one fails on a timeout, the inner one is empty when
        // the channel has closed. Had the 10 s deadline been kept, the outer one would fail after
        // 1 s.
        auto first = co_await with_timeout(1s, rx.recv());
        EXPECT_TRUE(first && *first == std::optional<int>(1));

        // Far enough ahead that the disarm always comes first, even on a loaded machine.
        timer.arm(std::chrono::steady_clock::now() + 200ms);
        timer.disarm();
        auto none = co_await stays_pending(rx.recv());
        EXPECT_TRUE(none);

        EXPECT_TRUE(tx.try_send(100));  // inbox full when the next tick fires
        timer.arm(std::chrono::steady_clock::now());
        // Lets the tick come due while 100 still holds the only slot. It then has to wait for the
        // receive below instead of being dropped.
        co_await sleep_for(5ms);
        auto filler = co_await rx.recv();
        auto tick = co_await with_timeout(1s, rx.recv());
        EXPECT_EQ(filler, 100);
        EXPECT_TRUE(tick && *tick == std::optional<int>(2));

        // The timer does not keep the inbox open.
        {
            auto gone = std::move(tx);
        }
        auto end = co_await with_timeout(1s, rx.recv());
        EXPECT_TRUE(end && *end == std::nullopt);
    }());
}

}  // namespace
}  // namespace quorvel::rt::testing
