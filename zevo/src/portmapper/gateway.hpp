// The machine's default IPv4 gateway, read from the kernel's routing table.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string_view>

namespace zevo::portmapper {

// Parses /proc/net/route text: the gateway of the up default route (destination 0, mask 0, RTF_UP|RTF_GATEWAY)
// with the lowest metric. None when there is no such route or the text is not that table.
std::optional<boost::asio::ip::address_v4> parse_default_gateway(std::string_view proc_net_route);

// Reads the routing table of the calling thread's network namespace (/proc/thread-self/net/route).
std::optional<boost::asio::ip::address_v4> default_gateway();

}  // namespace zevo::portmapper
