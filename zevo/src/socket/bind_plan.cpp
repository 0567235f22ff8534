/*
 * Turns transport settings into bound UDP sockets in two steps: ip_bind_plan picks the entries to
 * bind without touching the network, and bind_ip_transports opens them through the given binder.
 * The result is one sorted list per family plus the index of its default, if it has one. A
 * required entry that cannot be bound, or a second default in a family, fails the whole call.
 */
#include "zevo/src/socket/bind_plan.hpp"

#include <algorithm>

#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* IP_TARGET = "zevo::socket::transports::ip";
using socket_log::Level;
}  // namespace

std::vector<TransportSetting> default_transport_settings() {
  namespace ip = boost::asio::ip;
  // Both entries leave explicit_entry false, which is what lets ip_bind_plan drop them in favour
  // of an explicit default.
  return {
      TransportSettingIp{IpConfigV4{Ipv4Net{ip::address_v4::any(), 0}, true, false, 0}, false},
      TransportSettingIp{IpConfigV6{Ipv6Net{ip::address_v6::any(), 0}, false, false, 0, 0}, false},
  };
}

std::string SocketBindError::message() const {
  switch (kind) {
    case Kind::InvalidTransportConfig: return "Invalid transport configuration";
    case Kind::Sockets: return "Failed to bind sockets";
    case Kind::CreateQuicEndpoint: return "Failed to create internal QUIC endpoint";
    case Kind::CreateNetmonMonitor: return "Failed to create netmon monitor";
  }
  return "";
}

// A second IPv4 default, for example, reads "Failed to bind sockets: can only have a single IPv4
// default transport".
std::string SocketBindError::to_string() const { return source ? message() + ": " + *source : message(); }

std::vector<IpConfig> ip_bind_plan(const std::vector<TransportSetting>& settings) {
  // A separate first pass, because an explicit default may come after the built-in entry it
  // replaces. Built-in IPv4, built-in IPv6 and an explicit IPv4 default give a plan of the
  // built-in IPv6 and then the explicit IPv4.
  bool explicit_default_v4 = false, explicit_default_v6 = false;
  for (const auto& s : settings)
    if (auto* ip = std::get_if<TransportSettingIp>(&s); ip && ip->explicit_entry && ip_config_is_default(ip->config))
      (ip_config_is_v4(ip->config) ? explicit_default_v4 : explicit_default_v6) = true;
  std::vector<IpConfig> plan;
  for (const auto& s : settings) {
    auto* ip = std::get_if<TransportSettingIp>(&s);
    if (!ip) continue;
    const bool shadowed = ip_config_is_v4(ip->config) ? explicit_default_v4 : explicit_default_v6;
    if (ip->explicit_entry || !shadowed) plan.push_back(ip->config);
  }
  return plan;
}

std::expected<IpTransports, SocketBindError> bind_ip_transports(const std::vector<IpConfig>& plan, const UdpBinder& binder,
                                                                 const std::shared_ptr<SocketMetrics>& metrics) {
  IpTransports out;
  for (const auto& config : plan) {
    const SocketAddr addr = ip_config_bind_addr(config);
    ZEVO_SOCKET_LOG(Level::Debug, IP_TARGET, "binding", {{"addr", addr.to_string()}});
    auto bound = binder(config, addr);
    if (!bound) {
      ZEVO_SOCKET_LOG(Level::Debug, IP_TARGET, "failed to bind: " + bound.error(), {{"addr", addr.to_string()}});
      // Returning here also drops the transports collected so far in out.
      if (ip_config_is_required(config)) return std::unexpected(SocketBindError{SocketBindError::Kind::Sockets, bound.error()});
      ZEVO_SOCKET_LOG(Level::Info, IP_TARGET, "ignoring non required bind failure: " + bound.error());
      continue;
    }
    // The local address is only wanted for the log, so failing to read it does not fail the bind.
    std::string local = "?";
    if (auto l = (*bound)->local_addr()) local = SocketAddr::from_endpoint(*l).to_string();
    ZEVO_SOCKET_LOG(Level::Debug, IP_TARGET, "successfully bound", {{"addr", addr.to_string()}, {"local_addr", local}});
    // The callable captures copies of the binder and the config, so it stays usable after the
    // references of this loop are gone. It is given the requested address, not the one the system
    // assigned.
    auto udp = std::make_shared<netmon::RebindableUdpSocket>(
        [binder, config](const quorvel::quic::SocketAddr& a) { return binder(config, SocketAddr::from_endpoint(a)); },
        addr.to_endpoint(), *bound);
    auto rebindable = std::make_shared<RebindableSocket>(udp);
    (ip_config_is_v4(config) ? out.v4 : out.v6).push_back(IpTransport{udp, config, metrics, rebindable});
  }
  // Sorting must come before the search for defaults, whose indexes are positions in the sorted
  // lists. A /24 comes before a /16 and a /0, so a search from the front meets the most specific
  // subnet first.
  for (auto* list : {&out.v4, &out.v6})
    std::stable_sort(list->begin(), list->end(), [](const IpTransport& a, const IpTransport& b) {
      return ip_config_prefix_len(a.config) > ip_config_prefix_len(b.config);
    });
  auto find_default = [](const std::vector<IpTransport>& list, const char* family,
                         std::optional<std::size_t>& index) -> std::optional<SocketBindError> {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!ip_config_is_default(list[i].config)) continue;
      // Only sockets that were really bound are counted, so a skipped optional default does not
      // clash with another one. A family without a default leaves its index empty, which is no
      // error.
      if (index)
        return SocketBindError{SocketBindError::Kind::Sockets,
                               std::string("can only have a single ") + family + " default transport"};
      index = i;
    }
    return std::nullopt;
  };
  if (auto e = find_default(out.v4, "IPv4", out.default_v4_index)) return std::unexpected(*e);
  if (auto e = find_default(out.v6, "IPv6", out.default_v6_index)) return std::unexpected(*e);
  return out;
}

std::vector<SocketAddr> collect_ip_bind_addrs(const IpTransports& ip) {
  std::vector<SocketAddr> out;
  for (const auto* list : {&ip.v4, &ip.v6})
    for (const auto& t : *list) out.push_back(ip_config_bind_addr(t.config));
  // These come from the configs, so an entry that asked for port 0 still shows 0 here, whatever
  // port the system picked.
  return out;
}

}  // namespace zevo
