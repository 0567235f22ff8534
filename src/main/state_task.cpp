/*
 * Runs an endless loop that turns change signals into snapshots handed to the emitter. The delay
 * is passed in as a function, so the loop itself depends on no clock.
 */
#include "src/main/state_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/log_span.hpp"

namespace quorvel {

Sleeper steady_sleeper() {
    return [](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
}

// The parameters are taken by value because the coroutine outlives the call that spawned it.
boost::asio::awaitable<void> state_emitter(std::shared_ptr<App> app, StateEmitter emit, Sleeper sleep) {
    while (true) {
        co_await app->changed.wait();
        // Sleeping before the snapshot is built lets changes made during the delay still go into
        // it.
        co_await sleep(STATE_EVENT_DELAY);
        // A failure to build or deliver is dropped: the next event carries everything.
        try {
            auto payload = ui_state_json(build_ui_state(*app));
            emit(payload);
        } catch (const std::exception&) {
        }
    }
}

void spawn_state_task(const boost::asio::any_io_executor& ex, std::shared_ptr<App> app, StateEmitter emit) {
    boost::asio::co_spawn(rt::carry_spans(ex), state_emitter(std::move(app), std::move(emit), steady_sleeper()),
                          boost::asio::detached);
}

}  // namespace quorvel
