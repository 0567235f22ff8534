// Scripted stand-ins for what a remote's actor talks to: a connection's path layer, the direct addresses, the
// address lookup, the transports and the path selector; and a fixture that drives one actor on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "rt/clock.hpp"
#include "zevo/src/socket/remote_map/remote_state.hpp"
#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"

namespace zevo::testing {

namespace qp = quorvel::quic;
using namespace std::chrono_literals;

// Boost's make_address throws on malformed text, so a mistyped address stops the test and never
// turns into some other endpoint.
inline SocketAddr addr(const char* ip, std::uint16_t port) { return SocketAddr(boost::asio::ip::make_address(ip), port); }

class FakeSubscription;

// Each method answers from the script fields and most note the call in the record fields, so a
// test sets the script, lets the actor act, then reads the record. Scripted changes do not reach
// the actor by themselves: a new path has to be added with add_path and then announced with
// push_event.
class FakeConnection : public RemoteConnection, public std::enable_shared_from_this<FakeConnection> {
 public:
  FakeConnection(ConnId id, bool client) : id_(id), client_(client) {}

  // Script.
  bool is_alive = true;
  std::map<PathIdValue, FacadePath> paths;
  std::map<PathIdValue, qp::PathStats> stats;
  std::map<PathIdValue, qp::PathStatus> status;
  // Used up front to back, one entry per open_path call. An entry taken from here leaves next_id_
  // alone, so after one scripted failure the first unscripted open still returns 1.
  std::deque<std::expected<PathIdValue, qp::OpenPathError>> open_results;  // empty: a new id each time
  std::optional<qp::ClosePathError> close_error;
  std::set<PathIdValue> ping_refused;
  std::optional<qp::NatTraversalError> local_error;
  std::optional<qp::NatTraversalError> add_error;
  std::set<SocketAddr> local;
  // Serves two calls: it is what remote_candidates reports and what a hole punching round returns
  // once round_results is empty. An error put here therefore makes both fail.
  std::expected<std::vector<SocketAddr>, qp::NatTraversalError> remote = std::vector<SocketAddr>{};
  std::deque<std::expected<std::vector<SocketAddr>, qp::NatTraversalError>> round_results;  // empty: `remote`

  // Record.
  struct OpenCall {
    SocketAddr remote;
    std::optional<IpAddr> local;
    qp::PathStatus status;
  };
  std::vector<OpenCall> opened;
  std::vector<std::pair<PathIdValue, std::uint64_t>> closed;
  std::vector<std::pair<PathIdValue, std::chrono::nanoseconds>> idle_timeouts;
  std::vector<PathIdValue> pinged;
  std::vector<SocketAddr> added, removed;
  int rounds = 0;

  void set_rtt(PathIdValue id, std::chrono::nanoseconds rtt) { stats[id].rtt = rtt; }
  void add_path(PathIdValue id, SocketAddr remote, std::optional<IpAddr> local_ip = std::nullopt) {
    paths[id] = FacadePath{remote, local_ip};
    // The 100 ms default is only for a path without stats, so an RTT set before add_path survives.
    // With add_path first, a later set_rtt(0, 20ms) simply replaces the 100 ms.
    if (!stats.contains(id)) stats[id].rtt = 100ms;
  }
  void push_event(PathEventItem e);
  void push_candidate(CandidateEventItem e);
  void close_now(std::map<PathIdValue, qp::PathStats> final_stats = {});

