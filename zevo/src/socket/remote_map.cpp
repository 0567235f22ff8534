/*
 * Keeps one inbox per remote endpoint id and runs the actor that drains it. A send finds or makes
 * the actor under the lock, starts it after unlocking, then waits on the inbox. When an actor
 * ends, its completion handler either removes the entry or puts a successor there with the
 * unhandled messages, then wakes senders whose message came back. Map, tokens and counters sit in
 * a shared state that actors refer to only weakly, so a running actor does not keep it alive.
 */
#include "zevo/src/socket/remote_map.hpp"

#include <boost/asio/co_spawn.hpp>

#include <functional>
#include <tuple>

#include "rt/log_span.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::remote_map";
}

struct RemoteMap::Shared : std::enable_shared_from_this<RemoteMap::Shared> {
  boost::asio::any_io_executor executor;
  RemoteStateContext ctx;
  quorvel::rt::CancellationToken cancel;
  mutable std::shared_mutex mutex;  // guards actors, spawned, reaped
  std::map<EndpointId, std::shared_ptr<RemoteInbox>> actors;
  std::map<EndpointId, quorvel::rt::CancellationToken> tokens;  // of the running actor of each entry
  std::uint64_t spawned = 0;
  std::uint64_t reaped = 0;
  quorvel::rt::Notify changed;  // an entry was replaced or removed

  // Makes the actor under the lock; the returned launcher starts it and must be called after the lock is let go
  // (the actor may run at once on this thread and end).
  std::pair<std::shared_ptr<RemoteInbox>, std::function<void()>> spawn_locked(
      const EndpointId& id, std::vector<RemoteStateMessage> initial) {
    // The remote gets its mapped address before its actor exists, so the actor never runs without
    // one when the table is there.
    if (ctx.mapped_addrs) ctx.mapped_addrs->endpoint_addrs.get_or_insert(id);
    auto inbox = std::make_shared<RemoteInbox>(REMOTE_INBOX_CAPACITY);
    auto token = cancel.child_token();
    // On a restart the ended actor's token is still stored under this id; a plain insert would
    // keep that one, and cancelling it would not reach the new actor.
    tokens.insert_or_assign(id, token);
    auto actor = std::make_shared<RemoteStateActor>(id, ctx, inbox, token);
    ++spawned;
    std::weak_ptr<Shared> self = shared_from_this();
    auto ex = executor;
    // Good for one call only: running it moves the actor and the initial messages out of the
    // closure.
    auto launch = [self, ex, id, inbox, actor, initial = std::move(initial)]() mutable {
      boost::asio::co_spawn(quorvel::rt::carry_spans(ex), run_remote_state_actor(std::move(actor), std::move(initial)),
                            [self, id, inbox](std::exception_ptr e, std::vector<RemoteStateMessage> left) {
                              // After an exception finished() is not called, so the entry stays in
                              // the map and reaped does not count this actor. An abort is
                              // swallowed; anything else is logged and rethrown into the executor.
                              if (e) {
                                try {
                                  std::rethrow_exception(e);
                                } catch (const boost::system::system_error& se) {
                                  // Aborted with its executor: nothing to hand on.
                                  if (se.code() == boost::asio::error::operation_aborted) return;
                                } catch (...) {
                                }
                                ZEVO_SOCKET_LOG(socket_log::Level::Error, TARGET, "RemoteStateActor panicked.");
                                std::rethrow_exception(e);
                              }
                              if (auto s = self.lock()) s->finished(id, inbox, std::move(left));
                            });
    };
    return {inbox, std::move(launch)};
  }

  void finished(const EndpointId& id, const std::shared_ptr<RemoteInbox>& inbox,
                std::vector<RemoteStateMessage> left) {
    std::function<void()> launch;
    {
      std::unique_lock lock(mutex);
      ++reaped;
      auto it = actors.find(id);
      // The entry may hold another inbox by now, put there by insert; an actor that ends may only
      // touch the entry that is still its own.
      if (it != actors.end() && it->second == inbox) {
        // The successor takes the leftovers as its initial messages and gets a fresh inbox under
        // the same lock, so no new message can overtake them. For a first actor that ends with two
        // messages left, spawned becomes 2, reaped is 1 and size stays 1. After cancellation the
        // leftovers are dropped.
        if (!left.empty() && !cancel.is_cancelled()) {
          ZEVO_SOCKET_LOG(socket_log::Level::Trace, TARGET,
                          "restarting terminated RemoteStateActor: messages received during shutdown",
                          {{"remote_id", id.to_string()}});
          auto [next, start] = spawn_locked(id, std::move(left));
          it->second = std::move(next);
          launch = std::move(start);
        } else {
          actors.erase(it);
          tokens.erase(id);
          ZEVO_SOCKET_LOG(socket_log::Level::Trace, TARGET, "cleaned up RemoteStateActor",
                          {{"remote_id", id.to_string()}});
        }
      }
    }
    if (launch) launch();
    // Must follow the change to the map: a sender woken earlier would still find the old inbox and
    // go back to waiting.
    changed.notify_waiters();
  }
};

