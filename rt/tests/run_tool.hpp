// The main of a test tool: its coroutine on an io_context of its own, run by two threads (so that a handler that
// blocks for a moment does not stop the tool), and the coroutine's result as the exit code.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace quorvel::testing {

// `make` gives the tool's `asio::awaitable<int>`; it is called once, before the threads start.
template <class Make>
int run_tool(Make make) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, make(), boost::asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    const int rc = fut.get();
    io.stop();
    for (auto& t : threads) t.join();
    return rc;
}

}  // namespace quorvel::testing
