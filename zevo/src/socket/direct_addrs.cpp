/*
 * Gathers candidate addresses from several sources into one map, strongest source first, then
 * filters them and stores them as a set. DiscoveredDirectAddrs compares that set with the previous
 * one, and only a real difference raises the version, wakes waiters and leads to publishing. The
 * order of the numbered steps matters, since it decides which type an address found twice is
 * given.
 */
#include "zevo/src/socket/direct_addrs.hpp"

#include <map>

#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

const char* direct_addr_type_name(DirectAddrType t) {
  switch (t) {
    case DirectAddrType::Unknown: return "Unknown";
    case DirectAddrType::Local: return "Local";
    case DirectAddrType::Qad: return "Qad";
    case DirectAddrType::Portmapped: return "Portmapped";
    case DirectAddrType::Qad4LocalPort: return "Qad4LocalPort";
    case DirectAddrType::Config: return "Config";
  }
  return "";
}

std::string DirectAddr::debug_form() const {
  return "DirectAddr { addr: " + addr.to_string() + ", typ: " + direct_addr_type_name(typ) + " }";
}

bool DiscoveredDirectAddrs::update(std::set<DirectAddr> next, std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    // The time is refreshed even when the set is the same, so it tells when the addresses were
    // last computed, not when they last changed.
    updated_at_ = now;
    // Equality covers the type too, so an address that only moves from Local to Qad counts as a
    // change.
    if (next == addrs_) return false;
    addrs_ = std::move(next);
    ++version_;
  }
  // Notified after the mutex is released, so a woken waiter can call addrs() or version() without
  // blocking on this thread.
  changed_.notify_waiters();
  return true;
}

namespace {
// True when either family is known to vary. An unknown result counts as not varying, so absent and
// false give false.
bool mapping_varies(const Report& r) {
  const auto& a = r.mapping_varies_by_dest_ipv4;
  const auto& b = r.mapping_varies_by_dest_ipv6;
  if (a && b) return *a || *b;
  if (a) return *a;
  if (b) return *b;
  return false;
}
}  // namespace

void publish_endpoint_data(Socket& sock) {
  std::vector<SocketAddr> direct;
  // addrs() returns a copy taken under its lock, so the lock is not held during the publish call.
  for (const auto& d : sock.direct_addrs.addrs()) direct.push_back(d.addr);
  sock.address_lookup->publish(sock.current_home_relay(), direct);
}

bool update_direct_addrs(Socket& sock, const std::optional<Report>& report) {
  struct Entry {
    DirectAddrType typ;
    std::optional<Ipv6Flags> flags;
  };
  std::map<SocketAddr, Entry> work;  // the first source of an address wins
  auto insert = [&work](const SocketAddr& a, DirectAddrType t, std::optional<Ipv6Flags> flags = std::nullopt) {
    // emplace leaves an existing key alone: an address inserted as Portmapped and later seen by
    // the report stays Portmapped.
    work.emplace(a, Entry{t, flags});
  };

  // 1. The port mapping.
  if (sock.port_mapper)
    if (auto ext = sock.port_mapper->external_addr()) insert(*ext, DirectAddrType::Portmapped);
  // 2. What the report saw.
  if (report) {
    if (report->global_v4) {
      insert(*report->global_v4, DirectAddrType::Qad);
      for (const auto& b : sock.ip_bind_addrs) {
        // Port 0 means the system chose the port, so there is no fixed one to offer. The first
        // fixed port ends the loop. It is paired with the public IP because, when the mapping
        // varies by destination, the port the report saw may not hold for other peers.
        if (b.port == 0) continue;
        if (mapping_varies(*report)) insert(SocketAddr(report->global_v4->ip, b.port), DirectAddrType::Qad4LocalPort);
        break;
      }
    }
    if (report->global_v6) insert(*report->global_v6, DirectAddrType::Qad);
  }

  // 3. (bound, actual local) per IP transport.
  std::vector<std::pair<SocketAddr, SocketAddr>> pairs;
  {
    std::vector<SocketAddr> local_ips;
    if (sock.local_addrs)
      for (const auto& a : sock.local_addrs->current())
        if (auto* ip = std::get_if<SocketAddr>(&a)) local_ips.push_back(*ip);
    // Pairs by position, so both lists must follow the same transport order; extra entries of the
    // longer one are ignored.
    for (std::size_t i = 0; i < sock.ip_bind_addrs.size() && i < local_ips.size(); ++i)
      pairs.emplace_back(sock.ip_bind_addrs[i], local_ips[i]);
  }
  // 4. Sockets on the unspecified address stand for every address of the machine (our own adapter is not in the
  // monitor's state).
  std::optional<std::uint16_t> port4, port6;
  for (const auto& [bound, local] : pairs) {
    if (!local.ip.is_unspecified()) continue;
    // The first wildcard socket of a family supplies its port: with two IPv4 ones on ports 5000
    // and 6000, the addresses are listed with 5000.
    if (local.is_v4() && !port4) port4 = local.port;
    if (local.is_v6() && !port6) port6 = local.port;
  }
  const InterfaceState st = sock.netmon ? sock.netmon->current() : InterfaceState{};
  if (port4 || port6) {
    std::vector<IpAddr> candidates = st.regular_addrs();
    // Loopback is a last resort, used only if the machine has no regular address and neither the
    // port mapping nor the report gave one.
    if (candidates.empty() && work.empty()) candidates = st.loopback_addrs();
    for (const auto& ip : candidates) {
      if (ip.is_v4() && port4) insert(SocketAddr(ip, *port4), DirectAddrType::Local);
      if (ip.is_v6() && port6) {
        auto v6 = ip.to_v6();
        // A scope id has meaning only on this machine, so it is cleared before the address is
        // shared; the flags are still looked up with the original ip.
        v6.scope_id(0);
        insert(SocketAddr(IpAddr(v6), *port6), DirectAddrType::Local, st.flags_of(ip));
      }
    }
  }
  // 5. Sockets on one address.
  for (const auto& [bound, local] : pairs) {
    if (bound.ip.is_unspecified()) continue;
    insert(local, DirectAddrType::Local, local.is_v6() ? st.flags_of(local.ip) : std::nullopt);
  }
  // 6. The configured addresses.
  {
    std::shared_lock lock(sock.configured_addrs_mutex);
    for (const auto& a : sock.configured_addrs) insert(a, DirectAddrType::Config);
  }

  // 7. A deprecated IPv6 address is on its way out: nobody should be told to use it.
  std::set<DirectAddr> next;
  // Only local IPv6 entries can carry flags, so addresses from the other sources pass.
  for (const auto& [a, e] : work)
    if (!(e.flags && e.flags->deprecated)) next.insert(DirectAddr{a, e.typ});
  // 8. and 9.
  if (!sock.direct_addrs.update(next, sock.clock->now())) return false;
  // Checked first so that the text is not built when this log is off.
  if (socket_log::log_enabled(socket_log::Level::Debug, "zevo::_events::direct_addrs")) {
    std::string shown = "{";
    for (const auto& d : next) shown += (shown.size() > 1 ? ", " : "") + d.debug_form();
    socket_log::emit(socket_log::Level::Debug, "zevo::_events::direct_addrs", "", {{"addrs", shown + "}"}});
  }
  publish_endpoint_data(sock);
  return true;
}

}  // namespace zevo
