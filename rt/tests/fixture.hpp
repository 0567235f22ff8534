// A multi-threaded runtime for the rt tests, and small coroutine helpers.
#pragma once

#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>

// ASSERT_* for coroutine bodies returning awaitable<void> (gtest's use `return`).
#define CO_ASSERT_TRUE(cond)                                  \
    do {                                                      \
        if (!(cond)) {                                        \
            ADD_FAILURE() << "Expected true: " << #cond;      \
            co_return;                                        \
        }                                                     \
    } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace quorvel::rt::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Long enough that a missing wake shows, short enough to keep the suite fast.
inline constexpr auto quiet = 20ms;

// The pool the rt tests run on: 4 workers, or QUORVEL_RT_TEST_WORKERS (the suite runs once more on one worker, the
// smallest pool a runtime is given, where a primitive that needs a second thread to make progress hangs).
inline std::size_t test_workers() {
    const char* env = std::getenv("QUORVEL_RT_TEST_WORKERS");
    return env && *env ? std::strtoul(env, nullptr, 10) : 4;
}

class RuntimeTest : public ::testing::Test {
protected:
    Runtime runtime{test_workers(), 2};

    template <class T>
    T run(asio::awaitable<T> body) {
        return runtime.block_on(std::move(body));
    }
};

// True when `op` does not complete within `quiet`.
template <class T>
asio::awaitable<bool> stays_pending(asio::awaitable<T> op) {
    auto r = co_await with_timeout(quiet, std::move(op));
    co_return !r.has_value();
}

// True when `op` completes within a bound that only a hang exceeds.
template <class T>
asio::awaitable<bool> completes(asio::awaitable<T> op) {
    auto r = co_await with_timeout(std::chrono::seconds(5), std::move(op));
    co_return r.has_value();
}

}  // namespace quorvel::rt::testing
