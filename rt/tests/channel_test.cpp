/*
 * Tests the channel from both ends: order, back-pressure, closing, reserved slots and cancelled
 * waits, and then checks random operations against a simple model. An item goes in through a
 * sender or a permit and out through the single receiver, and the channel ends for the receiver
 * only when no sender or permit can add more and the queue is drained. Where a test needs a task
 * to be parked, it spawns the task and then awaits stays_pending on something else, which also
 * gives the task time to run. Results of joined sends and reserves are nested: the outer layer is
 * the task, the inner one the operation.
 */
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/tests/fixture.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quorvel::rt::testing {
namespace {

using Channel = RuntimeTest;

// Tagged so the receiver can check order for each producer separately, since items of different
// producers may interleave freely.
struct Item {
    int producer;
    int seq;
};

// The sender is taken by value and so lives in the coroutine frame. When the last producer
// finishes, the last sender goes with it and the channel closes.
asio::awaitable<void> produce(Sender<Item> tx, int producer, int count) {
    for (int i = 0; i < count; ++i) {
        auto item = Item{producer, i};
        auto sent = co_await tx.send(std::move(item));
        EXPECT_TRUE(sent.has_value());
    }
}

TEST_F(Channel, QueuedItemsSurviveTheLastSenderAndThenItCloses) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<std::unique_ptr<int>>(4);
        EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
        auto copy = tx;
        EXPECT_TRUE(copy.try_send(std::make_unique<int>(2)));
        {
            auto gone = std::move(tx);
        }
        EXPECT_FALSE(rx.is_closed());  // `copy` still sends
        {
            auto gone = std::move(copy);
        }
        // Closed means that no more items can arrive, not that the queue is empty: two are still
        // there to be received.
        EXPECT_TRUE(rx.is_closed());
        EXPECT_EQ(rx.len(), 2u);
        auto a = co_await rx.recv();
        auto b = co_await rx.recv();
        CO_ASSERT_TRUE(a && b);
        EXPECT_EQ(**a, 1);
        EXPECT_EQ(**b, 2);
        auto end = co_await rx.recv();
        EXPECT_EQ(end, std::nullopt);
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
    }());
}

TEST_F(Channel, WaitingReceiverWakesWhenTheLastSenderGoesOnAnotherThread) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = unbounded_channel<int>();
        // The thread owns the only sender, so both the item and the close have to wake the
        // receiver from outside the pool.
        std::thread dropper([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(tx.try_send(7));
            auto gone = std::move(tx);
        });
        auto first = co_await rx.recv();
        auto second = co_await rx.recv();
        dropper.join();
        EXPECT_EQ(first, 7);
        EXPECT_EQ(second, std::nullopt);
    }());
}

TEST_F(Channel, TrySendNeverWaitsAndHandsTheItemBack) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<std::unique_ptr<int>>(2);
        EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
        EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));
        // Capacity is the number of free slots, so it falls from 2 to 0 as the queue fills.
        EXPECT_EQ(tx.capacity(), 0u);
        auto full = tx.try_send(std::make_unique<int>(3));
        CO_ASSERT_FALSE(full);
        EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
        // The item is move-only, so finding the 3 in the error shows that ownership came back to
        // the caller.
        CO_ASSERT_TRUE(full.error().item);
        EXPECT_EQ(*full.error().item, 3);
        EXPECT_EQ(rx.len(), 2u);

        {
            auto gone = std::move(rx);
        }
        auto closed = tx.try_send(std::make_unique<int>(4));
        CO_ASSERT_FALSE(closed);
        // The queue was full when the receiver went away, and the error must still say Closed,
        // since waiting for room would be pointless.
        EXPECT_EQ(closed.error().kind, TrySendErrorKind::Closed);
        EXPECT_EQ(*closed.error().item, 4);
        EXPECT_TRUE(tx.is_closed());
        co_return;
    }());
}

TEST_F(Channel, SendWaitsForRoomAndIsWokenByRecv) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        // This send is abandoned while it waits for room. The 2 must never turn up later, which is
        // why the last receive in this test expects 3.
        auto pending = co_await stays_pending(tx.send(2));
        EXPECT_TRUE(pending);
        EXPECT_EQ(rx.len(), 1u);  // the timed-out send queued nothing

        auto ex = co_await asio::this_coro::executor;
        auto waiting = spawn(ex, tx.send(3));
        auto first = co_await rx.recv();
        EXPECT_EQ(first, 1);
        auto sent = co_await waiting.join();
        CO_ASSERT_TRUE(sent);
        EXPECT_TRUE(sent->has_value());
        auto second = co_await rx.recv();
        EXPECT_EQ(second, 3);
    }());
}

