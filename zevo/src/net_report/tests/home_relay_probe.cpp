/*
 * Takes three separate readings of the relay state, from the last report, the relay transports and
 * the published addresses, and leaves a field empty where its source has nothing.
 */
#include "zevo/src/net_report/tests/home_relay_probe.hpp"

#include "zevo/src/socket/spawn_socket.hpp"
#include "zevo/src/socket/transports/relay/relay_transport.hpp"

namespace zevo::net_report::testing {

RelayView relay_view(const SocketHandle& handle) {
  RelayView v;
  const auto& sock = *handle.socket();
  if (auto r = sock.net_report.get(); r.report && r.report->preferred_relay) v.preferred = r.report->preferred_relay->to_string();
  // Transports of another type are passed over, and a status other than Connected leaves `home`
  // empty.
  for (const auto& r : handle.transport()->transports().relay)
    if (auto* t = dynamic_cast<relay_transport::RelayTransportImpl*>(r.get()))
      if (auto st = t->my_relay()->get(); st && st->state == relay_transport::RelayStatus::State::Connected)
        v.home = st->url.to_string();
  if (auto h = sock.current_home_relay()) v.published_home = h->to_string();
  return v;
}

}  // namespace zevo::net_report::testing
