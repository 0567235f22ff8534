/*
 * Tests how waiting coroutines are woken by Watchable, Notify, oneshot and AsyncMutex, including
 * wakes from other threads and waits that must not end. Each test runs a coroutine on the
 * fixture's runtime and starts helper tasks that take the primitives by reference, so those tasks
 * are joined before the primitives go away. Negative checks use stays_pending, which expects the
 * operation not to finish. Short sleeps give tasks time to park.
 */
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/task_set.hpp"
#include "rt/tests/fixture.hpp"
#include "rt/watchable.hpp"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace quorvel::rt::testing {
namespace {

using Watch = RuntimeTest;
using NotifyTest = RuntimeTest;
using Oneshot = RuntimeTest;
using Mutex = RuntimeTest;

// Reports every value it is woken with, and waits for the go-ahead to look again.
asio::awaitable<void> record_updates(Watcher<int> watcher, Sender<int> seen) {
    for (;;) {
        auto v = co_await watcher.updated();
        // An empty result means the source is gone; a failed send below means the test dropped its
        // receiver. Either one ends the task.
        if (!v) break;
        auto sent = co_await seen.send(*v);
        if (!sent) break;
    }
}

TEST_F(Watch, EachChangeWakesTheWaiterExactlyOnce) {
    run([&]() -> asio::awaitable<void> {
        Watchable<int> source(0);
        auto [tx, rx] = channel<int>(16);
        auto ex = co_await asio::this_coro::executor;
        auto watcher = spawn(ex, record_updates(source.watch(), std::move(tx)));
        // Each value is received before the next is set. Without this handshake two changes could
        // merge into one wake and a number would be missing.
        for (int i = 1; i <= 50; ++i) {
            EXPECT_TRUE(source.set(i));
            auto got = co_await rx.recv();
            EXPECT_EQ(got, i);
        }
        // The version starts at 0 and rises by one for each set that changes the value.
        EXPECT_EQ(source.version(), 50u);
        // No stray second wake for the last change.
        auto extra = co_await stays_pending(rx.recv());
        EXPECT_TRUE(extra);
        {
            // Destroying the source makes the pending updated() fail, which ends record_updates
            // and lets the join return.
            auto gone = std::move(source);
        }
        auto done = co_await watcher.join();
        EXPECT_TRUE(done);
    }());
}

TEST_F(Watch, EqualValueChangesNothingAndWakesNobody) {
    run([&]() -> asio::awaitable<void> {
        Watchable<std::string> source("a");
        auto w = source.watch();
        EXPECT_FALSE(source.set("a"));
        // The version stays at 0, the one w has already seen, so its wait has nothing to report.
        EXPECT_EQ(source.version(), 0u);
        auto pending = co_await stays_pending(w.updated());
        EXPECT_TRUE(pending);
    }());
}

TEST_F(Watch, ChangesCoalesceAndEveryWatcherSeesTheLatest) {
    run([&]() -> asio::awaitable<void> {
        Watchable<int> source(0);
        auto a = source.watch();
        auto b = source.watch();
        source.set(1);
        source.set(2);
        // Both watchers were made at version 0 and the source is now at 2, so each gets a single
        // wake with the newest value and never sees 1.
        auto va = co_await a.updated();
        auto vb = co_await b.updated();
        EXPECT_EQ(va, 2);
        EXPECT_EQ(vb, 2);
        EXPECT_EQ(a.seen_version(), 2u);
        auto pending = co_await stays_pending(a.updated());
        EXPECT_TRUE(pending);
    }());
}

TEST_F(Watch, DroppingTheSourceDisconnectsAfterTheLastChange) {
    run([&]() -> asio::awaitable<void> {
        // Held by pointer so that another thread can destroy it at a chosen moment.
        auto source = std::make_unique<Watchable<int>>(0);
        auto early = source->watch();
        auto waiting = source->watch();
        source->set(5);
        auto ex = co_await asio::this_coro::executor;
        // Marks 5 as seen, so this watcher can be woken only by the disconnect. The watcher early
        // is left unmarked and still has the change to deliver.
        auto seen = waiting.get_and_mark_seen();
        EXPECT_EQ(seen, 5);
        auto waiter = spawn(ex, waiting.updated());
        std::thread dropper([&] { source.reset(); });
        auto woken = co_await waiter.join();
        // Joined before the checks that may leave the coroutine, because destroying a joinable
        // std::thread terminates the program.
        dropper.join();
        CO_ASSERT_TRUE(woken);
        // The outer result tells whether the task finished, the inner one is what updated()
        // returned.
        CO_ASSERT_FALSE(woken->has_value());
        EXPECT_EQ(woken->error().message(), "disconnected");

        // A change made before the drop is still delivered first.
        auto last = co_await early.updated();
        auto after = co_await early.updated();
        EXPECT_EQ(last, 5);
        EXPECT_FALSE(after.has_value());
        EXPECT_FALSE(early.is_connected());
        // The last value stays readable after the source is gone.
        EXPECT_EQ(early.get(), 5);
    }());
}

asio::awaitable<void> wait_and_count(Notify& notify, std::atomic<int>& woken) {
    co_await notify.notified();
    ++woken;
}

// Takes its ticket before saying it is ready, so a broadcast after `ready`
// reaches it whether or not it has parked yet.
asio::awaitable<void> listen_and_count(Notify& notify, std::atomic<int>& ready, std::atomic<int>& woken) {
    // A ticket marks the point from which broadcasts count, so no wake is lost between here and
    // the wait below.
    auto ticket = notify.listen();
    ++ready;
    co_await notify.wait(ticket);
    ++woken;
}

TEST_F(NotifyTest, NotifyOneWithoutWaitersStoresOnePermitOnly) {
    run([&]() -> asio::awaitable<void> {
        Notify notify;
        notify.notify_one();
        // Permits do not add up: three calls with nobody waiting leave one, which the first wait
        // takes and the second finds missing.
        notify.notify_one();
        notify.notify_one();
        auto first = co_await completes(notify.notified());
        auto second = co_await stays_pending(notify.notified());
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
    }());
}

TEST_F(NotifyTest, NotifyWaitersWakesAllCurrentWaitersAndStoresNothing) {
    run([&]() -> asio::awaitable<void> {
        Notify notify;
        std::atomic<int> woken{0};
        auto ex = co_await asio::this_coro::executor;
        std::atomic<int> ready{0};
        TaskSet<void> waiters(ex);
        for (int i = 0; i < 3; ++i) waiters.spawn(listen_and_count(notify, ready, woken));
        while (ready.load() < 3) co_await sleep_for(1ms);
        co_await sleep_for(2ms);  // usually parked by now; either way the tickets hold
        notify.notify_waiters();
        while (auto done = co_await waiters.join_next()) EXPECT_TRUE(*done);
        EXPECT_EQ(woken.load(), 3);
        // A waiter that arrives after the broadcast gets nothing from it, unlike after notify_one.
        auto later = co_await stays_pending(notify.notified());
        EXPECT_TRUE(later);
    }());
}

TEST_F(NotifyTest, NotifyOneWakesOneOfTwoAndATicketCatchesAnEarlierBroadcast) {
    run([&]() -> asio::awaitable<void> {
        Notify notify;
        std::atomic<int> woken{0};
        auto ex = co_await asio::this_coro::executor;
        TaskSet<void> waiters(ex);
        waiters.spawn(wait_and_count(notify, woken));
        waiters.spawn(wait_and_count(notify, woken));
        // Gives both tasks time to park. If neither has, the stored permit still releases just one
        // of them.
        co_await sleep_for(5ms);
        notify.notify_one();
        auto first = co_await waiters.join_next();
        EXPECT_TRUE(first);
        // Leaves time for a wrong second wake to show before the count is read.
        co_await sleep_for(quiet);
        EXPECT_EQ(woken.load(), 1);
        notify.notify_one();
        auto second = co_await waiters.join_next();
        EXPECT_TRUE(second);

        // The order matters: the ticket is taken first, the broadcast follows, and the wait that
        // starts last must still complete.
        auto ticket = notify.listen();
        notify.notify_waiters();
        auto caught = co_await completes(notify.wait(ticket));
        EXPECT_TRUE(caught);
    }());
}

TEST_F(Oneshot, DeliversAcrossThreadsAndReportsADroppedSender) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = oneshot<std::string>();
        // Sending uses up the sender, so the thread owns it and its lambda must be mutable.
        std::thread replier([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(2ms);
            EXPECT_TRUE(std::move(tx).send("answer"));
        });
        auto got = co_await rx.recv();
        replier.join();
        EXPECT_EQ(got, "answer");

