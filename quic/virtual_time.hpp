// A test hook: lets a simulation run the transport in virtual time (testing/simlink). The program never sets it.
//
// While a VirtualTime is installed, the transport reads the time from it and arms each connection driver's timer
// through it instead of the system's steady clock and an Asio timer. Install it before creating any endpoint and
// remove it after the last one is gone; the simulation runs the endpoints' executor on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace quorvel::quic {

class VirtualTime {
 public:
  virtual ~VirtualTime() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Calls `fn` once when the virtual time reaches `deadline` (at once when it has). Spurious calls are harmless.
  virtual void call_at(std::chrono::steady_clock::time_point deadline, std::function<void()> fn) = 0;
};

namespace detail {
inline std::atomic<VirtualTime*>& virtual_time_slot() {
  static std::atomic<VirtualTime*> slot{nullptr};
  return slot;
}
}  // namespace detail

// Installs `vt` (nullptr removes it).
inline void install_virtual_time(VirtualTime* vt) { detail::virtual_time_slot().store(vt, std::memory_order_release); }

}  // namespace quorvel::quic
