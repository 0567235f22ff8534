// The waiting machinery under every rt primitive.
//
// A primitive keeps its state behind a shared_ptr, guarded by one std::mutex.
// A coroutine that must wait parks a node in one of the state's WaitQueues;
// whoever changes the state pops nodes under the lock and completes them after
// releasing it. Completion always goes through the waiting handler's own
// executor (post), never inline, so no lock is held while user code runs.
//
// Cancellation: a waiter honours its handler's cancellation slot (any type).
// The hook takes the state's lock and completes the node with
// operation_aborted only if it is still queued, so a node is completed
// exactly once, either by a wake or by cancellation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

template <class R>
class WaitQueue;

template <class R>
class WaitNode {
public:
    virtual ~WaitNode() = default;
    // Hands the result to the waiting handler on its executor. Called at most
    // once, after the node left its queue, with no lock held.
    virtual void complete(error_code ec, R value) = 0;

private:
    friend class WaitQueue<R>;
    bool linked_ = false;
    typename std::list<std::shared_ptr<WaitNode>>::iterator pos_;
};

// Waiters in arrival order. Guarded by the owning state's mutex.
template <class R>
class WaitQueue {
public:
    using Ptr = std::shared_ptr<WaitNode<R>>;

    bool empty() const { return nodes_.empty(); }
    std::size_t size() const { return nodes_.size(); }

    void push(Ptr node) {
        node->pos_ = nodes_.insert(nodes_.end(), node);
        node->linked_ = true;
    }

    // The oldest waiter, no longer queued; nullptr when none waits.
    Ptr pop() {
        if (nodes_.empty()) return nullptr;
        Ptr node = std::move(nodes_.front());
        nodes_.pop_front();
        node->linked_ = false;
        return node;
    }

    // False when the node was no longer queued.
    bool remove(WaitNode<R>& node) {
        if (!node.linked_) return false;
        nodes_.erase(node.pos_);
        node.linked_ = false;
        return true;
    }

    std::vector<Ptr> take_all() {
        std::vector<Ptr> out;
        out.reserve(nodes_.size());
        while (auto node = pop()) out.push_back(std::move(node));
        return out;
    }

private:
    std::list<Ptr> nodes_;
};

// Completes a batch of popped waiters with the same value; call without lock.
template <class R>
void complete_all(std::vector<typename WaitQueue<R>::Ptr>& nodes, const R& value) {
    for (auto& node : nodes) node->complete({}, value);
    nodes.clear();
}

// Handlers parked in our queues are invisible to the io_context, so it could
// neither destroy them at shutdown nor tell us it is gone. This service keeps
// a list of the parked handlers of its context: shutdown destroys them (and
// the coroutine frames they own) without running them, and a later wake of
// such a node does nothing.
class ParkedRegistry {
public:
    struct Entry {
        virtual ~Entry() = default;
        virtual void discard() = 0;  // destroy the handler without running it
        bool registered = false;     // guarded by the registry mutex
        std::list<std::weak_ptr<Entry>>::iterator pos;
    };

    // False after shutdown: the caller must then not park its handler.
    bool add(const std::shared_ptr<Entry>& e) {
        std::lock_guard lock(mutex_);
        if (shut_) return false;
        e->pos = entries_.insert(entries_.end(), e);
        e->registered = true;
        return true;
    }
    // True when the entry was still registered (so its handler may run).
    bool remove(Entry& e) {
        std::lock_guard lock(mutex_);
        if (!e.registered) return false;
        entries_.erase(e.pos);
        e.registered = false;
        return true;
    }
    void shutdown() {
        std::vector<std::shared_ptr<Entry>> taken;
        {
            std::lock_guard lock(mutex_);
            shut_ = true;
            for (auto& weak : entries_) {
                if (auto e = weak.lock()) {
                    e->registered = false;
                    taken.push_back(std::move(e));
                }
            }
            entries_.clear();
        }
        // Held strongly while discarding: destroying one coroutine frame may
        // drop the last other reference to a node further down the list.
        for (auto& e : taken) e->discard();
    }

private:
    std::mutex mutex_;  // guards shut_, entries_ and every Entry::registered
    bool shut_ = false;
    std::list<std::weak_ptr<Entry>> entries_;
};

class ParkedService final : public asio::execution_context::service {
public:
    using key_type = ParkedService;
    static inline asio::execution_context::id id;