        auto [tx2, rx2] = oneshot<int>();
        std::thread dropper([tx2 = std::move(tx2)]() mutable { auto gone = std::move(tx2); });
        auto dropped = co_await rx2.recv();
        dropper.join();
        CO_ASSERT_FALSE(dropped);
        EXPECT_EQ(dropped.error().message(), "sender dropped");

        auto [tx3, rx3] = oneshot<int>();
        auto ex = co_await asio::this_coro::executor;
        // The task refers to tx3, so it is joined before tx3 is moved from below.
        auto closed = spawn(ex, tx3.closed());
        {
            auto gone = std::move(rx3);
        }
        auto closed_done = co_await closed.join();
        EXPECT_TRUE(closed_done);
        EXPECT_TRUE(tx3.is_closed());
        // A send without a receiver hands the value back as the error, so the caller does not lose
        // it.
        auto back = std::move(tx3).send(4);
        CO_ASSERT_FALSE(back);
        EXPECT_EQ(back.error(), 4);
    }());
}

asio::awaitable<void> take_turn(AsyncMutex& mutex, int id, std::vector<int>& order) {
    // The guard lives until the coroutine ends, and its destructor passes the lock to the next in
    // the queue.
    auto guard = co_await mutex.lock();
    order.push_back(id);  // guarded by `mutex`
}

