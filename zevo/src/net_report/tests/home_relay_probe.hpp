// The endpoint test's look at its socket's relays, in a file of its own: the endpoint's headers and the socket's
// cannot meet in one translation unit.
#pragma once

#include <string>

namespace zevo {
class SocketHandle;
}

namespace zevo::net_report::testing {

struct RelayView {
  std::string preferred;       // the last report's preferred relay, or empty
  std::string home;            // the relay actor's home relay while it is connected, or empty
  std::string published_home;  // the home relay among the socket's local addresses, or empty
};

RelayView relay_view(const SocketHandle& handle);

}  // namespace zevo::net_report::testing
