// Socket addresses as the socket layer compares, orders and prints them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zevo {

using IpAddr = boost::asio::ip::address;

// A UDP socket address. IPv6 addresses keep their scope id inside `ip`; `flowinfo` is only meaningful for IPv6.
struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;

  SocketAddr() = default;
  SocketAddr(IpAddr a, std::uint16_t p, std::uint32_t flow = 0) : ip(a), port(p), flowinfo(flow) {}

  bool is_v4() const { return ip.is_v4(); }
  bool is_v6() const { return ip.is_v6(); }
  std::uint32_t scope_id() const { return ip.is_v6() ? ip.to_v6().scope_id() : 0; }

  // "1.2.3.4:5", "[2001:db8::1]:5", "[fe80::1%3]:5".
  std::string to_string() const;

  boost::asio::ip::udp::endpoint to_endpoint() const { return {ip, port}; }
  static SocketAddr from_endpoint(const boost::asio::ip::udp::endpoint& e) { return {e.address(), e.port()}; }

  // Equality: IPv4 by address and port; IPv6 by address, port, flow information and scope id.
  friend bool operator==(const SocketAddr& a, const SocketAddr& b);
  // IPv4 before IPv6; then address bytes, port, flow information, scope id.
  friend std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b);
};

// ::ffff:a.b.c.d becomes a.b.c.d with the same port; every other address stays as it is.
SocketAddr to_canonical(const SocketAddr& a);
// a.b.c.d:p becomes [::ffff:a.b.c.d]:p; IPv6 stays as it is.
SocketAddr to_v4_mapped(const SocketAddr& a);
bool is_v4_mapped(const boost::asio::ip::address_v6& a);
std::string ip_to_string(const IpAddr& ip);

}  // namespace zevo
