// The socket's long-lived task: requests from the endpoint, the periodic report and report results, changes of the
// local addresses, of the port mapping and of the machine's interfaces (with rebinding and a wait for a default
// route). Ends when its token, a child of the socket's `at_endpoint_closed`, is cancelled.
//
// `SocketActor` holds the state and one action per source; it does no waiting of its own beyond what an action
// awaits, and takes the time from the socket's clock, so tests drive it directly. `spawn_socket_actor` runs it:
// every source has a follower that posts one event into the actor's queue and waits until the actor has handled
// it, so the queue's order is the fairness and no source can starve another.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quic/endpoint.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "zevo/src/socket/local_addrs.hpp"
#include "zevo/src/socket/network_change.hpp"
#include "zevo/src/socket/no_route_retry.hpp"
#include "zevo/src/socket/remote_map.hpp"
#include "zevo/src/socket/transports/ip/rebindable_socket.hpp"
#include "zevo/src/socket/transports/transport_io.hpp"

namespace zevo {

class Socket;

struct ActorNetworkChange {};
struct ActorRelayMapChange {};
struct ActorResolveRemote {
  EndpointId endpoint_id;
  std::vector<TransportsAddr> addrs;
  std::function<void(ResolveResult)> reply;  // dropped unanswered when the actor stops
};
struct ActorAddConnection {
  EndpointId endpoint_id;
  std::shared_ptr<RemoteConnection> connection;  // holds the QUIC connection weakly
  std::function<void(std::shared_ptr<PathWatcher>)> reply;
};
struct ActorDirectAddrRefresh {};
using ActorMessage = std::variant<ActorNetworkChange, ActorRelayMapChange, ActorResolveRemote, ActorAddConnection,
                                  ActorDirectAddrRefresh>;
// "NetworkChange", "RelayMapChange", "ResolveRemote(..)", "AddConnection(..)", "DirectAddrRefresh".
const char* actor_message_debug(const ActorMessage& m);

inline constexpr std::size_t ACTOR_INBOX_CAPACITY = 256;

// The handle of the running actor task. Dropping it aborts the task.
class ActorTask {
 public:
  enum class Outcome { Finished, Failed, TimedOut };

  ActorTask(boost::asio::any_io_executor strand) : state_(std::make_shared<State>(std::move(strand))) {}
  ActorTask(const ActorTask&) = delete;
  ActorTask& operator=(const ActorTask&) = delete;
  ~ActorTask() { abort(); }

  // Waits up to `bound` for the task to end. `error` receives the failure's text for Outcome::Failed.
  boost::asio::awaitable<Outcome> wait_for(std::chrono::milliseconds bound, std::string& error);
  // Stops the task at its next wait. Any thread.
  void abort();
  bool finished() const { return state_->finished.load(std::memory_order_acquire); }

  struct State {
    explicit State(boost::asio::any_io_executor s) : strand(std::move(s)) {}
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal abort_signal;  // emitted on the strand only
    std::atomic<bool> finished{false};
    std::mutex mutex;   // guards error
    std::string error;  // set when the task ended by an exception or an abort
  };
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Runs `body` on `strand` as an abortable task.
std::unique_ptr<ActorTask> spawn_actor_task(boost::asio::any_io_executor strand, boost::asio::awaitable<void> body);

// What the actor works with besides the socket's shared state.
struct SocketActorParts {
  std::shared_ptr<Socket> sock;
  std::shared_ptr<quorvel::quic::Endpoint> endpoint;           // absent in tests without QUIC
  std::vector<std::shared_ptr<RebindableSocket>> ip_sockets;   // IPv4 transports, then IPv6
  std::vector<std::shared_ptr<RelayTransport>> relays;
};

class SocketActor {
 public:
  // `periodic` is the first periodic timer (made at construction, first tick at once).
  SocketActor(SocketActorParts parts, PeriodicTimer periodic);

  // The start: the monitor's current state becomes the actor's, and the endpoint's data is published once.
  void start();

  // One action per source. Each counts and logs as the socket's metrics and log table say.
  void count_tick();                                             // every iteration
  boost::asio::awaitable<void> on_message(ActorMessage msg);     // inbox
  void on_inbox_closed();
  void on_periodic_tick();                                       // a tick of the periodic timer may be due
  void on_local_addrs(const LocalAddrList& list);
  void on_local_addrs_stopped();
  void on_report(const NetReportValue::Value& value);
  void on_report_stopped();
  void on_report_finished();
  void on_report_finished_closed();
  void on_portmap(const std::optional<SocketAddr>& external);
  void on_portmap_closed();
  void on_link_change(const InterfaceState& state);
  void on_link_change_closed();
  void on_retry_deadline();                                      // the retry deadline may be reached

  bool inbox_closed() const { return inbox_closed_; }
  bool portmap_closed() const { return portmap_closed_; }
  quorvel::rt::Instant periodic_deadline() const { return requests_.periodic.next; }
  quorvel::rt::Duration periodic_period() const { return requests_.periodic.period; }
  std::optional<quorvel::rt::Instant> retry_deadline() const { return retry_.deadline(); }
  std::optional<ReportReason> pending_reason() const { return requests_.pending; }
  const InterfaceState& interface_state() const { return state_; }
  Socket& socket() const { return *parts_.sock; }

 private:
  void rebind_ip_transports();
  void hand_on(bool is_major);

  SocketActorParts parts_;
  ReportRequests requests_;
  NoRouteRetry retry_;
  InterfaceState state_;
  bool inbox_closed_ = false;
  bool portmap_closed_ = false;
};

// Runs the actor on a strand of the socket's executor until `token` is cancelled (or the task is aborted).
std::unique_ptr<ActorTask> spawn_socket_actor(std::unique_ptr<SocketActor> actor,
                                              quorvel::rt::Receiver<ActorMessage> inbox,
                                              quorvel::rt::Receiver<std::monostate> report_finished,
                                              quorvel::rt::CancellationToken token);

// "Instant { tv_sec: .., tv_nsec: .. }", seconds and nanoseconds of the steady clock.
std::string instant_debug(quorvel::rt::Instant t);

}  // namespace zevo
