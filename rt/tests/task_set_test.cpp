/*
 * Exercises task sets, join handles, the blocking pool, clocks, random sources and runtime
 * shutdown through their public calls. The shutdown case builds a Runtime of its own, because it
 * has to destroy it while a coroutine is still suspended; the other asynchronous cases hand one
 * coroutine to the fixture's run(), which spawns helpers and awaits their outcome. Where a task's
 * end can't be joined, a channel or flag tied to its frame reports it.
 */
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/random.hpp"
#include "rt/task_set.hpp"
#include "rt/tests/fixture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvel::rt::testing {
namespace {

using Tasks = RuntimeTest;
using RuntimeBasics = RuntimeTest;

asio::awaitable<int> value_after(int v, std::chrono::milliseconds d) {
    co_await sleep_for(d);
    co_return v;
}

asio::awaitable<int> throws_after(std::chrono::milliseconds d) {
    co_await sleep_for(d);
    throw std::runtime_error("boom");
}

// Ends only by cancellation; its sender's drop tells the test it ended.
asio::awaitable<void> park_forever(Receiver<int> never, Sender<int> alive) {
    // Both parameters are taken by value and live in the coroutine frame, so `alive` is held for
    // as long as the frame exists.
    auto item = co_await never.recv();
    (void)item;
    (void)alive;
}

TEST_F(Tasks, JoinNextGivesResultsInCompletionOrderAndReportsAPanic) {
    // The closure is a temporary that lasts until run() returns, and the coroutine reaches its
    // captures through it, so run() has to block until the coroutine ends.
    run([&]() -> asio::awaitable<void> {
        TaskSet<int> set(co_await asio::this_coro::executor);
        // Delays of 60, 30 and 1 ms make the tasks finish in reverse spawn order: 1, then boom,
        // then 3.
        set.spawn(value_after(3, 60ms));
        set.spawn(throws_after(30ms));
        set.spawn(value_after(1, 1ms));
        EXPECT_EQ(set.len(), 3u);
        auto a = co_await set.join_next();
        auto b = co_await set.join_next();
        auto c = co_await set.join_next();
        auto none = co_await set.join_next();
        // The outer layer tells whether a task was left to join, the inner one whether it
        // succeeded; `b` is set while `*b` is an error.
        CO_ASSERT_TRUE(a && b && c);
        EXPECT_EQ(*a, 1);
        CO_ASSERT_FALSE(*b);
        EXPECT_TRUE(b->error().is_panic());
        EXPECT_EQ(b->error().message(), "task panicked: boom");
        EXPECT_EQ(*c, 3);
        EXPECT_FALSE(none);
        EXPECT_TRUE(set.is_empty());
    }());
}

TEST_F(Tasks, AbortAllReportsCancelledAndDestructionStopsTasks) {
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [never_tx, never_rx] = unbounded_channel<int>();
        auto [alive_tx, alive_rx] = unbounded_channel<int>();
        {
            TaskSet<void> set(ex);
            set.spawn(park_forever(std::move(never_rx), alive_tx));
            // The unfinished join_next() must not use up the task: the call after the abort still
            // has to return its entry.
            auto parked = co_await stays_pending(set.join_next());
            EXPECT_TRUE(parked);
            set.abort_all();
            auto r = co_await set.join_next();
            CO_ASSERT_TRUE(r);
            CO_ASSERT_FALSE(*r);
            EXPECT_TRUE(r->error().cancelled);
            EXPECT_EQ(r->error().message(), "task cancelled");
        }
        {
            auto [tx2, rx2] = unbounded_channel<int>();
            TaskSet<void> set(ex);
            // Moved, not copied as above, so the test keeps no sender itself; with one left,
            // `alive` could not close and the wait below would time out.
            set.spawn(park_forever(std::move(rx2), std::move(alive_tx)));
        }
        // Every holder of `alive` has ended once the channel closes.
        auto end = co_await with_timeout(1s, alive_rx.recv());
        EXPECT_TRUE(end && !*end);
    }());
}

TEST_F(Tasks, JoinHandleJoinsAndAborts) {
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto quick = spawn(ex, value_after(4, 1ms));
        auto slow = spawn(ex, value_after(5, 10s));
        auto q = co_await quick.join();
        EXPECT_EQ(q, 4);
        slow.abort();
        auto s = co_await slow.join();
        CO_ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().cancelled);
        // An abort fails both waits of `a && b` at once, which Asio throws as one multiple_exceptions: still
        // an abort, not a panic.
        auto pair = [](std::chrono::seconds d) -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            co_await (sleep_for(d) && sleep_for(d));
        };
        auto both = spawn(ex, pair(10s));
        // Gives the task time to enter both sleeps, so that the abort meets two pending waits.
        co_await sleep_for(5ms);
        both.abort();
        auto b = co_await both.join();
        CO_ASSERT_FALSE(b);
        EXPECT_TRUE(b.error().cancelled) << b.error().message();
    }());
}