namespace {
class TransportsDatagramSender final : public DatagramSender {
 public:
  explicit TransportsDatagramSender(std::shared_ptr<const TransportsSender> s) : sender_(std::move(s)) {}
  SendResult poll_send(const Waker& waker, const NetworkPath& path, std::optional<std::uint16_t> segment_size,
                       std::span<const std::byte> contents, EcnCodepoint ecn) const override {
    return sender_->poll_send(waker, path, segment_size, contents, ecn);
  }

 private:
  std::shared_ptr<const TransportsSender> sender_;
};
}  // namespace

std::shared_ptr<const DatagramSender> transports_datagram_sender(std::shared_ptr<const TransportsSender> sender) {
  if (!sender) return nullptr;
  return std::make_shared<TransportsDatagramSender>(std::move(sender));
}

RemoteMap::~RemoteMap() { shutdown(); }

void RemoteMap::configure(boost::asio::any_io_executor executor, RemoteStateContext ctx,
                          quorvel::rt::CancellationToken cancel) {
  // The state is built completely before it is published. The shared_ pointer itself is not
  // guarded by the mutex, so this must not run alongside other calls; entries inserted earlier go
  // with the old state.
  auto s = std::make_shared<Shared>();
  s->executor = std::move(executor);
  s->ctx = std::move(ctx);
  s->cancel = std::move(cancel);
  shared_ = std::move(s);
}

std::shared_ptr<RemoteInbox> RemoteMap::get(const EndpointId& id) const {
  if (!shared_) return nullptr;
  std::shared_lock lock(shared_->mutex);
  // The caller gets shared ownership, so the inbox stays valid even if the entry is removed right
  // after the lock is released.
  if (auto it = shared_->actors.find(id); it != shared_->actors.end()) return it->second;
  return nullptr;
}

std::vector<std::pair<EndpointId, std::shared_ptr<RemoteInbox>>> RemoteMap::entries() const {
  if (!shared_) return {};
  std::shared_lock lock(shared_->mutex);
  // A copy, so callers can go through the inboxes without holding the lock; some may have closed
  // by then.
  return {shared_->actors.begin(), shared_->actors.end()};
}

std::size_t RemoteMap::size() const {
  if (!shared_) return 0;
  std::shared_lock lock(shared_->mutex);
  return shared_->actors.size();
}

void RemoteMap::insert(const EndpointId& id, std::shared_ptr<RemoteInbox> inbox) {
  if (!shared_) shared_ = std::make_shared<Shared>();
  std::unique_lock lock(shared_->mutex);
  shared_->actors[id] = std::move(inbox);
}

std::uint64_t RemoteMap::spawned() const {
  if (!shared_) return 0;
  std::shared_lock lock(shared_->mutex);
  return shared_->spawned;
}

std::uint64_t RemoteMap::reaped() const {
  if (!shared_) return 0;
  std::shared_lock lock(shared_->mutex);
  return shared_->reaped;
}

boost::asio::awaitable<void> RemoteMap::send_to_remote_actor(EndpointId id, RemoteStateMessage msg) {
  // This local copy keeps the state alive across the suspensions below, even if the map is
  // destroyed meanwhile.
  auto s = shared_;
  if (!s) co_return;
  for (;;) {
    std::shared_ptr<RemoteInbox> inbox;
    std::function<void()> launch;
    {
      std::unique_lock lock(s->mutex);
      if (s->cancel.is_cancelled()) co_return;  // the socket is closing: nobody will answer
      // A new slot starts out null and is filled before the lock is released, so readers do not
      // see it empty.
      auto& slot = s->actors[id];
      if (!slot) std::tie(slot, launch) = s->spawn_locked(id, {});
      inbox = slot;
    }
    if (launch) launch();
    // An empty result means the inbox took the message; otherwise the message comes back because
    // the inbox is closed, and it is kept for the next round.
    auto back = co_await inbox->send(std::move(msg));
    if (!back) co_return;
    msg = std::move(*back);
    // The actor has ended: wait until its end is handled, then hand the message to its successor.
    for (;;) {
      // The ticket is taken before the map is read, so a replacement that happens between the read
      // and the wait still ends the wait.
      auto ticket = s->changed.listen();
      {
        std::shared_lock lock(s->mutex);
        auto it = s->actors.find(id);
        // A missing entry also ends the wait: the outer loop then makes a new actor, or gives up
        // if the map was cancelled.
        if (it == s->actors.end() || it->second != inbox) break;
      }
      co_await s->changed.wait(ticket);
    }
  }
}

void RemoteMap::end_actor(const EndpointId& id) {
  if (!shared_) return;
  std::shared_lock lock(shared_->mutex);
  if (auto it = shared_->tokens.find(id); it != shared_->tokens.end()) it->second.cancel();
}

void RemoteMap::shutdown() {
  // Only signals: the actors' tokens are children of this one, and entries leave the map later, as
  // each actor's end is handled.
  if (shared_) shared_->cancel.cancel();
}

}  // namespace zevo
