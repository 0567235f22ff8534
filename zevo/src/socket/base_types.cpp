#include "zevo/src/socket/base_types.hpp"

namespace zevo {

namespace {
std::string hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
}  // namespace

std::string endpoint_id_short(const EndpointId& id) { return id.fmt_short(); }
std::string endpoint_id_debug(const EndpointId& id) { return id.debug(); }
std::string relay_url_text(const SocketRelayUrl& url) { return url.str(); }
std::string relay_url_debug(const SocketRelayUrl& url) { return "RelayUrl(\"" + url.str() + "\")"; }
std::string custom_addr_debug(const SocketCustomAddr& a) {
  return "CustomAddr { id: " + std::to_string(a.id) + ", data: [" + hex(a.data.data(), a.data.size()) + "] }";
}
std::uint64_t custom_addr_id(const SocketCustomAddr& a) { return a.id; }

}  // namespace zevo
