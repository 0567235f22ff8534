// An IP transport's socket as the socket actor rebinds it: the monitor's rebindable UDP socket, and the local
// address the rest of the socket sees, published separately as a watchable value (the actor publishes it after a
// rebind, which wakes the local-address list).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "rt/watchable.hpp"
#include "zevo/src/netmon/rebindable_udp_socket.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

class RebindableSocket {
 public:
  explicit RebindableSocket(std::shared_ptr<netmon::RebindableUdpSocket> socket);

  // The socket the transport sends and receives on; it stays the same object across rebinds.
  const std::shared_ptr<netmon::RebindableUdpSocket>& socket() const { return socket_; }
  // Binds a new socket like the old one (same IP, the old port when it is free, else the configured one) and
  // gives its local address, or the error's text. Any thread.
  std::expected<SocketAddr, std::string> rebind();

  // The local address as published to the socket's local-address list.
  const quorvel::rt::Watchable<SocketAddr>& published_local_addr() const { return published_; }
  // Publishes `a`; true when it differs from the published one (its watchers are woken).
  bool publish_local_addr(const SocketAddr& a) { return published_.set(a); }

 private:
  std::shared_ptr<netmon::RebindableUdpSocket> socket_;
  quorvel::rt::Watchable<SocketAddr> published_;
};

}  // namespace zevo
