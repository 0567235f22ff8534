// Reaches into an endpoint's socket for tests; implemented beside the socket's headers (see socket_bridge.hpp).
#pragma once

namespace zevo {
class SocketHandle;
}

namespace zevo::testing {

// Stops the socket actor as a crash would: its inbox closes and every reply it owed is dropped unanswered.
void stop_socket_actor(SocketHandle& socket);

}  // namespace zevo::testing