TEST_F(Channel, DroppingTheReceiverFailsWaitingAndLaterSends) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<std::string>(1);
        EXPECT_TRUE(tx.try_send("queued"));
        auto ex = co_await asio::this_coro::executor;
        auto blocked = spawn(ex, tx.send("blocked"));
        auto closed = spawn(ex, tx.closed());
        // The channel is still open, so this waits out the quiet period, in which the two tasks
        // above can park before the receiver is dropped.
        auto open = co_await stays_pending(tx.closed());
        EXPECT_TRUE(open);
        {
            auto gone = std::move(rx);
        }
        auto result = co_await blocked.join();
        CO_ASSERT_TRUE(result);
        CO_ASSERT_FALSE(result->has_value());
        // A send that was already waiting fails as well and returns its string, so the caller
        // loses nothing.
        EXPECT_EQ(result->error().item, "blocked");
        auto closed_done = co_await closed.join();
        EXPECT_TRUE(closed_done);
        auto late = co_await tx.send("late");
        EXPECT_FALSE(late.has_value());
        auto reserved = co_await tx.reserve();
        EXPECT_FALSE(reserved);
    }());
}

TEST_F(Channel, RecvManyTakesUpToTheLimit) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = unbounded_channel<int>();
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.try_send(i));
        auto a = co_await rx.recv_many(3);
        // Only 3 and 4 are left, and the call returns those two without waiting for a third.
        auto b = co_await rx.recv_many(3);
        EXPECT_EQ(a, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(b, (std::vector<int>{3, 4}));
        EXPECT_TRUE(rx.is_empty());
        auto pending = co_await stays_pending(rx.recv_many(3));
        EXPECT_TRUE(pending);
        {
            auto gone = std::move(tx);
        }
        // An empty batch comes back only at the end of the channel. An open but empty one waits,
        // as shown just above, so loops can use an empty batch as their stop condition.
        auto end = co_await rx.recv_many(3);
        EXPECT_TRUE(end.empty());
    }());
}

TEST_F(Channel, PermitsReserveInOrderAndKeepTheChannelOpen) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        auto permit = co_await tx.reserve();
        CO_ASSERT_TRUE(permit);
        // The permit holds the only slot, so the channel counts as full although nothing is
        // queued.
        EXPECT_EQ(tx.try_send(9).error().kind, TrySendErrorKind::Full);

        // An unused permit frees its slot for the next waiter.
        auto ex = co_await asio::this_coro::executor;
        auto second = spawn(ex, tx.reserve());
        auto waits = co_await stays_pending(tx.closed());
        EXPECT_TRUE(waits);
        EXPECT_FALSE(second.is_finished());
        {
            // Moves the permit out of the result and destroys it unused, which passes the slot on
            // to the reserve that is waiting.
            auto unused = std::move(*permit);
        }
        auto granted = co_await second.join();
        CO_ASSERT_TRUE(granted && granted->has_value());

        // With every sender gone the reserved slot still delivers.
        {
            auto gone = std::move(tx);
        }
        EXPECT_FALSE(rx.is_closed());
        // Sending uses the permit up, hence the call on an rvalue. It was the last thing keeping
        // the channel open, so after the 5 the receiver sees the end.
        EXPECT_TRUE(std::move(**granted).send(5));
        auto five = co_await rx.recv();
        auto end = co_await rx.recv();
        EXPECT_EQ(five, 5);
        EXPECT_EQ(end, std::nullopt);
    }());
}

