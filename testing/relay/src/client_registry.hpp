#pragma once

// The relay's table of connected clients by endpoint id. Single-threaded: the fixture runs
// one io_context on one thread, so nothing here is locked.

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "zevo-base/src/key.hpp"

namespace quorvel::testing {

// One whole relay frame, sent as one binary WebSocket message.
using FrameBytes = std::vector<std::uint8_t>;

// One connected, authenticated client as the registry sees it.
class RelayPeer {
 public:
  virtual ~RelayPeer() = default;
  // Queues one relay frame for the client.
  virtual void deliver(FrameBytes frame) = 0;
  // Another connection took over this endpoint id; it receives no more datagrams.
  virtual void superseded() = 0;
  // Ends the connection at once (fixture shut-down).
  virtual void close_now() = 0;
};

class ClientRegistry {
 public:
  // The newest connection of an id wins; the one it replaces is told so.
  void add(const zevo::PublicKey& id, const std::shared_ptr<RelayPeer>& peer);
  // Removes `peer` if it still holds `id`, and sends EndpointGone to each client that sent it datagrams.
  void remove(const zevo::PublicKey& id, const RelayPeer* peer);
  std::shared_ptr<RelayPeer> find(const zevo::PublicKey& id) const;
  // Remembers that `sender` sent to `destination`, to tell `sender` when `destination` leaves.
  void note_sender(const zevo::PublicKey& destination, const zevo::PublicKey& sender);

  // Every connection, authenticated or not, for the shut-down.
  void track(const std::shared_ptr<RelayPeer>& peer);
  // Closes every connection; from now on a leaving client notifies nobody.
  void shut_down();

 private:
  std::unordered_map<zevo::PublicKey, std::weak_ptr<RelayPeer>> clients_;
  std::unordered_map<zevo::PublicKey, std::set<zevo::PublicKey>> senders_;
  std::vector<std::weak_ptr<RelayPeer>> all_;
  bool closing_ = false;
};

}  // namespace quorvel::testing