TEST_F(Mutex, WaitersGetTheLockInArrivalOrder) {
    run([&]() -> asio::awaitable<void> {
        AsyncMutex mutex;
        std::vector<int> order;
        // Held so that the ten tasks have to queue instead of taking a free lock one by one as
        // they start.
        auto held = co_await mutex.lock();
        // One strand starts the waiters in order; each queues before the next starts.
        auto ex = co_await asio::this_coro::executor;
        auto strand = asio::make_strand(ex);
        std::vector<JoinHandle<void>> waiters;
        for (int i = 0; i < 10; ++i) waiters.push_back(spawn(strand, take_turn(mutex, i, order)));
        co_await sleep_for(5ms);
        EXPECT_FALSE(mutex.try_lock());
        // Releases the first waiter; the others follow as each guard is destroyed.
        held.unlock();
        for (auto& w : waiters) {
            auto r = co_await w.join();
            EXPECT_TRUE(r);
        }
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_TRUE(mutex.try_lock());
    }());
}

asio::awaitable<void> hammer(AsyncMutex& mutex, std::atomic<int>& inside, int& counter, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        // fetch_add returns the old value, so anything but 0 means another task is inside the
        // lock.
        EXPECT_EQ(inside.fetch_add(1), 0);
        int before = counter;
        // Suspends between reading and writing the counter while the lock is held, possibly
        // resuming on another thread. Without exclusion two tasks could both read 10 and both
        // write 11, losing one count.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = before + 1;
        // Must come before the guard is destroyed at the end of the pass, or the next owner could
        // still see 1.
        inside.fetch_sub(1);
    }
}

TEST_F(Mutex, ExcludesAcrossThreadsAndACancelledLockLeavesTheQueue) {
    run([&]() -> asio::awaitable<void> {
        AsyncMutex mutex;
        std::atomic<int> inside{0};
        int counter = 0;
        auto ex = co_await asio::this_coro::executor;
        TaskSet<void> tasks(ex);
        for (int t = 0; t < 4; ++t) tasks.spawn(hammer(mutex, inside, counter, 300));
        while (auto done = co_await tasks.join_next()) EXPECT_TRUE(*done);
        // 4 tasks with 300 rounds each give 1200 when no increment is lost.
        EXPECT_EQ(counter, 1200);

        auto held = co_await mutex.lock();
        auto timed_out = co_await stays_pending(mutex.lock());
        EXPECT_TRUE(timed_out);
        held.unlock();
        // Had the abandoned wait stayed queued, unlock would have passed the lock to it and this
        // try would fail.
        auto again = mutex.try_lock();  // the cancelled waiter must not hold it
        EXPECT_TRUE(again);
    }());
}

}  // namespace
}  // namespace quorvel::rt::testing
