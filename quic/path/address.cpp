/*
 * Classifies, normalises, orders and filters socket addresses. Two normal forms exist: canonical()
 * yields plain IPv4 for candidate lists, path_form() the mapped IPv6 form for path remotes. The
 * same IPv4 address does not compare equal across the two, so convert before comparing.
 * probe_targets() runs a candidate list through the filter and canonical(), then sorts it and
 * removes duplicates.
 */
#include "quic/path/address.hpp"

#include <algorithm>
#include <tuple>

namespace quorvel::quic::path {

namespace {
constexpr std::array<std::uint8_t, 6> kMappedPrefix{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};

// The conversion throws for an IPv6 address that is not IPv4-mapped, so callers check for that
// first.
boost::asio::ip::address_v4 v4_of(const IpAddr& ip) {
  if (ip.is_v4()) return ip.to_v4();
  return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
}
}  // namespace

bool is_ipv4(const SocketAddr& a) {
  const IpAddr ip = a.address();
  return ip.is_v4() || ip.to_v6().is_v4_mapped();
}

AddressClass address_class(const SocketAddr& a) {
  const IpAddr ip = a.address();
  if (!ip.is_v6()) return AddressClass::Ip;
  const auto b = ip.to_v6().to_bytes();
  if (!std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin())) return AddressClass::Ip;
  // The kind word is big-endian: bytes 00 03 give 3, a custom address. An unlisted value such as 2
  // becomes OtherMapped, for which path_kind() returns none.
  const std::uint16_t kind = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  switch (kind) {
    case 0:
      return AddressClass::EndpointMapped;
    case 1:
      return AddressClass::RelayMapped;
    case 3:
      return AddressClass::CustomMapped;
    default:
      return AddressClass::OtherMapped;
  }
}

std::optional<PathKind> path_kind(const SocketAddr& a) {
  switch (address_class(a)) {
    case AddressClass::Ip:
      return PathKind::Direct;
    case AddressClass::RelayMapped:
      return PathKind::Relay;
    case AddressClass::CustomMapped:
      return PathKind::Custom;
    default:
      return std::nullopt;
  }
}

SocketAddr canonical(const SocketAddr& a) {
  const IpAddr ip = a.address();
  if (ip.is_v4()) return a;
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return SocketAddr(v4_of(ip), a.port());
  // A scope id takes part in address equality, so a leftover one would make two copies of the same
  // global address differ.
  if (!v6.is_link_local()) v6.scope_id(0);
  return SocketAddr(v6, a.port());
}

SocketAddr path_form(const SocketAddr& a) {
  const IpAddr ip = a.address();
  if (ip.is_v4()) return SocketAddr(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4()), a.port());
  auto v6 = ip.to_v6();
  if (!v6.is_link_local() && !v6.is_multicast()) v6.scope_id(0);
  return SocketAddr(v6, a.port());
}

bool is_unsendable(const SocketAddr& a) {
  if (a.port() == 0) return true;
  const IpAddr ip = a.address();
  if (is_ipv4(a)) {
    const auto v4 = v4_of(ip);
    return v4.is_unspecified() || v4.is_multicast() || v4 == boost::asio::ip::address_v4::broadcast();
  }
  const auto v6 = ip.to_v6();
  return v6.is_unspecified() || v6.is_multicast();
}

bool is_loopback(const SocketAddr& a) {
  if (is_ipv4(a)) return v4_of(a.address()).is_loopback();
  return a.address().to_v6().is_loopback();
}

bool is_link_local(const SocketAddr& a) {
  if (is_ipv4(a)) return (v4_of(a.address()).to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
  return a.address().to_v6().is_link_local();
}

// The scope id is compared last so that this order agrees with operator==, which the duplicate
// removal in probe_targets() relies on. Mapped IPv4 sorts among the IPv6 addresses.
bool addr_less(const SocketAddr& a, const SocketAddr& b) {
  const bool a4 = a.address().is_v4(), b4 = b.address().is_v4();
  if (a4 != b4) return a4;
  if (a4) return std::tuple(a.address().to_v4().to_uint(), a.port()) < std::tuple(b.address().to_v4().to_uint(), b.port());
  const auto av = a.address().to_v6(), bv = b.address().to_v6();
  return std::tuple(av.to_bytes(), a.port(), av.scope_id()) < std::tuple(bv.to_bytes(), b.port(), bv.scope_id());
}

bool is_probe_target(const SocketAddr& candidate, const TargetFilter& filter) {
  const SocketAddr c = canonical(candidate);
  if (is_unsendable(c) || address_class(c) != AddressClass::Ip || is_link_local(c)) return false;
  // Compares exact values including the port, so own_candidates must already be canonical.
  if (std::find(filter.own_candidates.begin(), filter.own_candidates.end(), c) != filter.own_candidates.end())
    return false;
  if (is_loopback(c) &&
      std::none_of(filter.own_candidates.begin(), filter.own_candidates.end(), [](const SocketAddr& o) { return is_loopback(o); }))
    return false;
  // An empty can_send_family lets both families pass.
  if (filter.can_send_family && !filter.can_send_family(is_ipv4(c))) return false;
  return true;
}

std::vector<SocketAddr> probe_targets(std::span<const SocketAddr> candidates, const TargetFilter& filter) {
  std::vector<SocketAddr> out;
  for (const auto& c : candidates)
    if (is_probe_target(c, filter)) out.push_back(canonical(c));
  // std::unique drops only adjacent equals, so the sort must come first.
  std::sort(out.begin(), out.end(), addr_less);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvel::quic::path
