// The registry of per-remote actors, and the messages they take.
//
// The socket's send path only looks a remote up and offers it a datagram without waiting; the socket actor creates
// remotes. Until the remote-state actor exists, `DirectRemoteActor` stands in: it sends a remote's datagrams to every
// direct IP address it was given.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/network_path.hpp"
#include "zevo/src/socket/transports/transports_sender.hpp"

namespace zevo {

// A transmit whose bytes the message owns.
struct OwnedTransmit {
  EcnCodepoint ecn = 0;
  std::vector<std::byte> contents;
  std::optional<std::uint16_t> segment_size;
};

// The connection's path-information handle: the remote's actor writes the connection's selected path into it.
class PathWatcher {
 public:
  std::optional<NetworkPath> selected_path() const {
    std::lock_guard lock(mutex_);
    return selected_;
  }
  void set_selected_path(std::optional<NetworkPath> p) {
    std::lock_guard lock(mutex_);
    selected_ = std::move(p);
  }

 private:
  mutable std::mutex mutex_;  // guards selected_
  std::optional<NetworkPath> selected_;
};

// "endpoint state actor stopped": a reply channel was dropped without an answer, or a message was not accepted.
struct RemoteStateActorStoppedError {
  std::string message() const { return "endpoint state actor stopped"; }
};

struct RemoteSendDatagram {
  std::shared_ptr<const TransportsSender> sender;
  OwnedTransmit transmit;
};
struct RemoteResolve {
  std::vector<TransportsAddr> addrs;
  // Called once: success, or the reason the remote cannot be reached. Never called when the actor stops first.
  std::function<void(std::optional<std::string> error)> reply;
};
struct RemoteAddConnection {
  std::shared_ptr<void> connection;  // the QUIC connection, opaque here
  std::function<void(std::shared_ptr<PathWatcher>)> reply;
};
struct RemoteNetworkChange {
  bool is_major = false;
};
using RemoteStateMessage = std::variant<RemoteSendDatagram, RemoteResolve, RemoteAddConnection, RemoteNetworkChange>;
std::string remote_message_debug(const RemoteStateMessage& m);

// The sending end of one remote actor's bounded inbox (capacity 16). Thread-safe.
class RemoteInbox {
 public:
  virtual ~RemoteInbox() = default;
  // False when the inbox is full or the actor has ended; the message is then dropped.
  virtual bool try_send(RemoteStateMessage msg) = 0;
};

inline constexpr std::size_t REMOTE_INBOX_CAPACITY = 16;

// Endpoint id to inbox. Lookups and inserts take a short lock; nothing waits under it.
class RemoteMap {
 public:
  std::shared_ptr<RemoteInbox> get(const EndpointId& id) const;
  void insert(const EndpointId& id, std::shared_ptr<RemoteInbox> inbox);
  void remove(const EndpointId& id);
  // A snapshot of the entries, in the map's order.
  std::vector<std::pair<EndpointId, std::shared_ptr<RemoteInbox>>> entries() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;  // guards actors_
  std::map<EndpointId, std::shared_ptr<RemoteInbox>> actors_;
};

// Stand-in actor of one remote: known direct IP addresses, datagrams fanned out to all of them. It runs its inbox
// on the executor it was given, one message at a time.
class DirectRemoteActor final : public RemoteInbox, public std::enable_shared_from_this<DirectRemoteActor> {
 public:
  DirectRemoteActor(boost::asio::any_io_executor executor, EndpointId id) : executor_(std::move(executor)), id_(id) {}
  bool try_send(RemoteStateMessage msg) override;
  // Ends the actor: later messages are refused and queued ones dropped.
  void stop();
  std::vector<SocketAddr> direct_addrs() const;

 private:
  void drain();
  void handle(RemoteStateMessage& msg);

  boost::asio::any_io_executor executor_;
  EndpointId id_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<RemoteStateMessage> queue_;
  bool draining_ = false;
  bool stopped_ = false;
  std::vector<SocketAddr> direct_;
};

// Finds the remote's actor or makes one (with its endpoint-id mapped address), then hands it the message. The
// stand-in's inbox is never full for long; a message it refuses is reported as false.
bool send_to_remote_actor(RemoteMap& map, MappedAddrs& mapped, const boost::asio::any_io_executor& executor,
                          const EndpointId& id, RemoteStateMessage msg);

}  // namespace zevo
