// The identity and address types the socket keys its maps by.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zevo-base/src/key.hpp"

namespace zevo::socket_detail {

struct RelayUrlText {
  std::string text;
  friend auto operator<=>(const RelayUrlText&, const RelayUrlText&) = default;
  const std::string& str() const { return text; }
};

struct CustomAddrValue {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  friend auto operator<=>(const CustomAddrValue&, const CustomAddrValue&) = default;
};

}  // namespace zevo::socket_detail

namespace zevo {
using SocketRelayUrl = socket_detail::RelayUrlText;
using SocketCustomAddr = socket_detail::CustomAddrValue;

std::string endpoint_id_short(const EndpointId& id);
std::string endpoint_id_debug(const EndpointId& id);
std::string relay_url_text(const SocketRelayUrl& url);
std::string relay_url_debug(const SocketRelayUrl& url);
std::string custom_addr_debug(const SocketCustomAddr& addr);
std::uint64_t custom_addr_id(const SocketCustomAddr& addr);
}  // namespace zevo
