// What the path layer's machines ask their driver to do. A machine appends actions to a caller-owned list and does
// no I/O; the driver seals messages (it assigns the sequence numbers), applies the probe budgets to sends marked
// `unvalidated_destination` (a refused one is simply not sent), hands datagrams to the network and publishes
// events, in list order.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "quic/path/types.hpp"
#include "quic/path/wire.hpp"
#include "rt/clock.hpp"

namespace quorvel::quic::path {

using rt::Duration;
using rt::Instant;

// A message for one network path: to its remote address, from `from` when the path has a fixed local IP (a reply:
// the local IP its probe arrived on).
struct SendOnPath {
  SocketAddr to;
  std::optional<IpAddr> from;
  Message msg;
  std::size_t pad_to = 0;                // PROBE/PROBE_REPLY: whole packet size on the wire; 0 = unpadded
  bool unvalidated_destination = false;  // a probe to a destination that is no open path: budgets apply
  friend bool operator==(const SendOnPath&, const SendOnPath&) = default;
};
// A message that travels like the connection's QUIC packets (the Available path, else the presented remote).
struct SendOnCarrier {
  Message msg;
  friend bool operator==(const SendOnCarrier&, const SendOnCarrier&) = default;
};
struct EmitPath {
  PathEvent event;
  friend bool operator==(const EmitPath&, const EmitPath&) = default;
};
struct EmitCandidate {
  CandidateEvent event;
  friend bool operator==(const EmitCandidate&, const EmitCandidate&) = default;
};
// The observed-address client has a new value for the connection's watchable.
struct SetObserved {
  SocketAddr addr;
  friend bool operator==(const SetObserved&, const SetObserved&) = default;
};
using Action = std::variant<SendOnPath, SendOnCarrier, EmitPath, EmitCandidate, SetObserved>;
using Actions = std::vector<Action>;

// An authenticated control packet as it arrived: the real source (IPv4 in ::ffff: form, relay and custom paths as
// their mapped addresses), the local IP it was sent to, its header sequence number and its size on the wire.
struct Arrival {
  SocketAddr source;
  std::optional<IpAddr> local_ip;
  std::uint64_t seq = 0;
  std::size_t size = 0;
};

// Earlier of two optional deadlines.
inline std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace quorvel::quic::path
