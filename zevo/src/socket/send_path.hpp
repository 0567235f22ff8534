// Where each outgoing transmit of the QUIC transport really goes.
//
//   EndpointIdMappedAddr  -> the remote's actor (it picks the path), offered without waiting
//   RelayMappedAddr       -> the relay transport, as a relay path
//   CustomMappedAddr      -> a custom transport
//   anything else         -> one of our UDP sockets (::ffff:a.b.c.d leaves as IPv4)
//
// Whatever cannot go is dropped and logged; the QUIC transport only ever hears "connection closed".
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "quic/socket.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/remote_map.hpp"
#include "zevo/src/socket/transports/transports_sender.hpp"

namespace zevo {

class Socket;

struct RouteToRemote {
  EndpointId endpoint_id;
  EndpointIdMappedAddr dst;
};
struct RouteToPath {
  NetworkPath path;
};
struct RouteDropped {};  // already logged
using Route = std::variant<RouteToRemote, RouteToPath, RouteDropped>;

// The routing decision for one destination and optional source IP, against the socket's mapped-address maps.
// Logs the drops of unknown mapped destinations and the source-IP warning for endpoint destinations.
Route route_transmit(const SocketAddr& dst, const std::optional<IpAddr>& src, const MappedAddrs& maps);

// The `Sender` of one caller of the QUIC transport: the socket's state and a transports sender.
class Sender {
 public:
  Sender(std::shared_ptr<Socket> sock, std::shared_ptr<const TransportsSender> sender)
      : sock_(std::move(sock)), sender_(std::move(sender)), remote_sender_(transports_datagram_sender(sender_)) {}

  // Never pending. Fails only on a closed socket ("connection closed"); every other failure drops the transmit.
  // Any thread.
  std::expected<void, quorvel::quic::SocketError> poll_send(const quorvel::quic::Transmit& transmit) const;
  std::size_t max_transmit_segments() const { return sender_->max_transmit_segments(); }
  const std::shared_ptr<const TransportsSender>& transports_sender() const { return sender_; }

 private:
  std::shared_ptr<Socket> sock_;
  std::shared_ptr<const TransportsSender> sender_;
  std::shared_ptr<const DatagramSender> remote_sender_;  // the same sender, as the remote actors take it
};

quorvel::quic::SocketError connection_closed_error();

}  // namespace zevo
