/*
 * Checks what each broadcast receiver sees from its own position in the stream. A receiver gets
 * the values sent after it subscribed, or first a count of those it was too slow for, and an error
 * once nothing more can come. Each side is dropped by moving it into a local of an inner block,
 * which fixes the moment it goes away.
 */
#include "rt/broadcast.hpp"
#include "rt/tests/fixture.hpp"

#include <string>
#include <thread>

namespace quorvel::rt::testing {
namespace {

using Broadcast = RuntimeTest;

TEST_F(Broadcast, EveryReceiverGetsEverythingThenClosed) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, first] = broadcast<std::string>(8);
        auto second = tx.subscribe();
        auto sent = tx.send("a");
        EXPECT_EQ(sent, 2u);
        auto late = tx.subscribe();  // starts after "a"
        tx.send("b");
        {
            auto gone = std::move(tx);
        }
        for (auto* rx : {&first, &second}) {
            auto a = co_await rx->recv();
            auto b = co_await rx->recv();
            auto end = co_await rx->recv();
            EXPECT_EQ(a, "a");
            EXPECT_EQ(b, "b");
            CO_ASSERT_FALSE(end);
            EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(end.error()));
        }
        auto b = co_await late.recv();
        EXPECT_EQ(b, "b");
    }());
}

TEST_F(Broadcast, ASlowReceiverLearnsHowManyItMissed) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = broadcast<int>(3);
        for (int i = 0; i < 5; ++i) tx.send(i);
        // Five sends into capacity 3 leave 2, 3 and 4, so 5 - 3 = 2 values were missed. The lag is
        // reported once, and reading then resumes at the oldest value kept.
        auto lag = co_await rx.recv();
        CO_ASSERT_FALSE(lag);
        auto* lagged = std::get_if<Lagged>(&lag.error());
        CO_ASSERT_TRUE(lagged);
        EXPECT_EQ(lagged->missed, 2u);
        for (int want = 2; want < 5; ++want) {
            auto v = co_await rx.recv();
            EXPECT_EQ(v, want);
        }
        EXPECT_TRUE(std::holds_alternative<BroadcastEmpty>(rx.try_recv().error()));
    }());
}

TEST_F(Broadcast, WaitingReceiverWakesForASendOnAnotherThread) {
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = broadcast<int>(2);
        // The timeout abandons this receive, and the same receiver must still work for the next
        // one.
        auto pending = co_await stays_pending(rx.recv());
        EXPECT_TRUE(pending);
        std::thread sender([tx = tx]() mutable { tx.send(7); });
        auto got = co_await rx.recv();
        sender.join();
        EXPECT_EQ(got, 7);
        {
            auto gone = std::move(rx);
        }
        // With the only receiver gone the send fails, and its error hands the 8 back.
        auto nobody = tx.send(8);
        CO_ASSERT_FALSE(nobody);
        EXPECT_EQ(nobody.error().value, 8);
    }());
}

}  // namespace
}  // namespace quorvel::rt::testing
