/*
 * Creates the process-wide random source on first use and looks up a socket's current home relay.
 */
#include "zevo/src/socket/socket.hpp"

namespace zevo {

std::shared_ptr<quorvel::rt::Random> shared_system_random() {
  static const auto random = std::make_shared<quorvel::rt::SodiumRandom>();
  return random;
}

std::optional<RelayUrl> Socket::current_home_relay() const {
  return local_addrs ? local_addrs->home_relay() : std::nullopt;
}

}  // namespace zevo
