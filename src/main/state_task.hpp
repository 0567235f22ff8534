#pragma once
// The task that pushes the state to the page: it waits for a change, sleeps
// 50 ms so a burst becomes one event, builds the snapshot and emits it.
// Wake-ups during the sleep or the emit collapse into one further pass.

#include "src/main/app.hpp"
#include "src/main/snapshot.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace quorvel {

// Our choice: long enough to merge a burst of node changes, short enough to feel instant.
inline constexpr std::chrono::milliseconds STATE_EVENT_DELAY{50};

// Delivers the "state" event to every open web view. A failure is the
// emitter's to swallow.
using StateEmitter = std::function<void(const boost::json::value& payload)>;

// The delay; tests pass a sleeper driven by a manual clock.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// A sleeper on the runtime's steady timer.
Sleeper steady_sleeper();

// The task's body; never returns. Sends nothing before the first wake-up.
boost::asio::awaitable<void> state_emitter(std::shared_ptr<App> app, StateEmitter emit, Sleeper sleep);

// Spawns state_emitter detached on `ex` with the steady sleeper.
void spawn_state_task(const boost::asio::any_io_executor& ex, std::shared_ptr<App> app, StateEmitter emit);

}  // namespace quorvel