  bool alive() const override { return is_alive; }
  ConnId conn_id() const override { return id_; }
  bool is_client() const override { return client_; }
  // A dead connection reports no paths even though the map still holds them, while path_stats goes
  // on answering after the close.
  std::optional<FacadePath> path(PathIdValue id) const override {
    if (!is_alive) return std::nullopt;
    auto it = paths.find(id);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
  std::optional<qp::PathStats> path_stats(PathIdValue id) const override {
    auto it = stats.find(id);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  std::expected<PathIdValue, qp::OpenPathError> open_path(const SocketAddr& r, std::optional<IpAddr> l,
                                                          qp::PathStatus s) override {
    // Recorded before the result is chosen, so refused attempts count in opened too. Success only
    // hands out an id: nothing is put in paths, and no Established event follows unless the test
    // pushes one.
    opened.push_back({r, l, s});
    if (!open_results.empty()) {
      auto res = open_results.front();
      open_results.pop_front();
      return res;
    }
    return next_id_++;
  }
  std::expected<void, qp::ClosePathError> close_path(PathIdValue id, std::uint64_t code) override {
    // The path stays in paths after a successful close, so the actor may ask to close the same id
    // again and closed can hold duplicates.
    closed.emplace_back(id, code);
    if (close_error) return std::unexpected(*close_error);
    return {};
  }
  std::expected<qp::PathStatus, qp::SetPathStatusError> set_path_status(PathIdValue id, qp::PathStatus s) override {
    if (!paths.contains(id)) return std::unexpected(qp::SetPathStatusError{qp::SetPathStatusError::Kind::ClosedPath});
    // Looked up with contains first, as a plain status[id] would insert a value-initialised entry.
    // A path whose status was never set reports Backup as its previous one, so setting Available
    // twice returns Backup, then Available.
    auto prev = status.contains(id) ? status[id] : qp::PathStatus::Backup;
    status[id] = s;
    return prev;
  }
  std::expected<void, qp::ClosedPath> set_path_max_idle_timeout(PathIdValue id, std::chrono::nanoseconds d) override {
    idle_timeouts.emplace_back(id, d);
    return {};
  }
  std::expected<void, qp::ClosedPath> ping_path(PathIdValue id) override {
    // A refused ping is not recorded, so pinged lists only the paths whose ping went through.
    if (ping_refused.contains(id)) return std::unexpected(qp::ClosedPath{});
    pinged.push_back(id);
    return {};
  }
  std::expected<std::vector<SocketAddr>, qp::NatTraversalError> local_candidates() const override {
    if (local_error) return std::unexpected(*local_error);
    return std::vector<SocketAddr>(local.begin(), local.end());
  }
  std::expected<void, qp::NatTraversalError> add_local_candidate(const SocketAddr& a) override {
    // The attempt is recorded even when add_error makes it fail, but local then stays as it was,
    // so local_candidates keeps reporting the old set.
    added.push_back(a);
    if (add_error) return std::unexpected(*add_error);
    local.insert(a);
    return {};
  }
  std::expected<void, qp::NatTraversalError> remove_local_candidate(const SocketAddr& a) override {
    removed.push_back(a);
    local.erase(a);
    return {};
  }
  std::expected<std::vector<SocketAddr>, qp::NatTraversalError> remote_candidates() const override { return remote; }
  std::expected<std::vector<SocketAddr>, qp::NatTraversalError> start_nat_traversal_round() override {
    ++rounds;
    if (!round_results.empty()) {
      auto r = round_results.front();
      round_results.pop_front();
      return r;
    }
    return remote;
  }
  std::unique_ptr<ConnSubscription> subscribe(std::function<void()> wake) override;

 private:
  friend class FakeSubscription;
  ConnId id_;
  bool client_;
  PathIdValue next_id_ = 1;
  std::shared_ptr<FakeSubscription> sub_;
};

// An empty queue gives nullopt, meaning nothing is ready now. Ended is never returned, so a
// connection's end reaches the actor only through the close report.
class FakeSubscription final : public ConnSubscription {
 public:
  std::deque<PathEventItem> paths;
  std::deque<CandidateEventItem> candidates;
  std::optional<ConnCloseReport> close;
  std::optional<std::variant<PathEventItem, Ended>> next_path_event() override {
    if (paths.empty()) return std::nullopt;
    auto e = paths.front();
    paths.pop_front();
    return e;
  }
  std::optional<std::variant<CandidateEventItem, Ended>> next_candidate_event() override {
    if (candidates.empty()) return std::nullopt;
    auto e = candidates.front();
    candidates.pop_front();
    return e;
  }
  // The exchange empties the slot, so a report is delivered once and later calls find nothing
  // until close_now fills it again.
  std::optional<ConnCloseReport> take_close_report() override { return std::exchange(close, std::nullopt); }
};

// The actor owns the subscription; the connection keeps a view of it to push into.
class ForwardingSubscription final : public ConnSubscription {
 public:
  explicit ForwardingSubscription(std::shared_ptr<FakeSubscription> s) : s_(std::move(s)) {}
  std::optional<std::variant<PathEventItem, Ended>> next_path_event() override { return s_->next_path_event(); }
  std::optional<std::variant<CandidateEventItem, Ended>> next_candidate_event() override {
    return s_->next_candidate_event();
  }
  std::optional<ConnCloseReport> take_close_report() override { return s_->take_close_report(); }

 private:
  std::shared_ptr<FakeSubscription> s_;
};

// The wake callback is dropped, so pushing an event runs nothing until the test polls the actor.
// Subscribing again replaces sub_: from then on pushes go to the new queue, and the older
// subscription keeps its own queue, which gets no more.
inline std::unique_ptr<ConnSubscription> FakeConnection::subscribe(std::function<void()>) {
  sub_ = std::make_shared<FakeSubscription>();
  return std::make_unique<ForwardingSubscription>(sub_);
}
// sub_ is null until subscribe has run, so the pushes and close_now need a connection the actor
// has already adopted.
inline void FakeConnection::push_event(PathEventItem e) { sub_->paths.push_back(std::move(e)); }
inline void FakeConnection::push_candidate(CandidateEventItem e) { sub_->candidates.push_back(std::move(e)); }
inline void FakeConnection::close_now(std::map<PathIdValue, qp::PathStats> final_stats) {
  is_alive = false;
  sub_->close = ConnCloseReport{"LocallyClosed", std::move(final_stats)};
}

class FakeDirectAddrs final : public DirectAddrsSource {
 public:
  // Resetting it plays the source going away, which ends the actor's loop. set dereferences it, so
  // it must hold a value whenever set is called.
  std::optional<std::uint64_t> v = 0;
  std::set<DirectAddr> addrs;
  // The version has to move with the addresses, 0 to 1 on the first call, because on_change
  // registers nothing and the version is the sign of a change the loop can poll.
  void set(std::set<DirectAddr> a) {
    addrs = std::move(a);
    *v += 1;
  }
  std::optional<std::uint64_t> version() const override { return v; }
  std::set<DirectAddr> get() const override { return addrs; }
  std::shared_ptr<void> on_change(std::function<void()>) override { return nullptr; }
};

// Shares its queue with the FakeLookup that made it, so a test can push events before or after the
// lookup starts, and events one stream leaves behind are read by the next.
class FakeLookupStream final : public LookupStream {
 public:
  explicit FakeLookupStream(std::shared_ptr<std::deque<Event>> q) : q_(std::move(q)) {}
  std::optional<Event> next() override {
    if (q_->empty()) return std::nullopt;
    auto e = std::move(q_->front());
    q_->pop_front();
    return e;
  }

 private:
  std::shared_ptr<std::deque<LookupStream::Event>> q_;
};

class FakeLookup final : public RemoteAddressLookup {
 public:
  int lookups = 0;
  std::shared_ptr<std::deque<LookupStream::Event>> events = std::make_shared<std::deque<LookupStream::Event>>();
  std::unique_ptr<LookupStream> resolve(const EndpointId&, std::function<void()>) override {
    ++lookups;
    return std::make_unique<FakeLookupStream>(events);
  }
};

class FakeSender final : public DatagramSender {
 public:
  struct Call {
    NetworkPath path;
    // Kept only to compare addresses, to tell whether two calls got the same buffer. The record
    // does not keep the payload alive, so it must not be read through this pointer later.
    const std::byte* data;
    std::size_t len;
    std::optional<std::uint16_t> segment_size;
  };
  mutable std::vector<Call> calls;
  mutable std::map<std::string, SendResult> scripted;  // by network_path_text; absent: Ok
  SendResult poll_send(const Waker&, const NetworkPath& path, std::optional<std::uint16_t> segment_size,
                       std::span<const std::byte> contents, EcnCodepoint) const override {
    // Every poll is recorded, not every datagram, so a path scripted as pending adds a call each
    // time it is polled. Scripted results are not used up and hold until the test changes them.
    calls.push_back({path, contents.data(), contents.size(), segment_size});
    auto it = scripted.find(network_path_text(path));
    return it == scripted.end() ? SendResult::ok() : it->second;
  }
};

// Picks what the test says; none keeps the current path.
class ScriptedSelector final : public PathSelector {
 public:
  mutable std::optional<NetworkPath> pick;
  std::string debug_form() const override { return "ScriptedSelector"; }
  // Ignores the connections and the current path, so a test can pick a path that no connection has
  // yet and so make the actor open it.
  PathSelection select_path(const std::vector<SelectorConnection>&, const std::optional<NetworkPath>&) const override {
    PathSelection s;
    if (pick) s.push(*pick);
    return s;
  }
};

inline const EndpointId& remote_id() {
  static const EndpointId id = test_id(9);
  return id;
}

// Drives one actor with no executor. handle_message acts within the call, while anything put in
// the inbox, a subscription, the lookup queue or a timer waits for settle.
struct ActorFixture {
  explicit ActorFixture(std::shared_ptr<const PathSelector> selector =
                            std::make_shared<BiasedRttPathSelector>(BiasedRttPathSelector::node_default())) {
    ctx.clock = clock;
    ctx.mapped_addrs = maps;
    ctx.metrics = metrics;
    ctx.direct_addrs = direct;
    ctx.address_lookup = lookup;
    ctx.path_selector = std::move(selector);
    // The context must be filled in before this line, since the actor is built from it. The shared
    // members are ready by then because their initialisers run before the constructor's body.
    actor = std::make_unique<RemoteStateActor>(remote_id(), ctx, inbox, cancel);
  }
  // The actor goes first, while the clock, the inbox and the context it was given still exist.
  ~ActorFixture() { actor.reset(); }

  void start(std::vector<RemoteStateMessage> initial = {}) { actor->start(std::move(initial)); }
  // Runs every ready arm; the arms taken, in order.
  std::vector<LoopArm> settle() {
    std::vector<LoopArm> arms;
    while (auto a = actor->poll_once()) {
      arms.push_back(*a);
      // The arm that ended the actor is already in the list, so a caller finds it last, and an
      // ended actor is not polled again.
      if (actor->ended()) break;
    }
    return arms;
  }
  // Only moves the clock; timers that came due are served at the next settle.
  void advance(std::chrono::nanoseconds d) { clock->advance(std::chrono::duration_cast<quorvel::rt::Duration>(d)); }
  quorvel::rt::Instant now() const { return clock->now(); }

  // A connection adopted through AddConnection; `first` is its path 0 when given.
  std::shared_ptr<FakeConnection> add_connection(ConnId id, bool client, std::optional<SocketAddr> first,
                                                 std::shared_ptr<PathWatcher>* watcher = nullptr) {
    auto c = std::make_shared<FakeConnection>(id, client);
    // Path 0 must be in place before the actor adopts the connection, because adoption looks at it
    // for the path table, for opening relays and for selection.
    if (first) c->add_path(0, *first);
    RemoteAddConnection m{c, [watcher](std::shared_ptr<PathWatcher> w) {
                            if (watcher) *watcher = std::move(w);
                          }};
    actor->handle_message(std::move(m));
    return c;
  }
  // The reply can come during this call or, when nothing is known yet, in a later settle, so the
  // replies vector has to outlive that. Without one the result is dropped.
  void resolve(std::vector<TransportsAddr> addrs, std::vector<ResolveResult>* replies = nullptr) {
    RemoteResolve m{std::move(addrs), [replies](ResolveResult r) {
                      if (replies) replies->push_back(std::move(r));
                    }};
    actor->handle_message(std::move(m));
  }
  void send_datagram(std::size_t len = 100) {
    // The payload is len zero bytes behind a shared pointer, so several sends of one datagram can
    // use the same buffer.
    RemoteSendDatagram d{sender, OwnedTransmit{0, std::make_shared<const std::vector<std::byte>>(len), std::nullopt}};
    actor->handle_message(std::move(d));
  }

  std::shared_ptr<quorvel::rt::ManualClock> clock = std::make_shared<quorvel::rt::ManualClock>();
  std::shared_ptr<MappedAddrs> maps = std::make_shared<MappedAddrs>();
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  std::shared_ptr<FakeDirectAddrs> direct = std::make_shared<FakeDirectAddrs>();
  std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<RemoteInbox> inbox = std::make_shared<RemoteInbox>();
  quorvel::rt::CancellationToken cancel;
  RemoteStateContext ctx;
  std::unique_ptr<RemoteStateActor> actor;
};

}  // namespace zevo::testing
