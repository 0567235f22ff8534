// Address forms and classes as the path layer uses them.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "quic/socket.hpp"

namespace quorvel::quic::path {

// The socket layer hands the transport fake IPv6 addresses (prefix fd15:070a:510b, then a kind word) for what is not
// a UDP address: a remote endpoint as a whole, a path through a relay, an address of a custom transport.
enum class AddressClass { Ip, EndpointMapped, RelayMapped, CustomMapped, OtherMapped };
AddressClass address_class(const SocketAddr& a);

enum class PathKind { Direct, Relay, Custom };
// None for addresses no path can have (endpoint-mapped and unknown mapped kinds).
std::optional<PathKind> path_kind(const SocketAddr& a);

// Candidate lists: IPv4-mapped → plain IPv4, scope id kept only for fe80::/10.
SocketAddr canonical(const SocketAddr& a);
// Path remotes as the transport sees them: IPv4 → ::ffff: form, scope id kept only for fe80::/10 and ff00::/8.
SocketAddr path_form(const SocketAddr& a);

// Addresses that can never be a destination: unspecified, multicast, broadcast, port 0.
bool is_unsendable(const SocketAddr& a);
bool is_loopback(const SocketAddr& a);
bool is_link_local(const SocketAddr& a);
bool is_ipv4(const SocketAddr& a);  // plain or IPv4-mapped

// What the probe-target filter needs to know of our side.
struct TargetFilter {
  std::span<const SocketAddr> own_candidates;  // our advertised set (canonical)
  std::function<bool(bool ipv4)> can_send_family;
};
// Whether a peer-supplied candidate may be probed: never unsendable or mapped addresses, never our own advertised
// candidates, never link-local, loopback only when we advertise a loopback candidate, only families we can send.
bool is_probe_target(const SocketAddr& candidate, const TargetFilter& filter);
// Filters and canonicalises, ascending, without duplicates.
std::vector<SocketAddr> probe_targets(std::span<const SocketAddr> candidates, const TargetFilter& filter);

// Ordering of addresses for sets and lists: IPv4 before IPv6, then bytes, port, scope id.
bool addr_less(const SocketAddr& a, const SocketAddr& b);

}  // namespace quorvel::quic::path
