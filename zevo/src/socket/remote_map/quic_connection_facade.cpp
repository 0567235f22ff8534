// The remote actors' view of a real QUIC connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include "quic/connection.hpp"
#include "rt/cancel.hpp"
#include "zevo/src/socket/remote_map/connection_facade.hpp"

namespace zevo {

namespace {
namespace q = quorvel::quic;
namespace asio = boost::asio;

SocketAddr from_quic(const q::SocketAddr& a) { return SocketAddr::from_endpoint(a); }
q::SocketAddr to_quic(const SocketAddr& a) { return a.to_endpoint(); }

std::vector<SocketAddr> from_quic(const std::vector<q::SocketAddr>& v) {
  std::vector<SocketAddr> out;
  out.reserve(v.size());
  for (const auto& a : v) out.push_back(from_quic(a));
  return out;
}

// The shared answer of the NAT traversal calls once the connection is gone.
const q::NatTraversalError closed_nat{q::NatTraversalError::Kind::Closed, std::nullopt};

// Items the followers received, waiting for the actor.
struct Queues {
  std::mutex mutex;  // guards everything below
  std::deque<PathEventItem> paths;
  std::deque<CandidateEventItem> candidates;
  std::optional<ConnCloseReport> close;
  // Set by the follower when its stream ends. Items still queued are handed out before the end is
  // reported.
  bool paths_ended = false;
  bool candidates_ended = false;
  // Set once in subscribe, before any follower starts.
  std::function<void()> wake;
};

// The actor's polling end of the queues. It shares them with the follower coroutines, which may
// still be finishing when this object is destroyed.
class QuicSubscription final : public ConnSubscription {
 public:
  QuicSubscription(std::shared_ptr<Queues> q, quorvel::rt::CancellationToken cancel)
      : q_(std::move(q)), cancel_(std::move(cancel)) {}
  // Stops the followers; without this they would keep waiting on the connection's streams for a
  // subscriber that no longer exists.
  ~QuicSubscription() override { cancel_.cancel(); }

  // Three answers: an event, Ended once the queue is empty and the stream is over, or nothing yet.
  // Ended is repeated on every later call.
  std::optional<std::variant<PathEventItem, Ended>> next_path_event() override {
    std::lock_guard lock(q_->mutex);
    if (!q_->paths.empty()) {
      auto e = std::move(q_->paths.front());
      q_->paths.pop_front();
      return e;
    }
    if (q_->paths_ended) return Ended{};
    return std::nullopt;
  }
  std::optional<std::variant<CandidateEventItem, Ended>> next_candidate_event() override {
    std::lock_guard lock(q_->mutex);
    if (!q_->candidates.empty()) {
      auto e = std::move(q_->candidates.front());
      q_->candidates.pop_front();
      return e;
    }
    if (q_->candidates_ended) return Ended{};
    return std::nullopt;
  }
  // Hands the report out once; later calls find nothing.
  std::optional<ConnCloseReport> take_close_report() override {
    std::lock_guard lock(q_->mutex);
    return std::exchange(q_->close, std::nullopt);
  }

 private:
  std::shared_ptr<Queues> q_;
  quorvel::rt::CancellationToken cancel_;
};

// Moves items from one event stream into the queues until the stream ends or the subscription is
// cancelled. Everything is taken by value because the coroutine runs detached and outlives the
// call that started it. The push callback runs under the lock and decides which queue is filled;
// an empty item tells it that the stream is over.
template <class Receiver, class Push>
asio::awaitable<void> follow(Receiver rx, std::shared_ptr<Queues> q, quorvel::rt::CancellationToken cancel, Push push) {
  for (;;) {
    auto got = co_await quorvel::rt::until_cancelled(cancel, rx.recv());
    std::function<void()> wake;
    {
      std::lock_guard lock(q->mutex);
      // Two layers: the outer is empty when cancelled, the inner when the stream itself has ended.
      // Both count as the end here.
      const bool ended = !got || !*got;
      using Item = typename Receiver::Item;
      std::optional<Item> item;
      if (!ended) item.emplace(std::move(**got));
      push(*q, std::move(item));
      // Copied under the lock with the item already queued, so the actor finds the item when it is
      // woken.
      wake = q->wake;
      if (ended) {
        if (wake) wake();
        co_return;
      }
    }
    if (wake) wake();
  }
}

// Each call upgrades the weak handle for its own duration only. Path entries and messages hold
// this object by shared pointer, so a strong handle here would let them keep the connection alive.
// When the upgrade fails, a query returns nothing and an operation returns an error of its own
// kind, so callers need no separate check first.
class QuicRemoteConnection final : public RemoteConnection {
 public:
  QuicRemoteConnection(const q::Connection& c, asio::any_io_executor ex)
      : weak_(c.downgrade()), id_(c.conn_id()), client_(c.side() == q::Side::Client), executor_(std::move(ex)) {}

