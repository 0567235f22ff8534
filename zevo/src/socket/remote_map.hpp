// The registry of per-remote actors: at most one per remote endpoint id, made on first use, fed through a bounded
// inbox, and, when its loop has ended, either removed or restarted with the messages it had not handled.
//
// The socket's send path and its network-change handling only look a remote up and offer it a message without
// waiting; the socket actor's requests go through `send_to_remote_actor`, which waits for room and never loses a
// message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/notify.hpp"
#include "zevo/src/socket/remote_map/messages.hpp"
#include "zevo/src/socket/remote_map/remote_state.hpp"
#include "zevo/src/socket/transports/transports_sender.hpp"

namespace zevo {

// "endpoint state actor stopped": the remote's actor went before it answered.
struct RemoteStateActorStoppedError {
  std::string message() const { return "endpoint state actor stopped"; }
};

// The socket's transports as the remote actors' datagram sends use them.
std::shared_ptr<const DatagramSender> transports_datagram_sender(std::shared_ptr<const TransportsSender> sender);

class RemoteMap {
 public:
  RemoteMap() = default;
  ~RemoteMap();
  RemoteMap(const RemoteMap&) = delete;
  RemoteMap& operator=(const RemoteMap&) = delete;

  // Set once when the socket is built, before the first message; actors run on `executor` and end when `cancel`
  // is cancelled.
  void configure(boost::asio::any_io_executor executor, RemoteStateContext ctx, quorvel::rt::CancellationToken cancel);

  // Read access (any thread): the inbox of a remote's actor, never making one.
  std::shared_ptr<RemoteInbox> get(const EndpointId& id) const;
  std::vector<std::pair<EndpointId, std::shared_ptr<RemoteInbox>>> entries() const;
  std::size_t size() const;
  // Puts an inbox under `id`, replacing any; lets the socket's tests stand in for an actor.
  void insert(const EndpointId& id, std::shared_ptr<RemoteInbox> inbox);

  // Delivers the message, making the actor first when there is none; waits while its inbox is full. A message that
  // meets a closed inbox goes to the actor that replaces it, after the messages the old one left.
  boost::asio::awaitable<void> send_to_remote_actor(const EndpointId& id, RemoteStateMessage msg);

  // Ends every actor (at its next turn).
  void shutdown();

  // How many actors were started, restarts included; and how many ended.
  std::uint64_t spawned() const;
  std::uint64_t reaped() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zevo
