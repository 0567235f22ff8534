/*
 * Turns each measured path of the live connections into a candidate of class and biased time, then
 * keeps the best one and the best match for the current path. Class is compared first and time
 * only within a class, so a slow primary path still beats a fast backup. The answer holds at most
 * one path; it is empty both when nothing is measured and when the current path is good enough.
 */
#include "zevo/src/socket/biased_rtt_path_selector.hpp"

#include <limits>

#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::biased_rtt_path_selector";

TransportType kind_of(const NetworkPath& p) {
  if (auto* ip = std::get_if<NetworkPathIp>(&p)) return ip->remote.is_v4() ? TransportType::ipv4() : TransportType::ipv6();
  if (std::holds_alternative<NetworkPathRelay>(p)) return TransportType::relay();
  return TransportType::custom(custom_addr_id(std::get<NetworkPathCustom>(p).remote));
}

std::string i128_to_string(Int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  std::string s;
  // Work on the negative side so the minimum value does not overflow.
  Int128 n = neg ? v : -v;
  while (n != 0) {
    // n is zero or negative here, so n % 10 lies in -9..0 and subtracting it from '0' gives the
    // digit: for 42, n is -42, which yields '2' and then '4'.
    s.insert(s.begin(), static_cast<char>('0' - static_cast<int>(n % 10)));
    n /= 10;
  }
  return neg ? "-" + s : s;
}

const char* type_name(const TransportType& t) {
  switch (t.kind) {
    case TransportKind::IpV4: return "IpV4";
    case TransportKind::IpV6: return "IpV6";
    case TransportKind::Relay: return "Relay";
    case TransportKind::Custom: return "Custom";
  }
  return "";
}

struct Candidate {
  NetworkPath path;
  TransportClass cls;
  Int128 biased;
};

bool better(const Candidate& a, const Candidate& b) {
  if (a.cls != b.cls) return a.cls == TransportClass::Primary;
  return a.biased < b.biased;
}

Int128 saturating_add(Int128 a, Int128 b) {
  constexpr Int128 max = std::numeric_limits<Int128>::max();
  constexpr Int128 min = std::numeric_limits<Int128>::min();
  // Tested before adding because signed overflow is undefined; with b positive, max - b cannot
  // overflow itself.
  if (b > 0 && a > max - b) return max;
  if (b < 0 && a < min - b) return min;
  return a + b;
}
}  // namespace

BiasedRttPathSelector BiasedRttPathSelector::node_default() {
  return BiasedRttPathSelector({
      {TransportType::ipv4(), {TransportClass::Primary, 0}},
      {TransportType::ipv6(), {TransportClass::Primary, -3'000'000}},
      {TransportType::relay(), {TransportClass::Backup, 0}},
  });
}

TransportBias BiasedRttPathSelector::bias_of(const TransportType& t) const {
  if (auto it = biases_->find(t); it != biases_->end()) return it->second;
  // A kind missing from the map counts as primary with no bias, which under node_default covers
  // every custom transport.
  return {};
}

std::string BiasedRttPathSelector::debug_form() const {
  std::string s = "BiasedRttPathSelector { biases: {";
  bool first = true;
  for (const auto& [t, b] : *biases_) {
    s += first ? " " : ", ";
    first = false;
    s += type_name(t);
    if (t.kind == TransportKind::Custom) s += "(" + std::to_string(t.custom_id) + ")";
    s += ": TransportBias { transport_type: ";
    s += b.transport_type == TransportClass::Primary ? "Primary" : "Backup";
    s += ", rtt_bias: " + i128_to_string(b.rtt_bias) + " }";
  }
  s += first ? "} }" : " } }";
  return s;
}

PathSelection BiasedRttPathSelector::select_path(const std::vector<SelectorConnection>& connections,
                                                 const std::optional<NetworkPath>& selected_path) const {
  using socket_log::Level;
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "dumping path RTTs");
  std::optional<Candidate> best;
  std::optional<Candidate> current;
  for (const auto& c : connections) {
    auto conn = c.connection.lock();
    if (!conn) continue;
    for (const auto& [id, path] : c.path_id_map) {
      auto rtt = conn->path_rtt(id);
      if (!rtt) continue;
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "",
                      {{"network_path", network_path_debug(path)}, {"rtt", std::to_string(rtt->count()) + "ns"}});
      TransportBias bias = bias_of(kind_of(path));
      Candidate cand{path, bias.transport_type, saturating_add(static_cast<Int128>(rtt->count()), bias.rtt_bias)};
      // The comparison is strict, so on a tie the candidate seen first stays.
      if (!best || better(cand, *best)) best = cand;
      if (selected_path && network_path_eq(path, *selected_path) && (!current || better(cand, *current))) current = cand;
    }
  }
  PathSelection out;
  if (!best) return out;
  // A class difference here can only mean a primary path over a current backup, so the switch
  // margin does not apply.
  if (!current || best->cls != current->cls) {
    out.push(best->path);
    return out;
  }
  // With node_default and a current IPv4 path at 20 ms, IPv6 at 18 ms is biased to 15, and 20 >=
  // 15 + 5 switches. IPv6 at 19 ms counts as 16, and IPv4 is kept.
  if (current->biased >= saturating_add(best->biased, PATH_SWITCH_MARGIN_NS)) out.push(best->path);
  return out;
}

}  // namespace zevo
