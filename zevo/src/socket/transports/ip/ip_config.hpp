// How one IP transport is configured: the network it serves, whether it must bind, whether it is its family's
// default, and the port to bind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

struct Ipv4Net {
  boost::asio::ip::address_v4 addr;
  std::uint8_t prefix_len = 0;  // 0..32
  // Network address <= a <= broadcast address of the prefix.
  bool contains(const boost::asio::ip::address_v4& a) const;
};

struct Ipv6Net {
  boost::asio::ip::address_v6 addr;
  std::uint8_t prefix_len = 0;  // 0..128
  bool contains(const boost::asio::ip::address_v6& a) const;
};

struct IpConfigV4 {
  Ipv4Net ip_net;
  bool is_required = false;
  bool is_default = false;
  std::uint16_t port = 0;
};

struct IpConfigV6 {
  Ipv6Net ip_net;
  bool is_required = false;
  bool is_default = false;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;
};

using IpConfig = std::variant<IpConfigV4, IpConfigV6>;

bool ip_config_is_v4(const IpConfig& c);
bool ip_config_is_required(const IpConfig& c);
bool ip_config_is_default(const IpConfig& c);
std::uint8_t ip_config_prefix_len(const IpConfig& c);
// The address to bind: the network's address with the port (and, for IPv6, the scope id).
SocketAddr ip_config_bind_addr(const IpConfig& c);
std::string ip_config_debug(const IpConfig& c);

// Whether the sender of this configuration may carry a datagram from `src` (when given) or to `dst`.
bool ip_sender_matches(const IpConfig& c, const std::optional<IpAddr>& src, const SocketAddr& dst);

}  // namespace zevo
