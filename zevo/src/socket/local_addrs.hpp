// The local addresses of all the socket's transports as one watchable list: each IP socket's published address
// (IPv4 sockets, then IPv6), each relay's home relay with our own id, then the custom transports' addresses.
// Rebinding an IP socket or a new home relay changes it; the home relay is read from it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/watchable.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"

namespace zevo {

struct Transports;

// A list compared entry by entry with `transport_addr_eq`.
struct LocalAddrList {
  std::vector<TransportsAddr> addrs;
  friend bool operator==(const LocalAddrList& a, const LocalAddrList& b);
};

class LocalAddrsWatch {
 public:
  LocalAddrsWatch(const Transports& transports, EndpointId me);
  LocalAddrsWatch(const LocalAddrsWatch&) = delete;
  LocalAddrsWatch& operator=(const LocalAddrsWatch&) = delete;

  // Rebuilds the list from the transports; an equal list leaves the cached one (and its version) alone. Any thread.
  std::vector<TransportsAddr> current();
  // A watcher that has seen the current list.
  quorvel::rt::Watcher<LocalAddrList> watch() const { return list_.watch(); }
  // The URL of the first relay entry, or none.
  std::optional<RelayUrl> home_relay();

  // Follows every transport's address until `token` is cancelled, rebuilding the list on each change.
  void start(const boost::asio::any_io_executor& executor, quorvel::rt::CancellationToken token);

 private:
  friend std::shared_ptr<LocalAddrsWatch> transports_local_addrs_watch(const Transports&, const EndpointId&);
  struct Sources;
  std::shared_ptr<Sources> sources_;
  std::weak_ptr<LocalAddrsWatch> weak_self_;
  std::mutex mutex_;  // serialises rebuilds
  quorvel::rt::Watchable<LocalAddrList> list_;
};

// The current list of `transports`, rebuilt now.
std::vector<TransportsAddr> transports_local_addrs(const Transports& transports, const EndpointId& me);

// The watcher of the local-address list of `transports` (the list's source is kept alive by it).
std::shared_ptr<LocalAddrsWatch> transports_local_addrs_watch(const Transports& transports, const EndpointId& me);

}  // namespace zevo
