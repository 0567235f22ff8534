#pragma once

// What an endpoint is reachable at: its id and a set of transport addresses.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "zevo-base/src/custom_addr.hpp"
#include "zevo-base/src/key.hpp"
#include "zevo-base/src/relay_url.hpp"

namespace zevo {

using UdpAddr = boost::asio::ip::udp::endpoint;

// One address of an endpoint: a relay it is said to be reachable at, a UDP socket address,
// or a custom transport address. Ordered by kind (relay, IP, custom), then by value.
struct TransportAddr {
  std::variant<RelayUrl, UdpAddr, CustomAddr> value;

  static TransportAddr relay(RelayUrl url) { return {std::move(url)}; }
  static TransportAddr ip(UdpAddr addr) { return {addr}; }
  static TransportAddr custom(CustomAddr addr) { return {std::move(addr)}; }

  const RelayUrl* as_relay() const { return std::get_if<RelayUrl>(&value); }
  const UdpAddr* as_ip() const { return std::get_if<UdpAddr>(&value); }
  const CustomAddr* as_custom() const { return std::get_if<CustomAddr>(&value); }

  // "Relay(RelayUrl(\"...\"))", "Ip(1.2.3.4:5)", "Custom(CustomAddr { .. })".
  std::string debug() const;

  friend bool operator==(const TransportAddr& a, const TransportAddr& b) { return a.value == b.value; }
  friend bool operator<(const TransportAddr& a, const TransportAddr& b) { return a.value < b.value; }
};

std::ostream& operator<<(std::ostream& out, const TransportAddr& addr);

struct EndpointAddr {
  EndpointId id;
  std::set<TransportAddr> addrs;  // possibly empty

  explicit EndpointAddr(EndpointId id) : id(id) {}
  EndpointAddr(EndpointId id, std::set<TransportAddr> addrs) : id(id), addrs(std::move(addrs)) {}

  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// Chooses which addresses are published: given the addresses, answers none to keep them
// unchanged or a new list. Shared and immutable; no filter at all means identity.
class AddrFilter {
 public:
  using Function = std::function<std::optional<std::vector<TransportAddr>>(std::span<const TransportAddr>)>;

  explicit AddrFilter(Function function) : function_(std::make_shared<const Function>(std::move(function))) {}

  std::optional<std::vector<TransportAddr>> operator()(std::span<const TransportAddr> addrs) const {
    return (*function_)(addrs);
  }

 private:
  std::shared_ptr<const Function> function_;
};

// "identity" without a filter, "AddrFilter { .. }" with one.
std::string debug(const std::optional<AddrFilter>& filter);

}  // namespace zevo
