// The network-interface monitor: an rtnetlink client that keeps the machine's interface state current.
//
//   auto monitor = co_await netmon::Monitor::create(executor);   // dumps once, then follows the kernel
//   auto watcher = (*monitor)->watch();
//   auto next = co_await watcher.updated();                     // a new InterfaceState, or Disconnected
//   bool major = netmon::is_major_change(old_state, *next);
//   co_await (*monitor)->request_recheck();                     // dump again now
//
// It subscribes to the link, IPv4/IPv6 address and IPv4/IPv6 route groups and applies every RTM_NEW*/RTM_DEL*
// message; the value changes only when the derived InterfaceState does. A kernel buffer overrun (ENOBUFS) or an
// interrupted dump leads to a fresh dump, so no change is lost for good. There is no polling.
#pragma once

#include "rt/channel.hpp"
#include "rt/watchable.hpp"
#include "zevo/src/netmon/interface_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace zevo::netmon {

struct MonitorError {
  std::string message;  // "netlink socket: Permission denied (os error 13)" and the like
};

class Monitor {
 public:
  // Opens the netlink sockets in the calling thread's network namespace, runs the first dump and starts the
  // monitor's tasks on `executor`. Errors: the socket could not be opened or bound, or the first dump failed.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Monitor>, MonitorError>> create(
      boost::asio::any_io_executor executor);

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  // Stops the tasks; watchers see Disconnected after the last value.
  ~Monitor();

  // The latest state. Any thread.
  InterfaceState current() const;
  // A watcher that has seen the current state. Any thread.
  quorvel::rt::Watcher<InterfaceState> watch() const;

  // Asks for a fresh dump now. Waits for room in the request queue; does nothing once the monitor has stopped.
  boost::asio::awaitable<void> request_recheck();
  // The same without waiting: false when the queue is full or the monitor has stopped.
  bool try_request_recheck();

  // Ends the monitor's tasks (idempotent, any thread). The last state stays readable through current().
  void stop();

  struct Core;
  explicit Monitor(std::shared_ptr<Core> core);

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zevo::netmon