  // Only a snapshot: the connection may go away right after a true answer, which is why the other
  // methods upgrade for themselves.
  bool alive() const override { return weak_.upgrade().has_value(); }
  ConnId conn_id() const override { return id_; }
  bool is_client() const override { return client_; }

  std::optional<FacadePath> path(PathIdValue id) const override {
    auto c = weak_.upgrade();
    if (!c) return std::nullopt;
    auto p = c->path(q::PathId{id});
    if (!p) return std::nullopt;
    return FacadePath{from_quic(p->remote_address), p->local_ip};
  }
  std::optional<q::PathStats> path_stats(PathIdValue id) const override {
    auto c = weak_.upgrade();
    if (!c) return std::nullopt;
    return c->path_stats(q::PathId{id});
  }
  std::expected<PathIdValue, q::OpenPathError> open_path(const SocketAddr& remote, std::optional<IpAddr> local,
                                                         q::PathStatus initial) override {
    auto c = weak_.upgrade();
    // A vanished connection is reported as a failed validation with no further detail, so this
    // error alone does not prove that the path was tried.
    if (!c) return std::unexpected(q::OpenPathError{q::OpenPathError::Kind::ValidationFailed, {}});
    auto r = c->open_path(to_quic(remote), local, initial);
    if (!r) return std::unexpected(r.error());
    return r->value;
  }
  std::expected<void, q::ClosePathError> close_path(PathIdValue id, std::uint64_t code) override {
    auto c = weak_.upgrade();
    // Closing a path of a vanished connection reports ClosedPath, the same as for a path that is
    // already closed.
    if (!c) return std::unexpected(q::ClosePathError{q::ClosePathError::Kind::ClosedPath});
    return c->close_path(q::PathId{id}, code);
  }
  std::expected<q::PathStatus, q::SetPathStatusError> set_path_status(PathIdValue id, q::PathStatus s) override {
    auto c = weak_.upgrade();
    if (!c) return std::unexpected(q::SetPathStatusError{q::SetPathStatusError::Kind::ClosedPath});
    return c->set_path_status(q::PathId{id}, s);
  }
  std::expected<void, q::ClosedPath> set_path_max_idle_timeout(PathIdValue id, std::chrono::nanoseconds d) override {
    auto c = weak_.upgrade();
    if (!c) return std::unexpected(q::ClosedPath{});
    return c->set_path_max_idle_timeout(q::PathId{id}, d);
  }
  std::expected<void, q::ClosedPath> ping_path(PathIdValue id) override {
    auto c = weak_.upgrade();
    if (!c) return std::unexpected(q::ClosedPath{});
    return c->ping_path(q::PathId{id});
  }
  std::expected<std::vector<SocketAddr>, q::NatTraversalError> local_candidates() const override {
    auto c = weak_.upgrade();
    if (!c) return std::unexpected(closed_nat);
    auto r = c->local_candidates();
    if (!r) return std::unexpected(r.error());
    return from_quic(*r);
  }
  std::expected<void, q::NatTraversalError> add_local_candidate(const SocketAddr& a) override {
    auto c = weak_.upgrade();
    if (!c) return std::unexpected(closed_nat);
    return c->add_local_candidate(to_quic(a));
  }
  std::expected<void, q::NatTraversalError> remove_local_candidate(const SocketAddr& a) override {
    auto c = weak_.upgrade();
    if (!c) return std::unexpected(closed_nat);
    return c->remove_local_candidate(to_quic(a));
  }
  std::expected<std::vector<SocketAddr>, q::NatTraversalError> remote_candidates() const override {
    auto c = weak_.upgrade();
    if (!c) return std::unexpected(closed_nat);
    auto r = c->remote_candidates();
    if (!r) return std::unexpected(r.error());
    return from_quic(*r);
  }
  std::expected<std::vector<SocketAddr>, q::NatTraversalError> start_nat_traversal_round() override {
    auto c = weak_.upgrade();
    if (!c) return std::unexpected(closed_nat);
    auto r = c->start_nat_traversal_round();
    if (!r) return std::unexpected(r.error());
    return from_quic(*r);
  }