TEST_F(RuntimeBasics, BlockingWorkRunsOffTheWorkersAndPassesResultsAndErrors) {
    run([&]() -> asio::awaitable<void> {
        auto where = [&] { return runtime.in_worker_thread(); };
        auto on_worker = co_await runtime.spawn_blocking(where);
        EXPECT_FALSE(on_worker);
        EXPECT_TRUE(runtime.in_worker_thread());
        auto failing = [] { throw std::logic_error("nope"); };
        bool thrown = false;
        try {
            co_await runtime.spawn_blocking(failing);
        } catch (const std::logic_error&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
    }());
    EXPECT_EQ(runtime.worker_count(), test_workers());
}

TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
    ManualClock clock;
    auto t0 = clock.now();
    auto w0 = clock.system_now();
    EXPECT_EQ(clock.now(), t0);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - t0, 1500ms);
    EXPECT_EQ(clock.system_now() - w0, 1500ms);
    EXPECT_GT(t0 - 10min, Instant{});  // room below the start
}

TEST(RandomSource, SeededIsRepeatableAndRangesHoldTheirBounds) {
    SeededRandom a(42), b(42), c(43);
    // 13 is no multiple of 4 or 8, so a fill that works in whole words also meets a short tail.
    std::array<std::uint8_t, 13> x{}, y{}, z{};
    a.fill(x);
    b.fill(y);
    c.fill(z);
    EXPECT_EQ(x, y);
    EXPECT_NE(x, z);

    std::set<std::int64_t> seen;
    // With five possible values, 2000 draws miss one with negligible probability, and the fixed
    // seed repeats the same draws on each run.
    for (int i = 0; i < 2000; ++i) {
        auto v = a.uniform_int(-2, 2);
        EXPECT_GE(v, -2);
        EXPECT_LE(v, 2);
        seen.insert(v);
        auto r = a.uniform_real();
        EXPECT_GE(r, 0.0);
        EXPECT_LT(r, 1.0);
        EXPECT_LT(a.below(3), 3u);
    }
    EXPECT_EQ(seen.size(), 5u);  // both ends are reached
    // This range holds 2^64 values, a count that wraps to 0 in 64 bits. Any result is in bounds,
    // so the call only has to return.
    auto full = a.uniform_int(INT64_MIN, INT64_MAX);
    (void)full;

    std::array<std::uint8_t, 32> k1{}, k2{};
    system_random().fill(k1);
    system_random().fill(k2);
    EXPECT_NE(k1, k2);
}

}  // namespace
}  // namespace quorvel::rt::testing

namespace quorvel::rt::testing {
namespace {

struct SetOnDestroy {
    std::atomic<bool>* flag;
    ~SetOnDestroy() { flag->store(true); }
};

asio::awaitable<void> parked(Receiver<int>& rx, std::atomic<bool>& destroyed, std::atomic<bool>& parked_flag) {
    SetOnDestroy guard{&destroyed};
    // Set after the guard is built: once the test sees this flag, destroying the frame is bound to
    // set `destroyed`.
    parked_flag.store(true);
    auto item = co_await rx.recv();
    (void)item;
    // Destroying the suspended frame runs the guard's destructor but never reaches this line; only
    // a normal return from recv() does.
    ADD_FAILURE() << "resumed after shutdown";
}

TEST(RuntimeShutdown, DestroysCoroutinesStillWaitingOnAPrimitive) {
    // Declared before the runtime and so destroyed after it, because the coroutine holds
    // references to `rx` and both flags.
    auto [tx, rx] = unbounded_channel<int>();
    std::atomic<bool> destroyed{false};
    std::atomic<bool> started{false};
    {
        Runtime runtime(2, 1);
        spawn(runtime.executor(), parked(rx, destroyed, started));
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(2ms);  // let it park
    }
    EXPECT_TRUE(destroyed.load());
    // The channel outlives the runtime; waking its dead waiter does nothing.
    EXPECT_TRUE(tx.try_send(1));
}

}  // namespace
}  // namespace quorvel::rt::testing
