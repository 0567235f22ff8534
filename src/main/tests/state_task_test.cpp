/*
 * Drives state_emitter on an io_context with a manual clock, so its pauses take no real time. A
 * notify on the App's changed member wakes the task, which asks for a 50 ms sleep, then builds the
 * state and passes it to a callback that records the virtual time and the user name. A step in
 * time needs two actions in order: advancing the clock opens the gates of sleeps that are due, and
 * polling lets the task run on.
 */
#include "src/main/state_task.hpp"
#include "src/main/tests/fakes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;

// Virtual time: sleeps end only when the test advances the clock past them.
class ManualClock {
public:
    // The returned function holds a pointer to this clock, so the clock must outlive the tasks
    // that sleep on it. The end is counted from the time of the call: 50 ms requested at 50 ends
    // at 100.
    Sleeper sleeper() {
        return [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            auto gate = std::make_shared<ChangeNotifier>();
            sleeps_.push_back({now_ + d, gate});
            requested_.push_back(d);
            co_await gate->wait();
        };
    }
    void advance_to(std::chrono::milliseconds t) {
        now_ = t;
        std::erase_if(sleeps_, [&](const Sleep& s) {
            // A sleep ends exactly at its time: one due at 50 stays closed at 49 and opens at 50.
            if (s.until > now_) return false;
            s.gate->notify();
            return true;
        });
    }
    std::chrono::milliseconds now() const { return now_; }
    // Keeps finished sleeps too, so a test can check the lengths afterwards.
    const std::vector<std::chrono::milliseconds>& requested() const { return requested_; }

private:
    struct Sleep {
        std::chrono::milliseconds until;
        std::shared_ptr<ChangeNotifier> gate;
    };
    std::chrono::milliseconds now_{0};
    std::vector<Sleep> sleeps_;
    std::vector<std::chrono::milliseconds> requested_;
};

struct StateTask : ::testing::Test {
    boost::asio::io_context io;  // declared first: outlives the suspended task
    ManualClock clock;
    Fixture f;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> events;  // time, user name
    std::function<void()> on_emit;

    void start() {
        boost::asio::co_spawn(io,
                              state_emitter(f.app,
                                            [this](const boost::json::value& v) {
                                                events.emplace_back(clock.now(),
                                                                    std::string(v.as_object().at("name").as_string()));
                                                // Runs after the event is stored, so a callback that
                                                // throws still leaves its event in the list.
                                                if (on_emit) on_emit();
                                            },
                                            clock.sleeper()),
                              boost::asio::detached);
        // poll() returns once nothing is ready and leaves the task suspended, where run() would go
        // on waiting for it.
        io.poll();
    }
    void at(std::chrono::milliseconds t) {
        // The clock moves first, so events sent during the poll carry the new time.
        clock.advance_to(t);
        io.poll();
    }
};

TEST_F(StateTask, SendsNothingWithoutAWakeUp) {
    start();
    at(5000ms);
    EXPECT_TRUE(events.empty());
}

TEST_F(StateTask, BurstBecomesOneEventAfterFiftyMilliseconds) {
    start();
    for (int i = 0; i < 10; ++i) f.app->changed.notify();
    // Lets the task take the wake-up and request its sleep at time 0. Without this poll the sleep
    // would begin at 49 and end at 99.
    io.poll();
    at(49ms);
    EXPECT_TRUE(events.empty());
    at(50ms);
    ASSERT_EQ(events.size(), 1u);
    // The wake-ups after the first may land before the task resumed: at most
    // one further pass, 50 ms later, and nothing after it.
    at(100ms);
    at(1000ms);
    ASSERT_LE(events.size(), 2u);
    if (events.size() == 2) {
        EXPECT_EQ(events[1].first, 100ms);
    }
    for (auto d : clock.requested()) EXPECT_EQ(d, 50ms);
}

TEST_F(StateTask, WakeUpsDuringTheSleepCollapseIntoOneFurtherPass) {
    start();
    f.app->changed.notify();
    io.poll();
    at(10ms);
    // The running sleep is not extended: the first event still comes at 50, and these five calls
    // together cause one more pass that ends at 100.
    for (int i = 0; i < 5; ++i) f.app->changed.notify();
    f.app->config.name = "changed during the sleep";
    at(50ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, "changed during the sleep");  // built after the sleep
    at(99ms);
    EXPECT_EQ(events.size(), 1u);
    at(100ms);
    EXPECT_EQ(events.size(), 2u);
    at(500ms);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(StateTask, WakeUpWhileSendingGivesExactlyOneMoreEvent) {
    int emits = 0;
    on_emit = [&] {
        // Notifies on the first event alone; doing so on each one would keep the task sending
        // without end.
        if (++emits == 1) f.app->changed.notify();
    };
    start();
    f.app->changed.notify();
    io.poll();
    at(50ms);
    at(100ms);
    // Well past another 50 ms, so a third event would have shown up by now.
    at(400ms);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, 100ms);
}

TEST_F(StateTask, FailedDeliveryDoesNotStopLaterEvents) {
    // Throws on both deliveries, so the count of 2 shows that the task survived the first failure
    // and reached the callback again.
    on_emit = [] { throw std::runtime_error("web view gone"); };
    start();
    f.app->changed.notify();
    io.poll();
    at(50ms);
    f.app->changed.notify();
    io.poll();
    at(100ms);
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(StateTask, AWakeUpStoredBeforeTheTaskStartsIsNotLost) {
    // No poll is needed here because start() polls: the task finds the stored wake-up at time 0
    // and its sleep ends at 50.
    f.app->changed.notify();
    start();
    at(50ms);
    EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace quorvel