TEST_F(Channel, ManyProducersOnManyThreadsDeliverEverythingInOrder) {
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    run([&]() -> asio::awaitable<void> {
        // Eight slots for 4 * 2000 = 8000 items, so the producers keep running into a full queue
        // and have to be woken.
        auto [tx, rx] = channel<Item>(8);
        auto ex = co_await asio::this_coro::executor;
        for (int p = 0; p < producers; ++p) spawn(ex, produce(tx, p, per_producer));
        {
            // Only the producers' copies may remain. If this sender stayed alive, the channel
            // would never close and the loop below would wait forever.
            auto gone = std::move(tx);
        }
        std::vector<int> next(producers, 0);
        int total = 0;
        for (;;) {
            auto batch = co_await rx.recv_many(5);
            if (batch.empty()) break;
            for (const auto& item : batch) {
                EXPECT_EQ(item.seq, next[item.producer]) << "producer " << item.producer;
                // Continues from the item received instead of counting up, so one gap is reported
                // once: if 3 was expected and 5 came, the next expected is 6.
                next[item.producer] = item.seq + 1;
                ++total;
            }
        }
        EXPECT_EQ(total, producers * per_producer);
    }());
}

// Each post gives up the thread once, so the number of spins shifts the moment of the cancel
// against the receive. The token is a copy, and cancelling it also cancels the one the caller
// holds.
asio::awaitable<void> cancel_soon(CancellationToken token, int spins) {
    for (int i = 0; i < spins; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    token.cancel();
}

TEST_F(Channel, CancelledReceivesNeverLoseItems) {
    constexpr int count = 600;
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<Item>(4);
        auto ex = co_await asio::this_coro::executor;
        spawn(ex, produce(std::move(tx), 0, count));
        int expected = 0;
        int cancelled = 0;
        for (int round = 0;; ++round) {
            CancellationToken token;
            spawn(ex, cancel_soon(token, round % 3));
            // There are three outcomes: an error when the cancel won, an empty optional when the
            // channel has ended, or an item.
            auto got = co_await until_cancelled(token, rx.recv());
            if (!got) {
                ++cancelled;
                // The expected number stays as it is. If the cancelled receive had already taken
                // item 7, the next one would deliver 8 and the check below would fail.
                continue;
            }
            if (!*got) break;
            EXPECT_EQ((*got)->seq, expected);
            expected = (*got)->seq + 1;
        }
        // Catches items lost at the very end, after which no later item would reveal the gap.
        EXPECT_EQ(expected, count);
        // Not a requirement, but the race must actually have been exercised.
        EXPECT_GT(cancelled, 0);
    }());
}

}  // namespace
}  // namespace quorvel::rt::testing

namespace quorvel::rt::testing {
namespace {

TEST_F(Channel, ReceiverCloseRefusesSendsButKeepsTheQueue) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(2);
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_TRUE(tx.try_send(2));
        auto ex = co_await asio::this_coro::executor;
        auto blocked = spawn(ex, tx.send(3));
        auto waiting = co_await stays_pending(tx.closed());
        EXPECT_TRUE(waiting);
        rx.close();
        auto refused = co_await blocked.join();
        CO_ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->has_value());
        EXPECT_EQ(tx.try_send(4).error().kind, TrySendErrorKind::Closed);
        EXPECT_TRUE(rx.is_closed());
        // Closing from the receiving side keeps what was queued before, while the blocked 3 was
        // refused and never joins it.
        auto all = co_await rx.recv_many(10);
        auto end = co_await rx.recv();
        EXPECT_EQ(all, (std::vector<int>{1, 2}));
        EXPECT_EQ(end, std::nullopt);
    }());
}

}  // namespace
}  // namespace quorvel::rt::testing

#include "rt/random.hpp"

#include <deque>

namespace quorvel::rt::testing {
namespace {

// A naive model of the bounded channel's synchronous operations.
struct ChannelModel {
    std::size_t capacity = 1;
    std::deque<int> items;
    // Permits handed out and not yet used. They take up room just as queued items do.
    std::size_t reserved = 0;
    std::size_t senders = 1;
    bool closed = false;

