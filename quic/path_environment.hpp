// What the path layer needs of the socket beneath the transport: sending its control packets, telling relay and
// custom addresses from real ones, and who a relay address speaks for.
//
// The endpoint takes one at creation (EndpointConfig::path_environment). Without one the layer sends through the
// endpoint's Socket, treats every address as a real one and can send the families of the socket's local address.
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

// What an address the transport sees stands for.
enum class AddressKind {
  Direct,          // a real UDP address (IPv4 in its IPv4-mapped form)
  Relay,           // a relay path (relay and endpoint id), by its mapped address
  Custom,          // a custom transport's address, by its mapped address
  EndpointMapped,  // an endpoint-id mapped address: no path, the remote's actor picks one
};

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
  virtual AddressKind address_kind(const SocketAddr& a) const = 0;
  // The endpoint id a relay path's mapped address stands for; none when the address is no known relay path.
  virtual std::optional<PeerKey> relay_source(const SocketAddr& relay_mapped) const = 0;
  // Whether an IP socket of that family is bound.
  virtual bool can_send_family(AddressFamily f) const = 0;
};

}  // namespace quorvel::quic
