/*
 * Runs one coroutine through the runtime's main primitives, each awaited in turn, and folds their
 * results into a single sum. A wrong outcome from one step changes the total that the test
 * compares.
 */
#include "rt/async_mutex.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/random.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"
#include "rt/timeout.hpp"
#include "rt/watchable.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorvel::rt {
namespace {
namespace asio = boost::asio;

asio::awaitable<int> smoke(Runtime& runtime) {
    auto [tx, rx] = channel<int>(2);
    co_await tx.send(1);
    auto v = co_await rx.recv();
    // The one value was taken above and tx is still alive, so this receive has nothing to return
    // and can only run into the 5 ms limit.
    auto r = co_await with_timeout(std::chrono::milliseconds(5), rx.recv());
    CancellationToken tok;
    auto c = co_await until_cancelled(tok.child_token(), sleep_for(std::chrono::milliseconds(1)));
    auto seven = [] { return 7; };
    auto b = co_await runtime.spawn_blocking(seven);
    auto [otx, orx] = oneshot<int>();
    (void)std::move(otx).send(3);
    auto o = co_await orx.recv();
    Watchable<int> w(1);
    auto watcher = w.watch();
    w.set(2);
    auto u = co_await watcher.updated();
    AsyncMutex m;
    auto g = co_await m.lock();
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn([]() -> asio::awaitable<int> { co_return 5; }());
    auto j = co_await set.join_next();
    auto h = runtime.spawn([]() -> asio::awaitable<int> { co_return 11; }());
    auto hj = co_await h.join();
    if (!*j) std::printf("task error: %s\n", j->error().message().c_str());
    std::printf("v=%d r=%d c=%d b=%d o=%d u=%d j=%d hj=%d\n", *v, r ? 1 : 0, c ? 1 : 0, b, *o, *u, **j, *hj);
    // The timed-out receive adds 0 and the sleep that was not cancelled adds 1000, so the sum is 1
    // + 0 + 1000 + 7 + 3 + 2 + 5 + 11 = 1029.
    co_return *v + (r ? 100 : 0) + (c ? 1000 : 0) + b + *o + *u + **j + *hj;
}

TEST(Headers, Smoke) {
    Runtime runtime(2, 1);
    EXPECT_EQ(runtime.block_on(smoke(runtime)), 1 + 1000 + 7 + 3 + 2 + 5 + 11);
}

}  // namespace
}  // namespace quorvel::rt
