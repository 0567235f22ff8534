// What the path layer needs of the socket beneath the transport: sending its control packets, who a relay path's
// mapped address speaks for, and which families it can send.
//
// The endpoint takes one at creation (EndpointConfig::path_environment). Without one the layer sends through the
// endpoint's Socket, knows no relay path and can send both families.
#pragma once

#include "quic/socket.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvel::quic {

// A peer's Ed25519 key, as its TLS raw public key carries it.
using PeerKey = std::array<std::uint8_t, 32>;

enum class AddressFamily { V4, V6 };

struct OutgoingDatagram {
  SocketAddr destination;
  std::span<const std::byte> contents;
  std::optional<IpAddr> source;  // never set for an endpoint-id mapped address
  EcnCodepoint ecn = 0;
  std::optional<std::uint16_t> segment_size;
};

class PathEnvironment {
 public:
  virtual ~PathEnvironment() = default;
  // Never blocks; a datagram that cannot go now is lost. Any thread.
  virtual void send(const OutgoingDatagram& d) = 0;
  // The endpoint id a relay path's mapped address stands for; none when the address is no known relay path.
  virtual std::optional<PeerKey> relay_source(const SocketAddr& relay_mapped) const = 0;
  // Whether an IP socket of that family is bound.
  virtual bool can_send_family(AddressFamily f) const = 0;
};

}  // namespace quorvel::quic
