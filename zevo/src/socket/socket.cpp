#include "zevo/src/socket/socket.hpp"

namespace zevo {

std::optional<RelayUrl> Socket::current_home_relay() const {
  if (!local_addrs) return std::nullopt;
  for (const auto& a : local_addrs())
    if (auto* r = std::get_if<TransportsAddrRelay>(&a)) return r->url;
  return std::nullopt;
}

}  // namespace zevo
