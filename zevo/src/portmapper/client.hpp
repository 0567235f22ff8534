// The port-mapping client: asks the gateway to forward an external UDP port to our local port, by PCP, NAT-PMP
// or UPnP IGD (tried in that order, each only when switched on), keeps the lease alive and deletes the mapping
// when it stops.
//
//   portmapper::Client client(executor, runtime.blocking_pool(), config);
//   client.set_local_port(bound_port);
//   client.procure_mapping();                       // queued; never waits
//   auto w = client.watch_external();
//   auto addr = co_await w.updated();              // the external IPv4 socket address, or none
//   co_await client.stop();                         // mapping deleted at the gateway (bounded time)
//
// One service task owns the state and serves a request queue of 32. Blocking library calls (miniupnpc,
// libnatpmp) run on the blocking pool handed in, never on the I/O threads; every exchange has a bounded timeout,
// so a gateway that answers nothing leaves the external address empty and nothing hangs.
#pragma once

#include "rt/clock.hpp"
#include "rt/watchable.hpp"
#include "zevo/src/portmapper/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace zevo::portmapper {

using ExternalAddr = std::optional<boost::asio::ip::udp::endpoint>;  // an IPv4 socket address, or none

enum class Protocol { Pcp, NatPmp, Upnp };
const char* protocol_name(Protocol p);  // "pcp", "nat-pmp", "upnp"

class Client {
 public:
  // Starts the service task on `executor`. `blocking` must outlive the client. `clock` drives the renewal
  // schedule (tests hand in a manual one); by default the steady clock.
  Client(boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking, Config config,
         std::shared_ptr<const quorvel::rt::Clock> clock = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Like stop(), without waiting: the deletion at the gateway still runs on the executor.
  ~Client();

  // The mapped external address, none until a mapping holds. Any thread.
  ExternalAddr external_addr() const;
  quorvel::rt::Watcher<ExternalAddr> watch_external() const;
  // The protocol of the mapping that holds, if any. Any thread.
  std::optional<Protocol> protocol() const;

  // The local UDP port to map; 0 means none. A change while a mapping holds moves the mapping to the new port.
  // Any thread.
  void set_local_port(std::uint16_t port);
  quorvel::rt::Watcher<std::uint16_t> watch_local_port() const;

  // Ask for a mapping (or check the one that holds). Queued without waiting; a full queue drops the request
  // with a debug log line. Without a local port the request does nothing. Any thread.
  void procure_mapping();
  // Delete the mapping at the gateway and clear the external address; a later procure_mapping() starts over.
  // Queued like procure_mapping(). Any thread.
  void deactivate();

  // Deletes the mapping at the gateway, ends the service task and disconnects the watchers. Idempotent.
  boost::asio::awaitable<void> stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zevo::portmapper
