/*
 * Reacts to a change of the machine's network. handle_network_change gives the QUIC endpoint a
 * hint built from the present interface addresses, which says for a path whether to keep it, and
 * then tells the remote actors; re_stun starts a new network report or notes that one is wanted.
 */
#include "zevo/src/socket/network_change.hpp"

#include "zevo/src/socket/direct_addrs.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

bool Hint::keep_path_after_change(const quorvel::quic::SocketAddr& remote,
                                  std::optional<quorvel::quic::IpAddr> local) const {
  // Relay paths survive a change, custom paths do not, and a plain IP path survives if its local
  // address is unknown or still among the machine's addresses.
  MappedAddr kind = classify_mapped_addr(SocketAddr::from_endpoint(remote));
  if (std::holds_alternative<MappedRelay>(kind)) return true;
  if (std::holds_alternative<MappedCustom>(kind)) return false;
  if (std::holds_alternative<MappedMixed>(kind)) {
    ZEVO_SOCKET_LOG(socket_log::Level::Error, "zevo::socket", "A mixed address can not be used for network changes");
    return false;
  }
  if (!local) return true;
  if (local_addrs_.empty()) return false;
  return local_addrs_.contains(*local);
}

std::string Hint::debug_form() const {
  std::string s = "Hint { local_addrs: {";
  bool first = true;
  for (const auto& a : local_addrs_) {
    s += first ? "" : ", ";
    s += ip_to_string(a);
    first = false;
  }
  return s + "} }";
}

void re_stun(Socket& sock, ReportRequests& requests, ReportReason reason) {
  const InterfaceState st = sock.netmon ? sock.netmon->current() : InterfaceState{};
  if (sock.relay_map->empty()) {
    update_direct_addrs(sock, std::nullopt);
    requests.periodic = schedule_periodic_stun(sock, true);
    return;
  }
  // The permit moves into the report it allows. Without one, only the reason is noted, and a later
  // request replaces an earlier one.
  if (auto permit = sock.report_permit.try_acquire()) {
    start_net_report(sock, reason, st.have_v4, st.have_v6, std::move(permit));
  } else {
    requests.pending = reason;
  }
}

bool has_default_route(const InterfaceState& st) {
  return st.default_route_interface().has_value() && (st.have_v4 || st.have_v6);
}

std::shared_ptr<const Hint> make_network_change_hint(const Socket& sock) {
  std::set<IpAddr> addrs;
  if (sock.netmon) {
    InterfaceState st = sock.netmon->current();
    for (const auto& a : st.regular_addrs()) addrs.insert(a);
    for (const auto& a : st.loopback_addrs()) addrs.insert(a);
  }
  return std::make_shared<const Hint>(std::move(addrs));
}

void handle_network_change(Socket& sock, quorvel::quic::Endpoint* endpoint, bool is_major) {
  // The hint is built afresh for this call; without a monitor its set is empty, so IP paths with a
  // known local address are not kept.
  if (endpoint) endpoint->network_change(make_network_change_hint(sock));
  for (auto& [id, inbox] : sock.remote_actors.entries()) inbox->try_send(RemoteNetworkChange{is_major});
}

}  // namespace zevo