    // Ignores the number of senders, because the test can only send through one that still exists.
    // Outstanding permits are not bound by this and may send after a close.
    bool accepts() const { return !closed; }
    bool room() const { return items.size() + reserved < capacity; }
    // True when nothing can be added any more, even if items are still queued. With the channel
    // closed and one permit out it is false, because that permit can still deliver.
    bool finished() const { return reserved == 0 && (senders == 0 || closed); }
};

TEST(ChannelModelCheck, SynchronousOperationsMatchANaiveModel) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        // The seed determines the whole sequence of operations, so the one printed with a failure
        // is enough to replay it.
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        SeededRandom random(seed);
        ChannelModel model;
        // Small capacities make the full and the empty state common within 300 steps.
        model.capacity = static_cast<std::size_t>(random.uniform_int(1, 4));
        auto [first, rx] = channel<int>(model.capacity);
        std::vector<Sender<int>> senders;
        senders.push_back(std::move(first));
        std::vector<Permit<int>> permits;
        int next = 0;
        for (int step = 0; step < 300; ++step) {
            switch (random.below(7)) {
                case 0: {  // try_send
                    if (senders.empty()) break;
                    // Each attempt uses up a number, even a refused one, so no value repeats and a
                    // lost or swapped item shows.
                    int v = next++;
                    auto r = senders[random.below(senders.size())].try_send(v);
                    // Closed is tested before room because a channel that is both closed and full
                    // must report Closed.
                    if (!model.accepts()) {
                        ASSERT_FALSE(r);
                        EXPECT_EQ(r.error().kind, TrySendErrorKind::Closed);
                    } else if (!model.room()) {
                        ASSERT_FALSE(r);
                        EXPECT_EQ(r.error().kind, TrySendErrorKind::Full);
                        EXPECT_EQ(r.error().item, v);
                    } else {
                        ASSERT_TRUE(r);
                        model.items.push_back(v);
                    }
                    break;
                }
                case 1: {  // try_recv
                    auto r = rx.try_recv();
                    // Queued items come first: the end is reported only after the queue has been
                    // drained.
                    if (!model.items.empty()) {
                        ASSERT_TRUE(r);
                        EXPECT_EQ(*r, model.items.front());
                        model.items.pop_front();
                    } else {
                        ASSERT_FALSE(r);
                        EXPECT_EQ(r.error(), model.finished() ? TryRecvError::Closed : TryRecvError::Empty);
                    }
                    break;
                }
                case 2: {  // try_reserve
                    if (senders.empty()) break;
                    auto p = senders[random.below(senders.size())].try_reserve();
                    EXPECT_EQ(p.has_value(), model.accepts() && model.room());
                    if (p) {
                        ++model.reserved;
                        permits.push_back(std::move(*p));
                    }
                    break;
                }
                case 3: {  // use or drop a permit
                    if (permits.empty()) break;
                    auto i = random.below(permits.size());
                    auto permit = std::move(permits[i]);
                    permits.erase(permits.begin() + static_cast<std::ptrdiff_t>(i));
                    // The reservation ends whether the permit is used or dropped. Using it moves
                    // the slot from reserved to items, so the sum stays the same; dropping it
                    // frees the slot.
                    --model.reserved;
                    if (random.coin()) {
                        int v = next++;
                        // Must succeed even after a close or with every sender gone, because the
                        // slot was promised when the permit was given out.
                        EXPECT_TRUE(std::move(permit).send(v));
                        model.items.push_back(v);
                    }
                    break;
                }
                case 4:  // clone a sender
                    if (!senders.empty()) {
                        // Pushing an element of the same vector is fine even when it reallocates,
                        // as the standard requires push_back to handle that.
                        senders.push_back(senders[random.below(senders.size())]);
                        ++model.senders;
                    }
                    break;
                case 5:  // drop a sender
                    if (!senders.empty()) {
                        // When the last sender goes, none can be cloned again. The remaining steps
                        // then only use up permits, drain the queue or close.
                        senders.erase(senders.begin() + static_cast<std::ptrdiff_t>(random.below(senders.size())));
                        --model.senders;
                    }
                    break;
                case 6:  // rarely, close the receiving side
                    // One in 20 of one step in seven is about one step in 140, so many steps run
                    // on an open channel before it closes for good.
                    if (random.below(20) == 0) {
                        rx.close();
                        model.closed = true;
                    }
                    break;
            }
            // Compared after every step, so the first operation that departs from the model ends
            // the test right where it happened.
            ASSERT_EQ(rx.len(), model.items.size());
            ASSERT_EQ(rx.is_closed(), model.finished());
            if (!senders.empty()) {
                // A sender sees the close at once, while the receiver's is_closed above also waits
                // for outstanding permits.
                ASSERT_EQ(senders.front().is_closed(), !model.accepts());
                // Cannot wrap below zero: items and permits are only added while there is room, so
                // together they never exceed the capacity. With capacity 4, 2 items and 1 permit,
                // one slot is free.
                auto free = model.accepts() ? model.capacity - model.items.size() - model.reserved : 0;
                if (model.accepts()) {
                    ASSERT_EQ(senders.front().capacity(), free);
                }
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::rt::testing
