// What the QUIC transport is told when the machine's network changes.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "zevo/src/socket/report_schedule.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

class Socket;

// The machine's local IP addresses at the moment of the change. Immutable; shared by every connection told.
class Hint final : public quorvel::quic::NetworkChangeHint {
 public:
  explicit Hint(std::set<IpAddr> local_addrs) : local_addrs_(std::move(local_addrs)) {}
  // Relay paths may stay, custom paths may not, endpoint-id mapped remotes are an error (false); an IP path stays
  // when it names no local address, or when its local address is still on the machine.
  bool keep_path_after_change(const quorvel::quic::SocketAddr& remote,
                              std::optional<quorvel::quic::IpAddr> local) const override;
  std::string debug_form() const override;  // Hint { local_addrs: {..} }
  const std::set<IpAddr>& local_addrs() const { return local_addrs_; }

 private:
  std::set<IpAddr> local_addrs_;
};

// What the socket actor keeps of its report requests: the reason that came while a report ran (at most one), and
// the periodic timer.
struct ReportRequests {
  std::optional<ReportReason> pending;
  PeriodicTimer periodic;
};

// Asks for a report for `reason`. With no relay at all: the direct addresses are recomputed without a report and
// the periodic timer starts a full period over. Otherwise a report starts when the permit is free, else `reason`
// becomes the pending one (replacing any earlier). Never waits, never fails.
void re_stun(Socket& sock, ReportRequests& requests, ReportReason reason);

// Whether the monitor names the interface of the default route and IPv4 or IPv6 is available.
bool has_default_route(const InterfaceState& st);

// A hint from the monitor's current regular and loopback addresses.
std::shared_ptr<const Hint> make_network_change_hint(const Socket& sock);

// Tells every connection of `endpoint` (when given) and every remote actor that the network changed. Never waits:
// a remote whose inbox is full or closed is skipped.
void handle_network_change(Socket& sock, quorvel::quic::Endpoint* endpoint, bool is_major);

}  // namespace zevo
