// The actor of one remote endpoint: its connections, the table of its addresses, the path that carries its
// traffic, hole punching and the datagram sends under way. All of it changes only on the actor's own task.
//
// `RemoteStateActor` holds the state and does no waiting: `poll_once(now)` takes the first ready one of its twelve
// sources, in their fixed order, and runs its action to completion; `next_deadline()` says when a timer is next
// due. `run_remote_state_actor` drives it on an executor; tests drive it on a manual clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "zevo/src/socket/biased_rtt_path_selector.hpp"
#include "zevo/src/socket/direct_addrs.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/metrics.hpp"
#include "zevo/src/socket/remote_map/address_lookup.hpp"
#include "zevo/src/socket/remote_map/messages.hpp"
#include "zevo/src/socket/remote_map/path_state.hpp"
#include "zevo/src/socket/remote_map/path_watcher.hpp"
#include "zevo/src/socket/remote_map/send_task.hpp"

namespace zevo {

// The socket's local direct addresses as a versioned value. `version()` is none once the socket has let go of it.
class DirectAddrsSource {
 public:
  virtual ~DirectAddrsSource() = default;
  virtual std::optional<std::uint64_t> version() const = 0;
  virtual std::set<DirectAddr> get() const = 0;
  // `wake` is called (any thread) after every change and when the value goes; until the returned handle is
  // dropped.
  virtual std::shared_ptr<void> on_change(std::function<void()> wake) = 0;
};

struct HolepunchAttempt {
  quorvel::rt::Instant when{};
  std::set<SocketAddr> local_candidates;
  std::set<SocketAddr> remote_candidates;
  // "HolepunchAttempt { when: Instant { .. }, local_candidates: {..}, remote_candidates: {..} }"
  std::string debug_form() const;
};

struct ConnEntry {
  std::shared_ptr<RemoteConnection> handle;  // weak inside: `alive()` is the upgrade
  std::shared_ptr<PathWatcher> watcher;
  std::map<PathIdValue, NetworkPath> path_id_map;
  bool has_direct_path = false;
};

// Everything the map hands each actor.
struct RemoteStateContext {
  std::shared_ptr<quorvel::rt::Clock> clock;
  std::shared_ptr<MappedAddrs> mapped_addrs;
  std::shared_ptr<SocketMetrics> metrics;
  std::shared_ptr<DirectAddrsSource> direct_addrs;
  std::shared_ptr<RemoteAddressLookup> address_lookup;
  std::shared_ptr<const PathSelector> path_selector;
  // Calls the function once when `clock` reaches the instant (spurious or early calls are harmless). None: an Asio
  // timer on the steady clock, which then must be `clock`. A simulation in virtual time sets its own.
  std::function<void(quorvel::rt::Instant, std::function<void()>)> call_at;
};

// Fixed by the multipath extension: APPLICATION_ABANDON_PATH.
inline constexpr std::uint64_t APPLICATION_ABANDON_PATH = 0x3e;
// Our choices, each with its reason.
inline constexpr std::chrono::seconds ACTOR_IDLE_TIMEOUT{60};        // a remote not used for a minute is let go
inline constexpr std::chrono::seconds QUALITY_TICK{60};              // re-punch at most once a minute when slow
inline constexpr std::chrono::nanoseconds GOOD_ENOUGH_RTT{10'000'000};  // a LAN-like path needs no better one
inline constexpr std::chrono::seconds RELAY_PATH_IDLE_TIMEOUT{30};   // relay paths stay up between keep-alives
inline constexpr std::chrono::milliseconds PATH_OPEN_RETRY_DELAY{333};  // ids come back within a few RTTs
inline constexpr std::chrono::seconds HOLEPUNCH_SPACING{5};           // one round per 5 s with unchanged candidates
inline constexpr std::chrono::milliseconds HOLEPUNCH_RETRY_DELAY{100};  // the candidates usually arrive by then

// The arms of the loop, in the order they are polled.
enum class LoopArm {
  Cancelled = 1,
  SendTaskDone,
  Message,
  PathEvent,
  RemoteCandidates,
  ConnectionClosed,
  DirectAddrs,
  ScheduledPathOpen,
  ScheduledHolepunch,
  Lookup,
  QualityTick,
  IdleTimeout,
};

class RemoteStateActor {
 public:
  RemoteStateActor(EndpointId remote, RemoteStateContext ctx, std::shared_ptr<RemoteInbox> inbox,
                   quorvel::rt::CancellationToken cancel);
  ~RemoteStateActor();
  RemoteStateActor(const RemoteStateActor&) = delete;
  RemoteStateActor& operator=(const RemoteStateActor&) = delete;

  // Called whenever a source may have become ready (any thread).
  void set_waker(std::function<void()> wake);

  // Handles the messages an ended actor of this remote left behind, then arms the idle deadline and the tick.
  void start(std::vector<RemoteStateMessage> initial);
  // Takes the first ready arm and runs it; none when no arm is ready. After an arm that ends the loop, `ended()`.
  std::optional<LoopArm> poll_once();
  bool ended() const { return ended_; }
  // The earliest instant at which a timer arm becomes ready.
  quorvel::rt::Instant next_deadline() const;
  // Shutdown: closes the inbox and returns the messages still queued, in arrival order.
  std::vector<RemoteStateMessage> finish();

