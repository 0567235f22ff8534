// relay-peer's look at its socket's home relay, where only the socket's headers are seen.
#include "zevo/src/socket/spawn_socket.hpp"
#include "zevo/src/socket/transports/relay/relay_transport.hpp"

bool home_relay_connected(const zevo::SocketHandle& socket) {
  if (!socket.transport()) return false;
  for (const auto& r : socket.transport()->transports().relay)
    if (auto* t = dynamic_cast<zevo::relay_transport::RelayTransportImpl*>(r.get())) {
      auto s = t->my_relay()->get();
      if (s && s->state == zevo::relay_transport::RelayStatus::State::Connected) return true;
    }
  return false;
}