    explicit ParkedService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), registry_(std::make_shared<ParkedRegistry>()) {}

    std::shared_ptr<ParkedRegistry> registry() const { return registry_; }

private:
    void shutdown() override { registry_->shutdown(); }
    std::shared_ptr<ParkedRegistry> registry_;
};

template <class Executor>
std::shared_ptr<ParkedRegistry> parked_registry(const Executor& ex) {
    if constexpr (asio::execution::is_executor<Executor>::value) {
        asio::execution_context& ctx = asio::query(ex, asio::execution::context);
        return asio::use_service<ParkedService>(ctx).registry();
    } else {
        return asio::use_service<ParkedService>(ex.context()).registry();
    }
}

template <class R, class Handler>
class HandlerNode final : public WaitNode<R>, public ParkedRegistry::Entry {
public:
    explicit HandlerNode(Handler handler)
        : registry_(parked_registry(asio::get_associated_executor(handler))),
          work_(asio::make_work_guard(asio::get_associated_executor(handler))),
          handler_(std::move(handler)) {}
    ~HandlerNode() override { registry_->remove(*this); }

    // Registers the node with its context; false (handler dropped) when the
    // context is already shut down.
    static bool park(const std::shared_ptr<HandlerNode>& self) {
        if (self->registry_->add(self)) return true;
        self->discard();
        return false;
    }

    void complete(error_code ec, R value) override {
        if (!registry_->remove(*this)) return;
        auto ex = asio::get_associated_executor(*handler_);
        asio::post(ex, [h = std::move(*handler_), ec, v = std::move(value)]() mutable {
            std::move(h)(ec, std::move(v));
        });
        handler_.reset();
        work_.reset();
    }

private:
    // Runs once, after the node left the registry, so a wake that the
    // destroyed frame triggers on this node returns before touching handler_.
    void discard() override {
        handler_.reset();
        work_.reset();
    }

    std::shared_ptr<ParkedRegistry> registry_;
    std::optional<asio::executor_work_guard<asio::associated_executor_t<Handler>>> work_;
    std::optional<Handler> handler_;
};

template <class R>
struct CancelHook {
    std::shared_ptr<void> keep_state;  // keeps `mutex` and `queue` alive
    std::mutex* mutex;
    WaitQueue<R>* queue;
    std::weak_ptr<WaitNode<R>> node;

    void operator()(asio::cancellation_type type) {
        if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
        auto n = node.lock();
        if (!n) return;
        {
            std::lock_guard lock(*mutex);
            if (!queue->remove(*n)) return;
        }
        n->complete(asio::error::operation_aborted, R{});
    }
};

// Runs `ready()` under the lock once: lets an awaiting caller skip the
// suspension (and a round trip through the executor) when it need not wait.
template <class Ready>
auto ready_now(std::mutex& mutex, Ready& ready) -> decltype(ready()) {
    std::lock_guard lock(mutex);
    return ready();
}

// Waits on `queue` (guarded by `mutex`, both inside the state `keep`).
// `ready()` runs under the lock: a value completes the operation at once,
// nothing parks the waiter until someone pops and completes it.
// R must be default-constructible (the value given with operation_aborted).
template <class R, class Ready, class Token>
auto async_wait(std::shared_ptr<void> keep, std::mutex& mutex, WaitQueue<R>& queue, Ready ready,
                Token&& token) {
    return asio::async_initiate<Token, void(error_code, R)>(
        [](auto handler, std::shared_ptr<void> keep, std::mutex* mutex, WaitQueue<R>* queue,
           Ready ready) {
            using H = std::decay_t<decltype(handler)>;
            std::unique_lock lock(*mutex);
            if (std::optional<R> now = ready()) {
                R value = std::move(*now);
                now.reset();
                lock.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [h = std::move(handler), v = std::move(value)]() mutable {
                    std::move(h)(error_code{}, std::move(v));
                });
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto node = std::make_shared<HandlerNode<R, H>>(std::move(handler));
            if (!HandlerNode<R, H>::park(node)) return;
            if (slot.is_connected())
                slot.template emplace<CancelHook<R>>(CancelHook<R>{std::move(keep), mutex, queue, node});
            queue->push(std::move(node));
        },
        token, std::move(keep), &mutex, &queue, std::move(ready));
}

}  // namespace quorvel::rt::detail