  // Starts three followers, for path events, remote candidates and the close, which all fill one
  // set of queues and stop with one token. The receivers are created during this call, not when
  // the coroutines first run, so events in between are not missed. The actor is woken through the
  // callback and then polls the returned subscription.
  std::unique_ptr<ConnSubscription> subscribe(std::function<void()> wake) override {
    auto queues = std::make_shared<Queues>();
    queues->wake = std::move(wake);
    quorvel::rt::CancellationToken cancel;
    auto c = weak_.upgrade();
    if (!c) {
      // With the connection already gone no follower starts. The queues begin in their final
      // state, so the actor meets the usual end and close report on its first poll. The wake
      // callback is not called in this case.
      queues->paths_ended = queues->candidates_ended = true;
      queues->close = ConnCloseReport{"LocallyClosed", {}};
      return std::make_unique<QuicSubscription>(queues, cancel);
    }
    asio::co_spawn(executor_,
                   follow(c->subscribe_path_events(), queues, cancel,
                          [](Queues& q, std::optional<q::PathEventReceiver::Item> item) {
                            if (item) q.paths.push_back(std::move(*item));
                            else q.paths_ended = true;
                          }),
                   asio::detached);
    asio::co_spawn(executor_,
                   follow(c->subscribe_remote_candidates(), queues, cancel,
                          [](Queues& q, std::optional<q::CandidateEventReceiver::Item> item) {
                            if (item) q.candidates.push_back(std::move(*item));
                            else q.candidates_ended = true;
                          }),
                   asio::detached);
    asio::co_spawn(executor_, close_follower(c->on_close(), queues, cancel), asio::detached);
    return std::make_unique<QuicSubscription>(queues, cancel);
  }

 private:
  // Waits for the single close report and stores it for take_close_report. It runs apart from the
  // event followers, so the report may arrive while events are still queued.
  static asio::awaitable<void> close_follower(quorvel::rt::OneshotReceiver<q::CloseReport> rx,
                                              std::shared_ptr<Queues> q, quorvel::rt::CancellationToken cancel) {
    auto got = co_await quorvel::rt::until_cancelled(cancel, rx.recv());
    if (!got) co_return;  // the subscription went first
    std::function<void()> wake;
    {
      std::lock_guard lock(q->mutex);
      ConnCloseReport r;
      // The inner value is missing when the sender went away without a report. That is treated as
      // a local close, with no path statistics.
      if (*got) {
        r.error = (*got)->error.message();
        // Rekeys the statistics by the plain number, the form in which the path watcher looks them
        // up.
        for (const auto& [id, s] : (*got)->path_stats) r.path_stats.emplace(id.value, s);
      } else {
        r.error = "LocallyClosed";
      }
      q->close = std::move(r);
      // The report is stored before the callback is fetched and run, so a woken actor finds it.
      wake = q->wake;
    }
    if (wake) wake();
  }

  q::WeakConnection weak_;
  ConnId id_;
  bool client_;
  // Runs the followers, whichever thread calls subscribe.
  asio::any_io_executor executor_;
};
}  // namespace

std::shared_ptr<RemoteConnection> remote_connection_of(const q::Connection& conn, asio::any_io_executor executor) {
  return std::make_shared<QuicRemoteConnection>(conn, std::move(executor));
}

}  // namespace zevo
