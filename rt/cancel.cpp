/*
 * Spreads a cancelled flag, which is never cleared, down a tree of token states. A child owns its
 * parent, while the parent lists its children weakly, so a dropped child unlinks itself.
 * Cancelling flips the flag and empties one node's lists under its mutex, then wakes waiters, runs
 * callbacks and descends into children with the mutex released. A Registration refers to its token
 * weakly and finds its callback by id.
 */
#include "rt/cancel.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::rt {

namespace detail {
struct TokenState {
    std::mutex mutex;  // guards every field below except `cancelled` reads
    std::atomic<bool> cancelled{false};
    std::shared_ptr<TokenState> parent;
    // Set under the parent's mutex: where this token sits in parent->children.
    bool linked = false;
    // List iterators survive the insertion and removal of siblings, so a child can erase its own
    // entry without a search.
    std::list<std::weak_ptr<TokenState>>::iterator in_parent;
    std::list<std::weak_ptr<TokenState>> children;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    // Starts at 1 because id 0 marks an empty Registration.
    std::uint64_t next_id = 1;
    detail::WaitQueue<std::monostate> waiters;

    // A root has no parent, and a child created already cancelled was never linked, so its
    // in_parent must not be used. The parent's mutex is unlocked before the `parent` member lets
    // go of its reference.
    ~TokenState() {
        if (!parent) return;
        std::lock_guard lock(parent->mutex);
        if (linked) parent->children.erase(in_parent);
    }
};
}  // namespace detail

using detail::TokenState;

namespace {

void cancel_state(const std::shared_ptr<TokenState>& s) {
    // Declared outside the locked block on purpose: if one of these is the last reference to a
    // child, ~TokenState locks this same mutex and would deadlock inside it.
    std::vector<std::shared_ptr<TokenState>> children;
    std::vector<detail::WaitQueue<std::monostate>::Ptr> waiters;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(s->mutex);
        // Testing and setting under the mutex lets one caller through, so a callback is not run
        // twice by concurrent cancels.
        if (s->cancelled.load()) return;
        s->cancelled.store(true);
        for (auto& weak : s->children)
            if (auto child = weak.lock()) children.push_back(std::move(child));
        waiters = s->waiters.take_all();
        callbacks.swap(s->callbacks);
    }
    detail::complete_all(waiters, std::monostate{});
    for (auto& [id, fn] : callbacks) fn();
    // A child cancelled earlier returns at once, and its own subtree is left to that earlier call.
    for (auto& child : children) cancel_state(child);
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<TokenState>()) {}

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<TokenState>();
    child->parent = state_;
    {
        std::lock_guard lock(state_->mutex);
        // Shares the mutex with cancel_state, so a new child is either linked in time to be
        // collected or starts out cancelled.
        if (state_->cancelled.load()) {
            child->cancelled.store(true);
        } else {
            child->in_parent = state_->children.insert(state_->children.end(), child);
            child->linked = true;
        }
    }
    return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { cancel_state(state_); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    auto s = state_;
    auto ready = [s]() -> std::optional<std::monostate> {
        if (s->cancelled.load()) return std::monostate{};
        return std::nullopt;
    };
    if (s->cancelled.load()) co_return;
    co_await detail::async_wait<std::monostate>(s, s->mutex, s->waiters, std::move(ready),
            boost::asio::use_awaitable);
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            auto id = state_->next_id++;
            state_->callbacks.emplace_back(id, std::move(fn));
            return Registration(state_, id);
        }
    }
    // Reached only when already cancelled: `fn` runs on the calling thread with the mutex
    // released, so it may use this token.
    fn();
    return Registration();
}

CancellationToken::Registration::Registration(std::weak_ptr<TokenState> token, std::uint64_t id)
    : token_(std::move(token)), id_(id) {}

CancellationToken::Registration::Registration(Registration&& o) noexcept
    : token_(std::move(o.token_)), id_(std::exchange(o.id_, 0)) {}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        reset();
        token_ = std::move(o.token_);
        id_ = std::exchange(o.id_, 0);
    }
    return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
    auto s = token_.lock();
    if (!s || id_ == 0) return;
    std::function<void()> removed;  // destroyed after unlocking
    // Locals are destroyed in reverse order, so the mutex is released before the callback's
    // captures go, and `s` keeps it alive until then.
    std::lock_guard lock(s->mutex);
    auto& cbs = s->callbacks;
    // Finds nothing once cancel_state has swapped the callbacks out; reset does not wait for a
    // callback taken that way.
    for (auto it = cbs.begin(); it != cbs.end(); ++it) {
        if (it->first == id_) {
            removed = std::move(it->second);
            cbs.erase(it);
            break;
        }
    }
    id_ = 0;
}

}  // namespace quorvel::rt
