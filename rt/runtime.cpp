/*
 * Starts worker threads that all run one io_context, and shuts them down ahead of a separate
 * blocking pool. Each worker records its runtime in a thread-local, which in_worker_thread()
 * compares. The work guard keeps run() from returning while idle, so stop() has to come before
 * join().
 */
#include "rt/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace quorvel::rt {

namespace {
thread_local const Runtime* current_worker = nullptr;

std::size_t sized(std::size_t worker_threads) { return worker_threads == 0 ? default_worker_count() : worker_threads; }
}  // namespace

std::size_t default_worker_count() {
    if (const char* env = std::getenv("QUORVEL_WORKERS")) {
        const std::string_view text(env);
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The whole text must be a number in range: "8x" and "65" both fall through to the
        // hardware rule.
        if (ec == std::errc{} && end == text.data() + text.size() && n >= 1 && n <= 64) return n;
    }
    // hardware_concurrency() may return 0. Sixteen threads give 2 workers, 4 give 0 raised to 1,
    // 64 give 8 cut to 4.
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(hardware / 8, 1, 4);
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : context_(static_cast<int>(sized(worker_threads))),
      work_(boost::asio::make_work_guard(context_)),
      blocking_(blocking_threads == 0 ? 4 : blocking_threads) {
    worker_threads = sized(worker_threads);
    threads_.reserve(worker_threads);
    for (std::size_t i = 0; i < worker_threads; ++i) {
        threads_.emplace_back([this] {
            current_worker = this;
            context_.run();
            current_worker = nullptr;
        });
    }
}

Runtime::~Runtime() {
    stop();
    join();
    blocking_.stop();
    blocking_.join();
}

bool Runtime::in_worker_thread() const { return current_worker == this; }

void Runtime::stop() {
    context_.stop();
}

void Runtime::join() {
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    work_.reset();
}

}  // namespace quorvel::rt
