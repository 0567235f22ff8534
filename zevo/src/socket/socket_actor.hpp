// The socket's long-lived task: requests from the endpoint, and (as its services land) reports, link changes and
// port mapping. Ends when its token, a child of the socket's `at_endpoint_closed`, is cancelled.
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

#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "zevo/src/socket/remote_map.hpp"

namespace zevo {

class Socket;

struct ActorNetworkChange {};
struct ActorRelayMapChange {};
struct ActorResolveRemote {
  EndpointId endpoint_id;
  std::vector<TransportsAddr> addrs;
  std::function<void(std::optional<std::string> error)> reply;  // dropped unanswered when the actor stops
};
struct ActorAddConnection {
  EndpointId endpoint_id;
  std::shared_ptr<void> connection;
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

// Starts the actor on a strand of the socket's executor.
std::unique_ptr<ActorTask> spawn_socket_actor(std::shared_ptr<Socket> sock, quorvel::rt::Receiver<ActorMessage> inbox,
                                              quorvel::rt::CancellationToken token);

}  // namespace zevo
