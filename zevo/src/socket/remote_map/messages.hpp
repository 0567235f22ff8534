// What other tasks hand a remote's actor, and the bounded inbox they hand it through.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rt/notify.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/network_path.hpp"
#include "zevo/src/socket/remote_map/connection_facade.hpp"
#include "zevo/src/socket/remote_map/path_state.hpp"
#include "zevo/src/socket/remote_map/path_watcher.hpp"
#include "zevo/src/socket/transports/transport_io.hpp"

namespace zevo {

// One transmit, its bytes shared by every path it goes to.
struct OwnedTransmit {
  EcnCodepoint ecn = 0;
  std::shared_ptr<const std::vector<std::byte>> contents;
  std::optional<std::uint16_t> segment_size;
};

// Puts one transmit on one network path: pending (the waker is called when it may go), sent, or an error.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual SendResult poll_send(const Waker& waker, const NetworkPath& path, std::optional<std::uint16_t> segment_size,
                               std::span<const std::byte> contents, EcnCodepoint ecn) const = 0;
};

struct RemoteSendDatagram {
  std::shared_ptr<const DatagramSender> sender;
  OwnedTransmit transmit;
};
struct RemoteAddConnection {
  std::shared_ptr<RemoteConnection> connection;  // holds the QUIC connection weakly
  std::function<void(std::shared_ptr<PathWatcher>)> reply;
};
struct RemoteResolve {
  std::vector<TransportsAddr> addrs;
  // Called at most once: success (none) or the lookup's error. Dropped unanswered when the actor ends first.
  std::function<void(ResolveResult)> reply;
};
struct RemoteNetworkChange {
  bool is_major = false;
};
using RemoteStateMessage = std::variant<RemoteSendDatagram, RemoteAddConnection, RemoteResolve, RemoteNetworkChange>;
// "SendDatagram(..)", "AddConnection(7)", "ResolveRemote(..)", "NetworkChange { is_major: true }".
std::string remote_message_debug(const RemoteStateMessage& m);

inline constexpr std::size_t REMOTE_INBOX_CAPACITY = 16;

// The bounded inbox of one actor. Senders on any thread; one receiver (the actor).
class RemoteInbox {
 public:
  explicit RemoteInbox(std::size_t capacity = REMOTE_INBOX_CAPACITY) : capacity_(capacity) {}
  virtual ~RemoteInbox() = default;

  // False when the inbox is full or closed; the message is then dropped. Virtual so that the socket's tests can
  // record what its readers offer.
  virtual bool try_send(RemoteStateMessage msg);
  // Waits for room. Gives the message back when the inbox is (or becomes) closed.
  boost::asio::awaitable<std::optional<RemoteStateMessage>> send(RemoteStateMessage msg);

  std::optional<RemoteStateMessage> try_recv();
  std::size_t len() const;
  bool is_closed() const;
  // Refuses further messages and returns those still queued, in arrival order.
  std::vector<RemoteStateMessage> close_and_drain();
  // Called (outside the lock) after every accepted message.
  void set_waker(std::function<void()> wake);

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards queue_, closed_, wake_
  std::deque<RemoteStateMessage> queue_;
  bool closed_ = false;
  std::function<void()> wake_;
  quorvel::rt::Notify room_;
};

}  // namespace zevo
