#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/tests/fixture.hpp"
#include "rt/timeout.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::rt::testing {
namespace {

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(RuntimeSize, DefaultPoolIsSmallAndTheEnvironmentOverridesOnlyWithASaneNumber) {
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t machine = std::clamp<std::size_t>(hardware / 8, 1, 4);
    struct Case {
        std::optional<std::string> env;
        std::size_t expected;
    };
    const Case cases[] = {
        {std::nullopt, machine}, {"1", 1},       {"3", 3},        {"64", 64},       {"0", machine},
        {"65", machine},         {"", machine},  {"2x", machine}, {"-1", machine},  {" 2", machine},
    };
    for (const auto& c : cases) {
        ScopedEnv env("QUORVEL_WORKERS", c.env);
        EXPECT_EQ(default_worker_count(), c.expected) << (c.env ? *c.env : "(unset)");
    }
    ScopedEnv env("QUORVEL_WORKERS", "3");
    Runtime sized;
    EXPECT_EQ(sized.worker_count(), 3u);
    Runtime asked(5, 1);
    EXPECT_EQ(asked.worker_count(), 5u);
}

// One worker: every wait below can only end because the single thread gets back to the loop between handlers, so
// a primitive that blocks its thread, or a wake that is only delivered by a second thread, hangs the test.
TEST(RuntimeSize, OneWorkerStillRunsChainsOfTasksTimersAndBlockingJobs) {
    Runtime runtime(1, 1);
    EXPECT_EQ(runtime.worker_count(), 1u);
    auto body = [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        // A relay of tasks, each waiting for the one before it.
        constexpr int stages = 8;
        std::vector<JoinHandle<void>> relay;
        auto [first_tx, rx] = channel<int>(1);
        for (int i = 0; i < stages; ++i) {
            auto [tx, next_rx] = channel<int>(1);
            auto stage = [](Receiver<int> in, Sender<int> out) -> asio::awaitable<void> {
                while (auto v = co_await in.recv()) {
                    if (!co_await out.send(*v + 1)) co_return;
                }
            };
            relay.push_back(spawn(ex, stage(std::move(rx), std::move(tx))));
            rx = std::move(next_rx);
        }
        // A timer-driven task and a Notify released from the blocking pool, interleaved with the relay.
        Notify released;
        auto waiter = spawn(ex, [](Notify& n) -> asio::awaitable<void> { co_await n.notified(); }(released));
        auto job = [&released] { released.notify_one(); };
        int total = 0;
        for (int round = 0; round < 50; ++round) {
            if (!co_await first_tx.send(round)) co_return -1;
            auto got = co_await with_timeout(std::chrono::seconds(30), rx.recv());
            if (!got || !*got) co_return -2;
            total += **got - round;
            co_await sleep_for(std::chrono::milliseconds(1));
            if (round == 25) co_await runtime.spawn_blocking(job);
        }
        auto woke = co_await with_timeout(std::chrono::seconds(30), waiter.join());
        if (!woke) co_return -3;
        // A wait that nothing releases still ends at its deadline.
        Notify never;
        auto quiet_wait = co_await with_timeout(std::chrono::milliseconds(20), never.notified());
        if (quiet_wait) co_return -4;
        { auto closing = std::move(first_tx); }
        for (auto& stage : relay) (void)co_await stage.join();
        co_return total;
    };
    EXPECT_EQ(runtime.block_on(body()), 50 * 8);
}

}  // namespace
}  // namespace quorvel::rt::testing
