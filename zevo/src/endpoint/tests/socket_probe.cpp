#include "zevo/src/endpoint/tests/socket_probe.hpp"

#include <chrono>
#include <thread>

#include "zevo/src/socket/spawn_socket.hpp"

namespace zevo::testing {

void stop_socket_actor(SocketHandle& socket) {
  auto task = socket.exchange_actor_task(nullptr);
  if (!task) return;
  task->abort();
  // The task ends on its strand; wait for it so that its inbox is closed when we return.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!task->finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace zevo::testing
