#include "rt/runtime.hpp"

#include <algorithm>

namespace quorvel::rt {

namespace {
thread_local const Runtime* current_worker = nullptr;
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : context_(static_cast<int>(worker_threads == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                                    : worker_threads)),
      work_(boost::asio::make_work_guard(context_)),
      blocking_(blocking_threads == 0 ? 4 : blocking_threads) {
    if (worker_threads == 0) worker_threads = std::max(1u, std::thread::hardware_concurrency());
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
