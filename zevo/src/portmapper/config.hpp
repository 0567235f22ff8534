// What the port-mapping client may do and where it asks.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace zevo::portmapper {

struct Config {
  // Each protocol can be switched off on its own; with all three off the client never sends anything.
  bool upnp = true;     // UPnP IGD (SSDP discovery, then SOAP to the gateway's control URL)
  bool nat_pmp = true;  // NAT-PMP, RFC 6886
  bool pcp = true;      // PCP MAP, RFC 6887
  // The gateway to ask (NAT-PMP and PCP send to it; UPnP only accepts an IGD at this address). None: the
  // default gateway of the main IPv4 routing table at the moment of each attempt.
  std::optional<boost::asio::ip::address_v4> gateway;
  // The gateway's PCP port. Fixed by RFC 6887 at 5351; only test fixtures on loopback use another. (NAT-PMP
  // always uses 5351: libnatpmp has no other.)
  std::uint16_t pcp_port = 5351;
  // The lease asked for. The gateway may grant less; renewal follows what it granted.
  std::chrono::seconds lifetime{7200};
  // Bound of one NAT-PMP or PCP exchange, retransmissions included.
  std::chrono::milliseconds request_timeout{2000};
  // Bound of the UPnP discovery (SSDP) and of each SOAP call.
  std::chrono::milliseconds upnp_timeout{2000};
};

}  // namespace zevo::portmapper