  // Operations (public for the loop's tests; each runs to completion).
  void handle_message(RemoteStateMessage msg);
  void do_holepunching();
  void select_path();

  // Read access for tests and diagnostics.
  const EndpointId& remote() const { return remote_; }
  const std::optional<NetworkPath>& selected_path() const { return selected_path_; }
  const RemotePathState& path_table() const { return path_table_; }
  const std::map<ConnId, ConnEntry>& connections() const { return connections_; }
  const std::optional<HolepunchAttempt>& last_hp() const { return last_hp_; }
  std::optional<quorvel::rt::Instant> scheduled_holepunch() const { return scheduled_holepunch_; }
  std::optional<quorvel::rt::Instant> scheduled_path_open() const { return scheduled_path_open_; }
  const std::deque<NetworkPath>& pending_open_paths() const { return pending_open_paths_; }
  std::size_t send_task_count() const { return send_tasks_.size(); }
  bool lookup_running() const { return lookup_stream_ != nullptr; }
  bool busy() const;
  const RemoteStateContext& context() const { return ctx_; }
  quorvel::rt::Instant now() const { return ctx_.clock->now(); }

 private:
  struct Subscription {
    ConnId id;
    std::shared_ptr<ConnSubscription> sub;
    bool paths_ended = false;
    bool candidates_ended = false;
    bool close_done = false;
  };

  void wake() const;

  // Message handlers.
  void on_send_datagram(RemoteSendDatagram& m);
  void on_add_connection(RemoteAddConnection& m);
  void on_resolve(RemoteResolve& m);
  void on_network_change(const RemoteNetworkChange& m);

  // Paths.
  std::optional<NetworkPath> add_open_path(ConnId id, ConnEntry& entry, PathIdValue path_id);
  void open_path(ConnId id, ConnEntry& entry, const NetworkPath& path);
  void set_path_status(ConnId id, RemoteConnection& conn, PathIdValue path_id, const NetworkPath& path);
  bool open_on_a_live_connection(const NetworkPath& path) const;
  void on_path_event(ConnId id, const PathEventItem& item);
  void on_path_abandoned(ConnId id, ConnEntry& entry, const qp::Abandoned& ev);
  void on_connection_closed(ConnId id, const ConnCloseReport& report);

  // Addresses.
  std::set<SocketAddr> local_candidate_addrs();
  void update_local_nat_candidates(RemoteConnection& conn, const std::set<SocketAddr>& wanted);
  void on_lookup_event(LookupStream::Event ev);
  void quality_check();

  // Arms.
  bool poll_send_tasks();
  bool poll_path_events();
  bool poll_candidate_events();
  bool poll_close_notifications();

  EndpointId remote_;
  RemoteStateContext ctx_;
  std::shared_ptr<RemoteInbox> inbox_;
  quorvel::rt::CancellationToken cancel_;
  std::optional<quorvel::rt::CancellationToken::Registration> cancel_registration_;
  std::shared_ptr<void> direct_addrs_registration_;
  std::shared_ptr<std::function<void()>> wake_;

  std::map<ConnId, ConnEntry> connections_;
  std::vector<Subscription> subscriptions_;
  RemotePathState path_table_;
  std::deque<NetworkPath> pending_open_paths_;
  std::optional<quorvel::rt::Instant> scheduled_holepunch_;
  std::optional<quorvel::rt::Instant> scheduled_path_open_;
  std::optional<HolepunchAttempt> last_hp_;
  std::optional<NetworkPath> selected_path_;
  std::optional<std::uint64_t> direct_addrs_version_;
  std::set<DirectAddr> direct_addrs_seen_;
  std::unique_ptr<LookupStream> lookup_stream_;
  std::vector<std::unique_ptr<SendTask>> send_tasks_;

  quorvel::rt::Instant idle_deadline_{};
  quorvel::rt::Instant next_tick_{};
  bool ended_ = false;
};

class Socket;
// The socket's direct addresses; the followers it starts run on `executor`.
std::shared_ptr<DirectAddrsSource> socket_direct_addrs(const std::shared_ptr<Socket>& sock,
                                                      boost::asio::any_io_executor executor);

// Runs the actor until its loop ends, inside the span `RemoteStateActor{remote=..}`; returns the messages still
// queued. Spawn it on a `carry_spans` executor so that the span stays with the task across its waits.
boost::asio::awaitable<std::vector<RemoteStateMessage>> run_remote_state_actor(
    std::shared_ptr<RemoteStateActor> actor, std::vector<RemoteStateMessage> initial);

// "Ip(1.2.3.4:5)", "Ip(10.0.0.1->1.2.3.4:5)", "Relay(https://r/, 0123456789)", "Custom(..)", "Custom(..->..)".
std::string network_path_text(const NetworkPath& p);

}  // namespace zevo
