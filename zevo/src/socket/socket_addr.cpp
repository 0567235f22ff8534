/*
 * Prints, compares and converts the IP addresses and UDP socket addresses of the socket layer.
 * IPv4 and IPv6 take separate paths, since asio's `to_v4` and `to_v6` throw on an address of the
 * other family. Equality and ordering look at the same parts, so two addresses are equal exactly
 * when neither sorts first, and an IPv4 address differs from its mapped IPv6 form until one of
 * them is converted.
 */
#include "zevo/src/socket/socket_addr.hpp"

#include <algorithm>

namespace zevo {

namespace ip = boost::asio::ip;

std::string ip_to_string(const IpAddr& a) {
  if (a.is_v4()) return a.to_v4().to_string();
  // Asio would print an interface name for the scope; we print its number.
  ip::address_v6 v6 = a.to_v6();
  std::uint32_t scope = v6.scope_id();
  v6.scope_id(0);
  std::string s = v6.to_string();
  if (scope != 0) s += "%" + std::to_string(scope);
  return s;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return ip_to_string(ip) + ":" + std::to_string(port);
  return "[" + ip_to_string(ip) + "]:" + std::to_string(port);
}

bool operator==(const SocketAddr& a, const SocketAddr& b) {
  if (a.ip.is_v4() != b.ip.is_v4()) return false;
  if (a.ip.is_v4()) return a.ip.to_v4() == b.ip.to_v4() && a.port == b.port;
  // `to_bytes` leaves out the scope id, so it is compared on its own: fe80::1%3 and fe80::1%4 with
  // the same port are different addresses.
  return a.ip.to_v6().to_bytes() == b.ip.to_v6().to_bytes() && a.port == b.port && a.flowinfo == b.flowinfo &&
         a.scope_id() == b.scope_id();
}

std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b) {
  if (a.ip.is_v4() != b.ip.is_v4()) return a.ip.is_v4() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.ip.is_v4()) {
    if (auto c = a.ip.to_v4().to_uint() <=> b.ip.to_v4().to_uint(); c != 0) return c;
    return a.port <=> b.port;
  }
  auto ab = a.ip.to_v6().to_bytes();
  auto bb = b.ip.to_v6().to_bytes();
  if (auto c = std::lexicographical_compare_three_way(ab.begin(), ab.end(), bb.begin(), bb.end()); c != 0) return c;
  if (auto c = a.port <=> b.port; c != 0) return c;
  if (auto c = a.flowinfo <=> b.flowinfo; c != 0) return c;
  return a.scope_id() <=> b.scope_id();
}

bool is_v4_mapped(const ip::address_v6& a) {
  auto b = a.to_bytes();
  return std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xff &&
         b[11] == 0xff;
}

SocketAddr to_canonical(const SocketAddr& a) {
  if (a.ip.is_v6() && is_v4_mapped(a.ip.to_v6())) {
    // The mapped check has to come first because `make_address_v4` throws on other IPv6 addresses.
    // Flow information and scope id are dropped.
    return SocketAddr(ip::make_address_v4(ip::v4_mapped, a.ip.to_v6()), a.port);
  }
  return a;
}

SocketAddr to_v4_mapped(const SocketAddr& a) {
  if (a.ip.is_v4()) return SocketAddr(ip::make_address_v6(ip::v4_mapped, a.ip.to_v4()), a.port);
  return a;
}

}  // namespace zevo
