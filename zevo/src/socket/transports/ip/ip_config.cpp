/*
 * Reads the two-family IpConfig variant on behalf of its callers: the address to bind, the flags,
 * a debug text, and whether a sender fits a datagram. The prefix tests of the two network types
 * feed ip_sender_matches, which consults them only when no source address is given. Nothing here
 * keeps state, so the calls need no order.
 */
#include "zevo/src/socket/transports/ip/ip_config.hpp"

namespace zevo {

namespace ip = boost::asio::ip;

bool Ipv4Net::contains(const ip::address_v4& a) const {
  if (prefix_len == 0) return true;
  // A /24 shifts the ones right to 0x000000ff and inverts them to 0xffffff00. Lengths from 32 up
  // take the full mask, since shifting a 32-bit value by its width is undefined.
  const std::uint32_t mask = prefix_len >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix_len);
  return (a.to_uint() & mask) == (addr.to_uint() & mask);
}

bool Ipv6Net::contains(const ip::address_v6& a) const {
  const auto x = a.to_bytes();
  const auto y = addr.to_bytes();
  unsigned bits = prefix_len > 128 ? 128 : prefix_len;
  for (std::size_t i = 0; bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // The last step may cover part of a byte: a /10 compares 8 bits, then 2 under the mask 0xc0.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool ip_config_is_v4(const IpConfig& c) { return std::holds_alternative<IpConfigV4>(c); }
bool ip_config_is_required(const IpConfig& c) {
  return std::visit([](const auto& v) { return v.is_required; }, c);
}
bool ip_config_is_default(const IpConfig& c) {
  return std::visit([](const auto& v) { return v.is_default; }, c);
}
std::uint8_t ip_config_prefix_len(const IpConfig& c) {
  return std::visit([](const auto& v) { return v.ip_net.prefix_len; }, c);
}

SocketAddr ip_config_bind_addr(const IpConfig& c) {
  if (auto* v4 = std::get_if<IpConfigV4>(&c)) return SocketAddr(IpAddr(v4->ip_net.addr), v4->port);
  const auto& v6 = std::get<IpConfigV6>(c);
  ip::address_v6 a = v6.ip_net.addr;
  a.scope_id(v6.scope_id);
  return SocketAddr(IpAddr(a), v6.port);
}

std::string ip_config_debug(const IpConfig& c) {
  auto flags = [](bool req, bool def, std::uint16_t port) {
    return std::string(", is_required: ") + (req ? "true" : "false") + ", is_default: " + (def ? "true" : "false") +
           ", port: " + std::to_string(port);
  };
  if (auto* v4 = std::get_if<IpConfigV4>(&c))
    return "V4 { ip_net: " + v4->ip_net.addr.to_string() + "/" + std::to_string(v4->ip_net.prefix_len) +
           flags(v4->is_required, v4->is_default, v4->port) + " }";
  const auto& v6 = std::get<IpConfigV6>(c);
  return "V6 { ip_net: " + v6.ip_net.addr.to_string() + "/" + std::to_string(v6.ip_net.prefix_len) +
         flags(v6.is_required, v6.is_default, v6.port) + ", scope_id: " + std::to_string(v6.scope_id) + " }";
}

bool ip_sender_matches(const IpConfig& c, const std::optional<IpAddr>& src, const SocketAddr& dst) {
  // A given source decides alone; the destination is not looked at.
  if (src) {
    if (auto* v4 = std::get_if<IpConfigV4>(&c))
      return src->is_v4() && (v4->ip_net.addr == src->to_v4() || v4->ip_net.addr.is_unspecified());
    const auto& v6 = std::get<IpConfigV6>(c);
    if (!src->is_v6()) return false;
    // Boost's equality includes the scope id, so it is cleared here to match a network address
    // stored without one.
    ip::address_v6 s = src->to_v6();
    s.scope_id(0);
    return v6.ip_net.addr == s || v6.ip_net.addr.is_unspecified();
  }
  if (auto* v4 = std::get_if<IpConfigV4>(&c)) return dst.is_v4() && v4->ip_net.contains(dst.ip.to_v4());
  const auto& v6 = std::get<IpConfigV6>(c);
  if (!dst.is_v6()) return false;
  const ip::address_v6 d = dst.ip.to_v6();
  if (v6.ip_net.contains(d)) return true;
  // A link-local destination outside the network still matches when its scope is the configured
  // one.
  return d.is_link_local() && d.scope_id() == v6.scope_id;
}

}  // namespace zevo
