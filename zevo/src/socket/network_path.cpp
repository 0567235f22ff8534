/*
 * Compares, prints and collects the addresses of connection paths. Equality and printing both try
 * the IP form first, then relay, and take what is left as custom. A selection needs the printed
 * form only for the warning it logs when a second path is offered.
 */
#include "zevo/src/socket/network_path.hpp"

#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
std::string opt_ip(const std::optional<IpAddr>& ip) { return ip ? "Some(" + ip_to_string(*ip) + ")" : "None"; }
std::string opt_custom(const std::optional<CustomAddr>& c) {
  return c ? "Some(" + custom_addr_debug(*c) + ")" : "None";
}
}  // namespace

bool network_path_eq(const NetworkPath& a, const NetworkPath& b) {
  // Past this check both paths hold the same alternative, so the std::get calls on b cannot throw.
  if (a.index() != b.index()) return false;
  if (auto* ia = std::get_if<NetworkPathIp>(&a)) {
    const auto& ib = std::get<NetworkPathIp>(b);
    // Two absent local addresses are equal, but an absent one differs from a known one even when
    // the remote is the same.
    return ia->remote == ib.remote && ia->local == ib.local;
  }
  if (auto* ra = std::get_if<NetworkPathRelay>(&a)) {
    const auto& rb = std::get<NetworkPathRelay>(b);
    return ra->url == rb.url && ra->endpoint_id == rb.endpoint_id;
  }
  const auto& ca = std::get<NetworkPathCustom>(a);
  const auto& cb = std::get<NetworkPathCustom>(b);
  return ca.remote == cb.remote && ca.local == cb.local;
}

std::string network_path_debug(const NetworkPath& p) {
  if (auto* ip = std::get_if<NetworkPathIp>(&p))
    return "Ip { remote: " + ip->remote.to_string() + ", local: " + opt_ip(ip->local) + " }";
  if (auto* r = std::get_if<NetworkPathRelay>(&p))
    return "Relay { url: " + relay_url_debug(r->url) + ", endpoint_id: " + endpoint_id_debug(r->endpoint_id) + " }";
  const auto& c = std::get<NetworkPathCustom>(p);
  return "Custom { remote: " + custom_addr_debug(c.remote) + ", local: " + opt_custom(c.local) + " }";
}

void PathSelection::push(const NetworkPath& p) {
  if (!path_) {
    path_ = p;
    return;
  }
  ZEVO_SOCKET_LOG(socket_log::Level::Warn, "zevo::socket::remote_map",
                  "PathSelection already contains a path; ignoring additional path", {{"path", network_path_debug(p)}});
}

}  // namespace zevo
